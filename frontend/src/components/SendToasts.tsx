import { useEffect, useState } from "preact/hooks";
import { commandApi, errorText } from "../lib/api";
import { formatScheduleTime, unixSeconds } from "../lib/time";
import type { ComposeSnapshot, QueuedSend } from "./ComposeWindow";
import { PaperPlane } from "./ComposeIcons";

export interface SendToast extends QueuedSend {
  key: number;
  error: string | null;
  dismissAt: number;
}

export const TOAST_TICK_MS = 500;
const nowSecs = () => unixSeconds(new Date());

export function sendToastText(toast: Pick<SendToast, "scheduled" | "sendAt">, clock: number): string {
  if (toast.scheduled) return `Scheduled for ${formatScheduleTime(toast.sendAt)}`;
  const remaining = Math.max(0, toast.sendAt - clock);
  return remaining > 0 ? `Sending in ${remaining} s` : "Sending…";
}

let toastKeys = 0;

// The queued sends of this session, each until its time is over; undo withdraws and hands the text back.
export function useSendToasts(reopen: (snapshot: ComposeSnapshot) => void) {
  const [toasts, setToasts] = useState<SendToast[]>([]);
  const [clock, setClock] = useState(nowSecs);

  useEffect(() => {
    if (toasts.length === 0) return;
    const timer = setInterval(() => {
      const now = nowSecs();
      setClock(now);
      setToasts((list) => {
        const kept = list.filter((t) => t.dismissAt > now);
        return kept.length === list.length ? list : kept;
      });
    }, TOAST_TICK_MS);
    return () => clearInterval(timer);
  }, [toasts.length]);

  function add(q: QueuedSend) {
    const now = nowSecs();
    setClock(now);
    setToasts((list) => [...list, { ...q, key: ++toastKeys, error: null, dismissAt: q.scheduled ? now + 8 : q.sendAt + 4 }]);
  }

  async function undo(toast: SendToast) {
    try {
      await commandApi.outboxWithdraw(toast.outboxId);
      setToasts((list) => list.filter((t) => t.key !== toast.key));
      reopen(toast.snapshot);
    } catch (err) {
      const now = nowSecs();
      setToasts((list) => list.map((t) => (t.key === toast.key ? { ...t, error: errorText(err), dismissAt: now + 8 } : t)));
    }
  }

  // The send was withdrawn elsewhere (the outbox view): its toast goes.
  function forget(outboxId: string) {
    setToasts((list) => list.filter((t) => t.outboxId !== outboxId));
  }

  return { toasts, clock, add, undo, forget };
}

export function SendToasts(props: { toasts: SendToast[]; clock: number; onUndo: (t: SendToast) => void; waiting: boolean }) {
  return (
    <div class="toasts" role="status" aria-live="polite" aria-label="Sending">
      {props.waiting && <div class="toast small">The withdrawn message opens when you close the message you are writing.</div>}
      {props.toasts.map((t) => {
        const button = !t.error && (t.scheduled || t.sendAt > props.clock);
        return (
          <div key={t.key} class="toast" data-outbox-id={t.outboxId}>
            <PaperPlane />
            <div class="toast-text">
              <p class={t.error ? "text-bad" : undefined}>{t.error ?? sendToastText(t, props.clock)}</p>
              {t.scheduled && !t.error && <p class="small muted">LumenPost must be open then. See Outbox.</p>}
            </div>
            {button && (
              <button type="button" class="btn btn-small" onClick={() => props.onUndo(t)}>{t.scheduled ? "Cancel" : "Undo"}</button>
            )}
          </div>
        );
      })}
    </div>
  );
}

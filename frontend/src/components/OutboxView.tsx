import { useEffect, useState } from "preact/hooks";
import { commandApi, errorText, listenEvent, OUTBOX_CHANGED_EVENT } from "../lib/api";
import { formatScheduleTime } from "../lib/time";
import type { ComposeSnapshot } from "./ComposeWindow";

export interface OutboxOutcome {
  recipient: string;
  state: "Pending" | "Accepted" | "TemporaryFailure" | "PermanentFailure" | string;
  code: number | null;
  detail: string | null;
}

export interface OutboxItem {
  id: string;
  status: string;
  recipients: string[];
  attempts: number;
  nextAttemptAt: number | null;
  lastError: string | null;
  subject?: string | null;
  outcomes?: OutboxOutcome[];
}

export const NO_FURTHER_ATTEMPT = "No further attempt will be made.";

function serverReason(o: OutboxOutcome): string {
  const reason = [o.code !== null && o.code !== undefined ? String(o.code) : "", o.detail ?? ""].filter((p) => p !== "").join(" ");
  return reason ? `: ${reason}` : "";
}

// One line per recipient once the server has answered for any of them: the outcome and its reply.
export function outboxRecipientLines(item: OutboxItem): string[] {
  const outcomes = item.outcomes ?? [];
  if (!outcomes.some((o) => o.state !== "Pending")) return [];
  return outcomes.map((o) => {
    switch (o.state) {
      case "Accepted":
        return `${o.recipient} — accepted by the server`;
      case "TemporaryFailure":
        return `${o.recipient} — deferred by the server${serverReason(o)}`;
      case "PermanentFailure":
        // A reply in the 4xx range that ends as final: the server kept deferring until the last attempt.
        if (o.code !== null && o.code !== undefined && o.code >= 400 && o.code <= 499)
          return `${o.recipient} — still deferred after the last attempt${serverReason(o)}`;
        return `${o.recipient} — refused by the server${serverReason(o)}`;
      default:
        return `${o.recipient} — not sent yet`;
    }
  });
}

// Failed for good, or partly sent with nobody left to try: nothing more will happen by itself.
export function outboxIsFinal(item: OutboxItem): boolean {
  if (item.status === "Failed") return true;
  if (item.status !== "PartiallyAccepted") return false;
  const outcomes = item.outcomes ?? [];
  return !outcomes.some((o) => o.state === "Pending" || o.state === "TemporaryFailure");
}

export type OutboxState = "sending" | "not-sent" | "scheduled" | "retry" | "waiting";

export const OUTBOX_RELOAD_MS = 10_000;

export function outboxState(item: OutboxItem): OutboxState {
  if (item.status === "Sending") return "sending";
  if (item.status === "Failed") return "not-sent";
  if (item.attempts === 0 && item.nextAttemptAt !== null && item.nextAttemptAt !== undefined) return "scheduled";
  if (item.nextAttemptAt !== null && item.nextAttemptAt !== undefined) return "retry";
  return "waiting";
}

export function outboxStatusLine(item: OutboxItem): string {
  const error = item.lastError ? ` — ${item.lastError}` : "";
  // Some recipients got a partly accepted message, so it is not shown as simply unsent.
  if (item.status === "PartiallyAccepted") return `Partly sent${error}`;
  switch (outboxState(item)) {
    case "sending":
      return " Sending now";
    case "not-sent":
      return `Not sent${error}`;
    case "scheduled":
      return ` Scheduled for ${formatScheduleTime(item.nextAttemptAt ?? 0)}`;
    case "retry":
      return ` Waiting to retry at ${formatScheduleTime(item.nextAttemptAt ?? 0)}${error}`;
    default:
      return " Waiting to be sent";
  }
}

const shown = (item: OutboxItem) => item.status !== "Accepted" && item.status !== "Cancelled";
const finalState = (item: OutboxItem) => item.status === "PartiallyAccepted" || outboxState(item) === "sending" || outboxState(item) === "not-sent";

export const DISCARD_QUESTION = "Cancel sending this message? It will not be sent, and its text is not kept.";

// Messages of one account waiting in the local outbox: send one at once or cancel it. textOf gives
// the compose text of a message queued in this session; cancelling such a one hands it back to
// compose through reopen, as the send toast's button does. Any other is discarded after a question.
export function OutboxView(props: {
  accountId: string;
  textOf?: (outboxId: string) => ComposeSnapshot | null;
  reopen?: (outboxId: string, text: ComposeSnapshot) => void;
}) {
  const [items, setItems] = useState<OutboxItem[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const [asking, setAsking] = useState<string | null>(null);

  async function load() {
    try {
      const list = await commandApi.outboxList(props.accountId);
      setItems(Array.isArray(list) ? (list as OutboxItem[]) : []);
    } catch (err) {
      setError(errorText(err));
    }
  }

  useEffect(() => {
    setItems([]);
    setError(null);
    setStatus(null);
    let gone = false;
    let stop: (() => Promise<void>) | null = null;
    void load();
    const timer = setInterval(() => void load(), OUTBOX_RELOAD_MS);
    listenEvent(OUTBOX_CHANGED_EVENT, () => void load())
      .then((unlisten) => {
        if (gone) void unlisten().catch(() => undefined);
        else stop = unlisten;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      clearInterval(timer);
      if (stop) void stop().catch(() => undefined);
    };
  }, [props.accountId]);

  useEffect(() => {
    if (tick > 0) void load();
  }, [tick]);

  async function act(run: () => Promise<unknown>, done: string) {
    setBusy(true);
    setError(null);
    setStatus(null);
    try {
      await run();
      setStatus(done);
      setTick((t) => t + 1);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  function sendNow(item: OutboxItem) {
    void act(
      () => (outboxState(item) === "scheduled" ? commandApi.outboxReschedule(item.id, null) : commandApi.outboxSendNow(props.accountId)),
      "Sending…",
    );
  }

  function cancel(item: OutboxItem) {
    const text = props.textOf?.(item.id) ?? null;
    if (!text || !props.reopen) {
      setAsking(item.id);
      return;
    }
    const reopen = props.reopen;
    void act(async () => {
      await commandApi.outboxWithdraw(item.id);
      reopen(item.id, text);
    }, "Cancelled. The message is open again to edit or send.");
  }

  function discard(item: OutboxItem) {
    setAsking(null);
    void act(() => commandApi.outboxWithdraw(item.id), "Cancelled. It will not be sent.");
  }

  const list = items.filter(shown);
  // The subject is known for what this session queued; null when it is not.
  const subjectOf = (item: OutboxItem): string | null => {
    const text = props.textOf?.(item.id);
    return text ? text.subject : typeof item.subject === "string" ? item.subject : null;
  };
  return (
    <section class="local-view stack" aria-labelledby="outbox-title">
      <div class="stack-tight">
        <h2 id="outbox-title" class="heading">Outbox</h2>
        <p class="small muted">Scheduled mail is sent by LumenPost on this computer, so the app must be open (it can be in the background) and unlocked at the scheduled time.</p>
      </div>
      {error && <p role="alert" class="box box-bad outbox-error">{error}</p>}
      {status && <p role="status" class="box box-good outbox-status">{status}</p>}
      {busy && <div role="progressbar" aria-label="Working on the outbox" class="progress" />}
      {list.length === 0 ? (
        <p class="list-empty">Nothing is waiting to be sent.</p>
      ) : (
        <ul class="stack-tight" aria-label="Outbox messages">
          {list.map((item) => {
            const bad = item.status === "Failed" || item.status === "PartiallyAccepted";
            return (
              <li key={item.id} class="local-item" data-id={item.id}>
                <p class="medium local-to">{`To ${item.recipients && item.recipients.length ? item.recipients.join(", ") : "—"}`}</p>
                {subjectOf(item) !== null && <p class="small local-subject">{subjectOf(item) || "(no subject)"}</p>}
                <p class={`small outbox-line${bad ? " text-bad" : " muted"}`}>{outboxStatusLine(item)}</p>
                {outboxRecipientLines(item).length > 0 && (
                  <ul class="small outbox-recipients" aria-label="Recipients">
                    {outboxRecipientLines(item).map((line, i) => (
                      <li key={i} class="outbox-recipient">{line}</li>
                    ))}
                  </ul>
                )}
                {outboxIsFinal(item) && <p class="small outbox-final">{NO_FURTHER_ATTEMPT}</p>}
                {asking === item.id && !finalState(item) ? (
                  <div class="stack-tight outbox-question" role="group" aria-label="Cancel sending">
                    <p class="small">{DISCARD_QUESTION}</p>
                    <div class="row">
                      <button type="button" class="btn btn-small btn-danger" disabled={busy} onClick={() => discard(item)}>Discard message</button>
                      <button type="button" class="btn btn-small" autoFocus onClick={() => setAsking(null)}>Keep it</button>
                    </div>
                  </div>
                ) : !finalState(item) && (
                  <div class="row">
                    <button type="button" class="btn btn-small" disabled={busy} onClick={() => sendNow(item)}>Send now</button>
                    <button type="button" class="btn btn-small" disabled={busy} onClick={() => cancel(item)}>Cancel sending</button>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

// The compose seed, withdrawn sends waiting for the open compose window, and the send toasts.
import { useRef, useState } from "preact/hooks";
import { useSendToasts } from "../components/SendToasts";
import type { ComposeSnapshot, QueuedSend } from "../components/ComposeWindow";
import { newMessageSeed, type ComposeSeed } from "../lib/compose";

export function seedFromSnapshot(snap: ComposeSnapshot): ComposeSeed {
  return {
    ...newMessageSeed(),
    to: snap.to, cc: snap.cc, bcc: snap.bcc, subject: snap.subject, body: snap.body, bodyHtml: snap.bodyHtml,
    title: snap.title, existingAttachments: snap.existingAttachments, encryption: snap.encryption,
    attachmentPaths: snap.attachmentPaths, fromAddress: snap.fromAddress,
    ...(snap.draftIdentity ? { draftIdentity: snap.draftIdentity } : {}),
  };
}

export function useCompose() {
  const [seed, setSeedState] = useState<ComposeSeed | null>(null);
  const generation = useRef(0);
  // Withdrawn sends wait here while another compose window is open; nothing is dropped.
  const [queue, setQueue] = useState<ComposeSeed[]>([]);
  const openRef = useRef(false);
  openRef.current = seed !== null;

  function open(next: ComposeSeed) {
    generation.current++;
    setSeedState(next);
  }

  // A withdrawn send's text comes back: at once, or after the compose window that is open now.
  function reopen(snap: ComposeSnapshot) {
    const next = seedFromSnapshot(snap);
    if (openRef.current) setQueue((q) => [...q, next]);
    else {
      openRef.current = true;
      open(next);
    }
  }

  const toasts = useSendToasts(reopen);
  // The text of every send queued in this session, so that cancelling it later hands it back.
  const queued = useRef(new Map<string, ComposeSnapshot>()).current;

  function add(q: QueuedSend) {
    queued.set(q.outboxId, q.snapshot);
    toasts.add(q);
  }

  // Withdrawn from the outbox view: the toast goes and the text comes back.
  function withdrawn(outboxId: string, snap: ComposeSnapshot) {
    queued.delete(outboxId);
    toasts.forget(outboxId);
    reopen(snap);
  }

  function close() {
    const [next, ...rest] = queue;
    setQueue(rest);
    if (next) open(next);
    else setSeedState(null);
  }

  return {
    seed, generation: generation.current, waiting: queue.length > 0 && seed !== null, open, close, toasts, add, withdrawn,
    textOf: (outboxId: string) => queued.get(outboxId) ?? null,
  };
}

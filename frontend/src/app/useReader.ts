// The open message: the latest open wins; a failed open shows the row's own header fields with the reason.
import { useRef, useState } from "preact/hooks";
import { commandApi } from "../lib/api";
import type { MessageSummary } from "../lib/folders";
import { failedOpenView, type MessageView } from "../components/MessageReader";

const KEPT_VIEWS = 30;

// A message's content never changes under its UID and UIDVALIDITY, so a message opened before shows
// again at once. Kept only for plain mail that taught nothing about keys, and only shown again for a
// row already seen (opening an unseen one must mark it seen on the server); its star is the row's.
export function createViewCache(limit = KEPT_VIEWS) {
  const views = new Map<string, MessageView>();
  const key = (account: string, folder: string, m: { uid: number; uid_validity?: number | null }) =>
    m.uid_validity ? `${account}\u0000${folder}\u0000${m.uid_validity}\u0000${m.uid}` : null;
  return {
    get(account: string, folder: string, m: MessageSummary): MessageView | null {
      const k = key(account, folder, m);
      const view = k && m.seen ? views.get(k) : undefined;
      return view ? { ...view, flagged: m.flagged } : null;
    },
    put(account: string, folder: string, m: MessageSummary, view: MessageView) {
      const k = key(account, folder, m);
      const keepable = !view.encryption?.body_encrypted && !view.learned_pgp_key && !view.pgp_key_change
        && view.uid === m.uid && (view.uid_validity ?? null) === (m.uid_validity ?? null);
      if (!k || !keepable) return;
      views.delete(k);
      views.set(k, view);
      while (views.size > limit) views.delete(views.keys().next().value as string);
    },
  };
}

export function useReader() {
  const [message, setMessage] = useState<MessageView | null>(null);
  const [loading, setLoading] = useState(false);
  const generation = useRef(0);
  // The message shown or being opened.
  const uid = useRef<number | null>(null);
  const cache = useRef(createViewCache()).current;

  function close() {
    generation.current++;
    uid.current = null;
    setMessage(null);
    setLoading(false);
  }

  async function open(accountId: string, folder: string, m: MessageSummary, opened: (uid: number) => void) {
    const mine = ++generation.current;
    uid.current = m.uid;
    const kept = cache.get(accountId, folder, m);
    if (kept) {
      setMessage(kept);
      setLoading(false);
      opened(m.uid);
      return;
    }
    setMessage(null);
    setLoading(true);
    try {
      const view = (await commandApi.messageGet(accountId, folder, m.uid, m.uid_validity ?? null)) as MessageView;
      cache.put(accountId, folder, m, view);
      if (mine !== generation.current) return;
      setMessage(view);
      opened(m.uid);
    } catch (err) {
      if (mine === generation.current) setMessage({ ...failedOpenView(m, err) } as MessageView);
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }

  return { message, loading, open, close, closeIfShowing: (uids: Set<number>) => {
    if (uid.current !== null && uids.has(uid.current)) close();
  } };
}

// The open message: the latest open wins; a failed open shows the row's own header fields with the reason.
import { useRef, useState } from "preact/hooks";
import { commandApi } from "../lib/api";
import { markMoment } from "../lib/timing";
import type { MessageSummary } from "../lib/folders";
import { failedOpenView, type MessageView } from "../components/MessageReader";

export function useReader() {
  const [message, setMessage] = useState<MessageView | null>(null);
  const [loading, setLoading] = useState(false);
  const generation = useRef(0);
  // The message shown or being opened.
  const uid = useRef<number | null>(null);

  function close() {
    generation.current++;
    uid.current = null;
    setMessage(null);
    setLoading(false);
  }

  async function open(accountId: string, folder: string, m: MessageSummary, opened: (uid: number) => void) {
    const mine = ++generation.current;
    uid.current = m.uid;
    setMessage(null);
    setLoading(true);
    try {
      const view = (await commandApi.messageGet(accountId, folder, m.uid, m.uid_validity ?? null)) as MessageView;
      if (mine !== generation.current) return;
      markMoment("lp:open:answer");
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

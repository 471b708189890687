// The current folder's messages (or a search in it), the highlighted row, the selection and the bulk
// actions, with the list's error and notice.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { CHANGE_FAILED_EVENT, changeFailedText, commandApi, errorText, listenEvent, withServerTimeout, type ChangeFailed } from "../lib/api";
import { PAGE_SIZE, type MessageSummary } from "../lib/folders";
import { formatScheduleTime } from "../lib/time";
import { markMoment } from "../lib/timing";


export type BulkAction = "read" | "unread" | "star" | "unstar" | "archive" | "delete";

export const countText = (n: number, what: string) => `${n} ${n === 1 ? "message" : "messages"} ${what}`;

export interface ListEvents {
  // A new load started: what showed the previous list's messages closes.
  reset(): void;
  // Messages left the list; the reader closes when it showed one of them.
  removed(uids: Set<number>): void;
}

export function useMessageList(accountId: string | null, folder: string, ready: boolean, events: ListEvents) {
  const [messages, setMessages] = useState<MessageSummary[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [selectedUid, setSelectedUid] = useState<number | null>(null);
  const [selection, setSelection] = useState<Set<number>>(new Set());
  const [bulkBusy, setBulkBusy] = useState(false);
  const [search, setSearch] = useState("");
  const [tick, setTick] = useState(0);
  const generation = useRef(0);
  // The search the server is answering now: each is a fresh login, so at most one runs; text typed
  // meanwhile waits for it, and only the latest text runs next.
  const searching = useRef<Promise<void> | null>(null);
  const eventsRef = useRef(events);
  eventsRef.current = events;
  const accountRef = useRef(accountId);
  accountRef.current = accountId;

  // Changes queued while the server was away and then given up: the user learns which kind failed
  // and why (the list itself shows the server's state after the listing that replayed them).
  useEffect(() => {
    if (!ready) return;
    let gone = false;
    const stop = listenEvent(CHANGE_FAILED_EVENT, ({ payload }) => {
      const event = payload as ChangeFailed | null;
      if (!gone && event && event.account_id === accountRef.current) setError(changeFailedText(event));
    }).catch(() => null);
    return () => {
      gone = true;
      void stop.then((unlisten) => unlisten?.()).catch(() => undefined);
    };
  }, [ready]);

  // Latest load wins; a search starts at once unless one is running. A layout effect: the call
  // leaves in the same task as the keystroke or click, not after the next frame.
  useLayoutEffect(() => {
    if (!accountId || !ready) return;
    const mine = ++generation.current;
    const query = search.trim();
    setLoading(true);
    setError(null);
    setNotice(null);
    setSelection(new Set());
    setSelectedUid(null);
    eventsRef.current.reset();
    const run = async () => {
      markMoment(query ? "lp:search:call" : "lp:list:call");
      try {
        const result = await withServerTimeout(
          (query
            ? commandApi.messagesSearch(accountId, folder, query, PAGE_SIZE)
            : commandApi.messagesList(accountId, folder, PAGE_SIZE)) as Promise<MessageSummary[]>,
        );
        markMoment(query ? "lp:search:answer" : "lp:list:answer");
        if (mine === generation.current) setMessages(Array.isArray(result) ? result : []);
      } catch (err) {
        if (mine === generation.current) {
          setError(errorText(err));
          setMessages([]);
        }
      } finally {
        if (mine === generation.current) setLoading(false);
      }
    };
    if (!query) {
      void run();
      return;
    }
    const start = () => {
      if (mine !== generation.current) return;
      const running: Promise<void> = run().finally(() => {
        if (searching.current === running) searching.current = null;
      });
      searching.current = running;
    };
    if (searching.current) void searching.current.then(start);
    else start();
  }, [accountId, folder, search, tick, ready]);

  const selected = selection.size === 0 ? [] : messages.filter((m) => selection.has(m.uid));
  const unread = useMemo(() => messages.reduce((n, m) => (m.seen ? n : n + 1), 0), [messages]);

  function drop(uids: Set<number>, text: string) {
    setMessages((list) => list.filter((m) => !uids.has(m.uid)));
    if (selectedUid !== null && uids.has(selectedUid)) setSelectedUid(null);
    eventsRef.current.removed(uids);
    setNotice(text);
  }

  async function snooze(targets: MessageSummary[], at: number) {
    if (!accountId || targets.length === 0) return;
    setError(null);
    setNotice(null);
    try {
      const n = await commandApi.messagesSnooze(accountId, folder, targets[0].uid_validity ?? 0,
        targets.map((m) => ({ uid: m.uid, subject: m.subject ?? null, from: m.from ?? null })), at);
      drop(new Set(targets.map((m) => m.uid)), countText(n, `snoozed until ${formatScheduleTime(at)}.`));
      setSelection(new Set());
    } catch (err) {
      setError(errorText(err));
    }
  }

  async function bulk(action: BulkAction, archiveName: string) {
    if (!accountId || selected.length === 0) return;
    setBulkBusy(true);
    setError(null);
    setNotice(null);
    const uids = selected.map((m) => m.uid);
    const validity = selected[0].uid_validity ?? null;
    try {
      if (action === "archive" || action === "delete") {
        let text: string;
        if (action === "archive") {
          const n = await commandApi.messagesMoveBulk(accountId, folder, uids, archiveName, validity);
          text = countText(n, "moved.");
        } else {
          const r = await commandApi.messagesDeleteBulk(accountId, folder, uids, validity);
          text = r.recoverable
            ? countText(r.changed, "moved to Trash.")
            : `${countText(r.changed, "permanently deleted;")} this account has no Trash folder.`;
        }
        drop(new Set(uids), text);
      } else {
        const seen = (m: MessageSummary) => (action === "read" ? true : action === "unread" ? false : m.seen);
        const flagged = (m: MessageSummary) => (action === "star" ? true : action === "unstar" ? false : m.flagged);
        const updates = selected.map((m) => ({ uid: m.uid, seen: seen(m), flagged: flagged(m), answered: m.answered }));
        const n = await commandApi.messagesSetFlagsBulk(accountId, folder, updates, validity);
        setMessages((list) => list.map((m) => (selection.has(m.uid) ? { ...m, seen: seen(m), flagged: flagged(m) } : m)));
        setNotice(countText(n, "updated."));
      }
      setSelection(new Set());
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBulkBusy(false);
    }
  }

  return {
    messages, loading, error, notice, selectedUid, selection, selected, bulkBusy, search, unread,
    setSearch,
    reload: () => setTick((t) => t + 1),
    // The highlighted row; the keyboard moves it, opening a row sets it.
    highlight: setSelectedUid,
    // Leaving the list for another folder or a local view.
    deselect: () => {
      setSelectedUid(null);
      setSelection(new Set());
    },
    toggle: (uid: number) => setSelection((s0) => {
      const next = new Set(s0);
      if (next.has(uid)) next.delete(uid);
      else next.add(uid);
      return next;
    }),
    selectAll: (on: boolean) => setSelection(on ? new Set(messages.map((m) => m.uid)) : new Set()),
    clearSelection: () => setSelection(new Set()),
    // An opened message is seen (the core marks it on the server as it opens it).
    opened: (uid: number) => {
      setError(null);
      setNotice(null);
      setMessages((list) => list.map((x) => (x.uid === uid && !x.seen ? { ...x, seen: true } : x)));
    },
    gone: (uid: number, text: string) => drop(new Set([uid]), text),
    // The reader starred or unstarred a message: its row follows.
    flagged: (uid: number, flagged: boolean) =>
      setMessages((list) => list.map((x) => (x.uid === uid ? { ...x, flagged } : x))),
    snooze,
    bulk,
  };
}

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { CHANGE_FAILED_EVENT, changeFailedText, commandApi, errorText, listenEvent, withServerTimeout, type ChangeFailed } from "../lib/api";
import { archiveFolder, createFolderLoader, folderLabel, keptFolder, PAGE_SIZE, type Folder, type MessageSummary } from "../lib/folders";
import { MessageList } from "../components/MessageList";
import { failedOpenView, MessageReader, type MessageView } from "../components/MessageReader";
import { LockScreen } from "../components/LockScreen";
import { AccountSetupForm } from "../components/AccountSetupForm";
import { Book, Filter, Gear, Key, Pen, People, Refresh } from "../components/icons";
import { serverMismatchWarning } from "./serverWarning";
import { ComposeWindow, type ComposeSnapshot } from "../components/ComposeWindow";
import { OutboxView } from "../components/OutboxView";
import { SnoozedView } from "../components/SnoozedView";
import { SchedulePicker } from "../components/SchedulePicker";
import { SendToasts, useSendToasts } from "../components/SendToasts";
import { AlarmClock, PaperPlane } from "../components/ComposeIcons";
import { newMessageSeed, prepareComposeSeed, type ComposeIntent, type ComposeSeed } from "../lib/compose";
import { formatScheduleTime } from "../lib/time";
import { AccountsDialog } from "../components/AccountsDialog";
import { BackupPanel } from "../components/BackupPanel";
import { ContactsAndKeysDialog } from "../components/ContactsAndKeysDialog";
import { PgpKeysDialog } from "../components/PgpKeysDialog";
import { RulesDialog } from "../components/RulesDialog";
import { SettingsDialog } from "../components/SettingsDialog";
import { ShortcutsDialog } from "../components/ShortcutsDialog";

export interface AccountView {
  id: string;
  display_name: string;
  email_address: string;
  imap_host: string;
  [key: string]: unknown;
}

type Screen = "loading" | "locked" | "no-accounts" | "ready";
type DialogName = "keys" | "contacts" | "rules" | "settings" | "accounts" | "shortcuts";

const IDLE_TICK_MS = 15_000;
// Each search is a fresh server login: wait for typing to pause before starting one.
export const SEARCH_PAUSE_MS = 250;

const plural = (n: number, what: string) => `${n} ${n === 1 ? "message" : "messages"} ${what}`;

export function MailApp() {
  const [screen, setScreen] = useState<Screen>("loading");
  const [accounts, setAccounts] = useState<AccountView[]>([]);
  const [currentId, setCurrentId] = useState<string | null>(null);
  const [staleWarning, setStaleWarning] = useState<string | null>(null);
  const currentRef = useRef<string | null>(null);
  currentRef.current = currentId;
  const [folders, setFolders] = useState<Folder[]>([]);
  const [foldersLoading, setFoldersLoading] = useState(false);
  const [folderError, setFolderError] = useState<string | null>(null);
  const [folder, setFolder] = useState("INBOX");
  const [messages, setMessages] = useState<MessageSummary[]>([]);
  const [listLoading, setListLoading] = useState(false);
  const [listError, setListError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [selectedUid, setSelectedUid] = useState<number | null>(null);
  const [selection, setSelection] = useState<Set<number>>(new Set());
  const [bulkBusy, setBulkBusy] = useState(false);
  const [openMessage, setOpenMessage] = useState<Record<string, unknown> | null>(null);
  const [messageLoading, setMessageLoading] = useState(false);
  const [search, setSearch] = useState("");
  const [dialog, setDialog] = useState<DialogName | null>(null);
  const [restoreOpen, setRestoreOpen] = useState(false);
  const [reloadTick, setReloadTick] = useState(0);
  const [folderTick, setFolderTick] = useState(0);
  const [localView, setLocalView] = useState<"outbox" | "snoozed" | null>(null);
  const [composeSeed, setComposeSeedState] = useState<ComposeSeed | null>(null);
  const composeGeneration = useRef(0);
  // Withdrawn sends wait here while another compose window is open; nothing is dropped.
  const [reopenQueue, setReopenQueue] = useState<ComposeSeed[]>([]);
  const folderLoader = useRef(createFolderLoader()).current;
  const listGeneration = useRef(0);
  const openGeneration = useRef(0);

  const loadAccounts = useCallback(async () => {
    const list = ((await commandApi.accountsList()) ?? []) as AccountView[];
    setAccounts(list);
    if (list.length === 0) {
      setCurrentId(null);
      setDialog(null);
      setScreen("no-accounts");
      return;
    }
    if (!list.some((a) => a.id === currentRef.current)) setCurrentId(list[0].id);
    setScreen("ready");
  }, []);

  const startUp = useCallback(async () => {
    try {
      const status = await commandApi.applockStatus();
      if (status.armed && !status.unlocked) {
        setScreen("locked");
        return;
      }
      await loadAccounts();
    } catch (err) {
      console.error("failed to start", err);
      setScreen("no-accounts");
    }
  }, [loadAccounts]);

  useEffect(() => {
    void startUp();
  }, [startUp]);

  // Idle auto-lock: only while the main screen shows.
  useEffect(() => {
    if (screen !== "ready") return;
    let lastActivity = Date.now();
    const touch = () => {
      lastActivity = Date.now();
    };
    const events = ["pointerdown", "keydown", "wheel", "focus"] as const;
    for (const e of events) window.addEventListener(e, touch, true);
    let stopped = false;
    let inFlight = false;
    const timer = setInterval(async () => {
      // A tick still waiting on the core is not doubled by the next one.
      if (inFlight) return;
      inFlight = true;
      try {
        const settings = (await commandApi.settingsGet()) as { auto_lock_after_secs?: number } | null;
        const secs = settings?.auto_lock_after_secs ?? 0;
        if (!secs) return;
        const status = await commandApi.applockStatus();
        if (!status.armed || !status.unlocked) return;
        if (Date.now() - lastActivity < secs * 1000 || stopped) return;
        await commandApi.applockLock();
        setScreen("locked");
      } catch {
        // The next tick tries again.
      } finally {
        inFlight = false;
      }
    }, IDLE_TICK_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
      for (const e of events) window.removeEventListener(e, touch, true);
    };
  }, [screen]);

  const current = accounts.find((a) => a.id === currentId) ?? null;

  // Stale-server warning: recomputed per account; a late answer for another account is dropped.
  useEffect(() => {
    setStaleWarning(null);
    if (!current) return;
    let cancelled = false;
    commandApi
      .providerPreset(current.email_address)
      .then((preset) => {
        if (!cancelled) setStaleWarning(serverMismatchWarning(current, preset as never));
      })
      .catch(() => undefined);
    return () => {
      cancelled = true;
    };
  }, [current?.id, current?.email_address, current?.imap_host]);

  // Changes queued while the server was away and then given up: the user learns which kind failed
  // and why (the list itself shows the server's state after the listing that replayed them).
  useEffect(() => {
    if (screen !== "ready") return;
    let gone = false;
    const stop = listenEvent(CHANGE_FAILED_EVENT, ({ payload }) => {
      const event = payload as ChangeFailed | null;
      if (!gone && event && event.account_id === currentRef.current) setListError(changeFailedText(event));
    }).catch(() => null);
    return () => {
      gone = true;
      void stop.then((unlisten) => unlisten?.()).catch(() => undefined);
    };
  }, [screen === "ready"]);

  // Folder list of the current account; a running load for the previous one is dropped.
  useEffect(() => {
    folderLoader.cancel();
    if (!currentId || screen !== "ready") return;
    void folderLoader.load(() => withServerTimeout(commandApi.mailboxesList(currentId) as Promise<Folder[]>), {
      loading: setFoldersLoading,
      error: setFolderError,
      loaded: (list) => {
        setFolders(list);
        setFolder((f) => keptFolder(list, f));
      },
    });
  }, [currentId, folderTick, screen === "ready"]);

  // Message list: latest load wins; a search waits for a pause in typing.
  useEffect(() => {
    if (!currentId || screen !== "ready") return;
    const mine = ++listGeneration.current;
    const query = search.trim();
    setListLoading(true);
    setListError(null);
    setNotice(null);
    setSelection(new Set());
    setSelectedUid(null);
    setOpenMessage(null);
    openGeneration.current++;
    const run = async () => {
      try {
        const result = await withServerTimeout(
          (query
            ? commandApi.messagesSearch(currentId, folder, query, PAGE_SIZE)
            : commandApi.messagesList(currentId, folder, PAGE_SIZE)) as Promise<MessageSummary[]>,
        );
        if (mine === listGeneration.current) setMessages(Array.isArray(result) ? result : []);
      } catch (err) {
        if (mine === listGeneration.current) {
          setListError(errorText(err));
          setMessages([]);
        }
      } finally {
        if (mine === listGeneration.current) setListLoading(false);
      }
    };
    if (!query) {
      void run();
      return;
    }
    const timer = setTimeout(run, SEARCH_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [currentId, folder, search, reloadTick, screen === "ready"]);

  function chooseAccount(id: string) {
    setCurrentId(id);
    setFolders([]);
    setFolderError(null);
    setSelectedUid(null);
    setSelection(new Set());
    setFolder("INBOX");
  }

  function setComposeSeed(seed: ComposeSeed | null) {
    if (seed) composeGeneration.current++;
    setComposeSeedState(seed);
  }

  const composeOpen = useRef(false);
  composeOpen.current = composeSeed !== null;
  const toastState = useSendToasts((snap: ComposeSnapshot) => {
    const seed: ComposeSeed = {
      ...newMessageSeed(),
      to: snap.to, cc: snap.cc, bcc: snap.bcc, subject: snap.subject, body: snap.body, bodyHtml: snap.bodyHtml,
      title: snap.title, existingAttachments: snap.existingAttachments, encryption: snap.encryption,
      attachmentPaths: snap.attachmentPaths, fromAddress: snap.fromAddress,
      ...(snap.draftIdentity ? { draftIdentity: snap.draftIdentity } : {}),
    };
    if (composeOpen.current) setReopenQueue((q) => [...q, seed]);
    else setComposeSeed(seed);
  });

  function closeCompose() {
    const [next, ...rest] = reopenQueue;
    setReopenQueue(rest);
    setComposeSeed(next ?? null);
  }

  async function prepareCompose(intent: ComposeIntent, message: MessageView) {
    const seed = await prepareComposeSeed(intent, message, {
      accountId: currentId,
      ownAddress: current?.email_address ?? null,
      folder,
      attachmentGet: commandApi.attachmentGet,
    });
    setComposeSeed(seed);
  }

  function chooseLocal(view: "outbox" | "snoozed") {
    setSelectedUid(null);
    setSelection(new Set());
    setOpenMessage(null);
    openGeneration.current++;
    setLocalView(view);
  }

  async function snooze(targets: MessageSummary[], at: number) {
    if (!currentId || targets.length === 0) return;
    setListError(null);
    setNotice(null);
    const uids = new Set(targets.map((m) => m.uid));
    try {
      const n = await commandApi.messagesSnooze(currentId, folder, targets[0].uid_validity ?? 0,
        targets.map((m) => ({ uid: m.uid, subject: m.subject ?? null, from: m.from ?? null })), at);
      setMessages((list) => list.filter((m) => !uids.has(m.uid)));
      if (selectedUid !== null && uids.has(selectedUid)) {
        setSelectedUid(null);
        setOpenMessage(null);
      }
      setSelection(new Set());
      setNotice(plural(n, `snoozed until ${formatScheduleTime(at)}.`));
    } catch (err) {
      setListError(errorText(err));
    }
  }

  // The reader always shows the selected row: its message, or, when opening fails, the row's own
  // header fields with the reason.
  async function open(m: MessageSummary) {
    if (!currentId) return;
    const mine = ++openGeneration.current;
    setSelectedUid(m.uid);
    setOpenMessage(null);
    setMessageLoading(true);
    try {
      const view = (await commandApi.messageGet(currentId, folder, m.uid, m.uid_validity ?? null)) as Record<string, unknown>;
      if (mine !== openGeneration.current) return;
      setOpenMessage(view);
      setListError(null);
      setNotice(null);
      setMessages((list) => list.map((x) => (x.uid === m.uid ? { ...x, seen: true } : x)));
    } catch (err) {
      if (mine === openGeneration.current) setOpenMessage({ ...failedOpenView(m, err) });
    } finally {
      if (mine === openGeneration.current) setMessageLoading(false);
    }
  }

  // Keyboard outside text fields: "/" search, j/k or arrows move in the list, Enter opens.
  const keyState = useRef({ messages, selectedUid, listShown: true, open: (_m: MessageSummary) => {}, compose: (_k: string) => {}, shortcuts: () => {} });
  keyState.current = {
    shortcuts: () => setDialog("shortcuts"),
    messages,
    listShown: localView === null,
    selectedUid,
    open: (m) => void open(m),
    compose: (k) => {
      if (k === "c") {
        setComposeSeed(newMessageSeed());
        return;
      }
      const view = openMessage as MessageView | null;
      if (!view || folder.toLowerCase().includes("draft")) return;
      void prepareCompose(k === "r" ? "reply" : k === "a" ? "reply_all" : "forward", view);
    },
  };
  useEffect(() => {
    if (screen !== "ready") return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(t.tagName))) return;
      // Shortcuts belong to the main screen, not to a dialog over it.
      if (document.querySelector('[aria-modal="true"]')) return;
      if (e.key === "c" || e.key === "r" || e.key === "a" || e.key === "f") {
        e.preventDefault();
        keyState.current.compose(e.key);
        return;
      }
      if (e.key === "?") {
        e.preventDefault();
        keyState.current.shortcuts();
        return;
      }
      // Star and delete act on the open message through the reader's own buttons.
      if (e.key === "s" || e.key === "Delete") {
        const button = document.querySelector<HTMLButtonElement>(
          e.key === "s" ? ".reader-actions button[aria-pressed]" : '.reader-actions button[aria-label="Delete"]',
        );
        if (button) {
          e.preventDefault();
          button.click();
        }
        return;
      }
      if (e.key === "/") {
        e.preventDefault();
        document.querySelector<HTMLInputElement>('input[aria-label="Search mail"]')?.focus();
        return;
      }
      // The outbox and snoozed views stand in place of the list: its keys rest meanwhile.
      if (!keyState.current.listShown) return;
      const list = keyState.current.messages;
      if (e.key === "j" || e.key === "ArrowDown" || e.key === "k" || e.key === "ArrowUp") {
        if (list.length === 0) return;
        e.preventDefault();
        const down = e.key === "j" || e.key === "ArrowDown";
        const index = list.findIndex((m) => m.uid === keyState.current.selectedUid);
        const next = index < 0 ? 0 : Math.min(list.length - 1, Math.max(0, index + (down ? 1 : -1)));
        keyState.current.selectedUid = list[next].uid;
        setSelectedUid(list[next].uid);
        return;
      }
      const index = list.findIndex((m) => m.uid === keyState.current.selectedUid);
      if (e.key === "Enter" && index >= 0 && !(t && t.tagName === "BUTTON")) {
        e.preventDefault();
        keyState.current.open(list[index]);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [screen]);

  const selected = selection.size === 0 ? [] : messages.filter((m) => selection.has(m.uid));
  const unread = useMemo(() => messages.reduce((n, m) => (m.seen ? n : n + 1), 0), [messages]);
  const archive = archiveFolder(folders);

  async function bulk(action: "read" | "unread" | "star" | "unstar" | "archive" | "delete") {
    if (!currentId || selected.length === 0) return;
    setBulkBusy(true);
    setListError(null);
    setNotice(null);
    const uids = selected.map((m) => m.uid);
    const validity = selected[0].uid_validity ?? null;
    try {
      if (action === "archive" || action === "delete") {
        let text: string;
        if (action === "archive") {
          const n = await commandApi.messagesMoveBulk(currentId, folder, uids, archive?.name ?? "", validity);
          text = plural(n, "moved.");
        } else {
          const r = await commandApi.messagesDeleteBulk(currentId, folder, uids, validity);
          text = r.recoverable
            ? plural(r.changed, "moved to Trash.")
            : `${plural(r.changed, "permanently deleted;")} this account has no Trash folder.`;
        }
        setMessages((list) => list.filter((m) => !selection.has(m.uid)));
        if (selectedUid !== null && selection.has(selectedUid)) {
          setSelectedUid(null);
          setOpenMessage(null);
        }
        setNotice(text);
      } else {
        const seen = (m: MessageSummary) => (action === "read" ? true : action === "unread" ? false : m.seen);
        const flagged = (m: MessageSummary) => (action === "star" ? true : action === "unstar" ? false : m.flagged);
        const updates = selected.map((m) => ({ uid: m.uid, seen: seen(m), flagged: flagged(m), answered: m.answered }));
        const n = await commandApi.messagesSetFlagsBulk(currentId, folder, updates, validity);
        setMessages((list) => list.map((m) => (selection.has(m.uid) ? { ...m, seen: seen(m), flagged: flagged(m) } : m)));
        setNotice(plural(n, "updated."));
      }
      setSelection(new Set());
    } catch (err) {
      setListError(errorText(err));
    } finally {
      setBulkBusy(false);
    }
  }

  async function reloadAccounts() {
    try {
      await loadAccounts();
    } catch (err) {
      console.error("failed to load accounts", err);
    }
  }

  async function lockChanged() {
    try {
      const status = await commandApi.applockStatus();
      if (status.armed && !status.unlocked) {
        setDialog(null);
        setScreen("locked");
      }
    } catch {
      // The lock screen appears at the next start-up or idle check.
    }
  }

  const closeDialog = () => setDialog(null);
  const dialogs = (
    <>
      {dialog === "keys" && currentId && <PgpKeysDialog accountId={currentId} onClose={closeDialog} />}
      {dialog === "contacts" && currentId && <ContactsAndKeysDialog accountId={currentId} onClose={closeDialog} />}
      {dialog === "rules" && currentId && (
        <RulesDialog accountId={currentId} mailbox={folder} onClose={closeDialog} onRan={() => setReloadTick((t) => t + 1)}
          mailboxLabel={folderLabel(folders.find((f) => f.name === folder)?.special_use, folder)} />
      )}
      {dialog === "settings" && <SettingsDialog onClose={closeDialog} onLockChanged={lockChanged} />}
      {dialog === "shortcuts" && <ShortcutsDialog onClose={closeDialog} />}
      {dialog === "accounts" && <AccountsDialog accounts={accounts} onChanged={reloadAccounts} onClose={closeDialog} />}
    </>
  );

  if (screen === "loading") return <main class="center">Loading…</main>;
  if (screen === "locked")
    return (
      <LockScreen
        onUnlocked={() => {
          setScreen("loading");
          void startUp();
        }}
      />
    );
  if (screen === "no-accounts")
    return (
      <main class="page-scroll">
        <h1 class="visually-hidden">Penumbrix Mail</h1>
        <AccountSetupForm
          onAdded={async () => {
            try {
              await loadAccounts();
            } catch (err) {
              console.error("failed to start", err);
            }
          }}
        />
        <div class="first-run-restore">
          {restoreOpen ? (
            <div class="box stack restore-box">
              <BackupPanel restoreOnly onRestored={reloadAccounts} />
              <button type="button" class="btn self-start" onClick={() => setRestoreOpen(false)}>Close</button>
            </div>
          ) : (
            <button type="button" class="link" onClick={() => setRestoreOpen(true)}>Moving from another computer? Restore a LumenPost backup</button>
          )}
        </div>
      </main>
    );

  return (
    <div class="app">
      <header class="app-header">
        <h1>Penumbrix Mail</h1>
        {accounts.length >= 2 ? (
          <select class="field account-chooser" aria-label="Account" value={currentId ?? ""}
            onChange={(e) => chooseAccount((e.target as HTMLSelectElement).value)}>
            {accounts.map((a) => (
              <option key={a.id} value={a.id}>{a.email_address}</option>
            ))}
          </select>
        ) : (
          <span class="muted account-address">{current?.email_address}</span>
        )}
        <span class="grow" />
        <button type="button" class="icon-btn" title="Refresh" aria-label="Refresh"
          onClick={() => {
            setFolderTick((t) => t + 1);
            setReloadTick((t) => t + 1);
          }}><Refresh /></button>
        <button type="button" class="icon-btn" title="Accounts" aria-label="Accounts" onClick={() => setDialog("accounts")}><People /></button>
        <button type="button" class="icon-btn" title="Contacts and keys" aria-label="Contacts and keys" onClick={() => setDialog("contacts")}><Book /></button>
        <button type="button" class="icon-btn" title="Rules" aria-label="Rules" onClick={() => setDialog("rules")}><Filter /></button>
        <button type="button" class="icon-btn" title="Settings" aria-label="Settings" onClick={() => setDialog("settings")}><Gear /></button>
        <button type="button" class="icon-btn" title="Keys" aria-label="Keys" onClick={() => setDialog("keys")}><Key /></button>
        <button type="button" class="btn btn-primary" onClick={() => setComposeSeed(newMessageSeed())}><Pen /> Compose</button>
      </header>
      <div class="columns">
        <nav class="folders" aria-label="Folders">
          <h2 class="caption">Mailbox</h2>
          {foldersLoading && (
            <>
              <div role="progressbar" aria-label="Loading folders" class="progress" />
              <p class="muted small">Loading folders…</p>
            </>
          )}
          {folderError && (
            <div class="stack folder-error">
              <p class="box box-bad">{folderError}</p>
              <button type="button" class="btn" onClick={() => setFolderTick((t) => t + 1)}>Retry folders</button>
            </div>
          )}
          <ul>
            {folders.map((f) => (
              <li key={f.name}>
                <button type="button" class={`folder-btn${f.name === folder && !localView ? " current" : ""}`}
                  aria-current={f.name === folder && !localView ? "true" : undefined}
                  onClick={() => {
                    setSelectedUid(null);
                    setSelection(new Set());
                    setLocalView(null);
                    setFolder(f.name);
                  }}>
                  <span>{folderLabel(f.special_use, f.name)}</span>
                  {f.special_use === "Sent" && <span class="tag">out</span>}
                </button>
              </li>
            ))}
          </ul>
          <h2 class="caption">On this computer</h2>
          <ul>
            <li>
              <button type="button" class={`local-btn${localView === "outbox" ? " current" : ""}`} aria-current={localView === "outbox" ? "true" : undefined}
                onClick={() => chooseLocal("outbox")}><span class="row"><PaperPlane /> Outbox</span></button>
            </li>
            <li>
              <button type="button" class={`local-btn${localView === "snoozed" ? " current" : ""}`} aria-current={localView === "snoozed" ? "true" : undefined}
                onClick={() => chooseLocal("snoozed")}><span class="row"><AlarmClock /> Snoozed</span></button>
            </li>
          </ul>
        </nav>
        <section class="list" aria-label="Messages">
          {localView === "outbox" && currentId ? (
            <OutboxView accountId={currentId} />
          ) : localView === "snoozed" && currentId ? (
            <SnoozedView accountId={currentId} onChanged={() => setReloadTick((t) => t + 1)} />
          ) : (<>
          {staleWarning && <p role="status" class="box box-warn stale-warning">{staleWarning}</p>}
          {listError && <p role="alert" class="box box-bad list-error">{listError}</p>}
          {notice && <p role="status" class="box box-good list-notice">{notice}</p>}
          <div class="list-head">
            <div class="row spread">
              <h2 class="heading folder-title">
                {folderLabel(folders.find((f) => f.name === folder)?.special_use, folder)}
              </h2>
              <span class="small muted unread-count">
                {`${unread} unread of ${messages.length} shown`}
              </span>
            </div>
            <div class="row">
              <input class="field" type="search" placeholder="Search mail" aria-label="Search mail" value={search}
                onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
                onKeyDown={(e) => {
                  // Escape leaves the field, so the next keys are shortcuts again.
                  if (e.key === "Escape") (e.target as HTMLInputElement).blur();
                }} />
              {search !== "" && (
                <button type="button" class="icon-btn" title="Clear search" aria-label="Clear search" onClick={() => setSearch("")}>×</button>
              )}
            </div>
            {selection.size > 0 && (
              <div class="selection-bar" role="toolbar" aria-label="Selection">
                <label class="row small">
                  <input type="checkbox" checked={messages.length > 0 && selected.length === messages.length}
                    onChange={(e) => setSelection((e.target as HTMLInputElement).checked ? new Set(messages.map((m) => m.uid)) : new Set())} />
                  {selection.size} selected
                </label>
                <button type="button" class="icon-btn" disabled={bulkBusy} title="Mark read" aria-label="Mark selected messages read" onClick={() => bulk("read")}>✉︎</button>
                <button type="button" class="icon-btn" disabled={bulkBusy} title="Mark unread" aria-label="Mark selected messages unread" onClick={() => bulk("unread")}>✉</button>
                <button type="button" class="icon-btn" disabled={bulkBusy} title="Star" aria-label="Star selected messages" onClick={() => bulk("star")}>★</button>
                <button type="button" class="icon-btn" disabled={bulkBusy} title="Remove star" aria-label="Remove star from selected messages" onClick={() => bulk("unstar")}>☆</button>
                {archive && archive.name !== folder && (
                  <button type="button" class="icon-btn" disabled={bulkBusy} title="Archive" aria-label="Archive selected messages" onClick={() => bulk("archive")}>▤</button>
                )}
                <SchedulePicker kind="snooze" label="Snooze selected until" icon={<AlarmClock />} align="right" direction="down"
                  disabled={bulkBusy} onPick={(at) => void snooze(selected, at)} />
                <button type="button" class="icon-btn" disabled={bulkBusy} title="Delete" aria-label="Delete selected messages" onClick={() => bulk("delete")}>🗑</button>
                <button type="button" class="icon-btn" disabled={bulkBusy} title="Clear selection" aria-label="Clear message selection" onClick={() => setSelection(new Set())}>×</button>
              </div>
            )}
            {(listLoading || bulkBusy) && <div role="progressbar" aria-label="Loading messages" class="progress" />}
          </div>
          <MessageList messages={messages} selectedUid={selectedUid} selection={selection} loading={listLoading}
            onSelect={open}
            onToggle={(uid) => setSelection((s0) => {
              const next = new Set(s0);
              if (next.has(uid)) next.delete(uid);
              else next.add(uid);
              return next;
            })} />
          </>)}
        </section>
        <section class="reader" aria-label="Reader">
          {messageLoading && <div role="progressbar" aria-label="Opening message" class="progress" />}
          <MessageReader message={openMessage as MessageView | null}
            answered={messages.find((x) => x.uid === (openMessage as MessageView | null)?.uid)?.answered ?? false}
            loading={messageLoading} accountId={currentId} folder={folder}
            onGone={(uid, text) => {
              setMessages((list) => list.filter((x) => x.uid !== uid));
              setNotice(text);
              setSelectedUid(null);
              setOpenMessage(null);
            }}
            onCompose={(intent, m) => void prepareCompose(intent, m)}
            onSnooze={(m, at) => {
              const entry = messages.find((x) => x.uid === m.uid);
              if (entry) void snooze([entry], at);
            }}
            onFlagged={(uid, flagged) => setMessages((list) => list.map((x) => (x.uid === uid ? { ...x, flagged } : x)))} />
        </section>
      </div>
      {dialogs}
      {composeSeed && currentId && current && (
        <ComposeWindow
          key={`${currentId}|${composeSeed.draftIdentity?.mailbox ?? ""}|${composeSeed.draftIdentity?.uid ?? ""}|${composeGeneration.current}`}
          accountId={currentId}
          accountAddress={current.email_address}
          initialTo={composeSeed.to}
          initialCc={composeSeed.cc}
          initialBcc={composeSeed.bcc}
          initialSubject={composeSeed.subject}
          initialBody={composeSeed.body}
          initialBodyHtml={composeSeed.bodyHtml}
          title={composeSeed.title}
          protectionNotice={composeSeed.protectionNotice}
          attachmentNotice={composeSeed.attachmentNotice}
          draftIdentity={composeSeed.draftIdentity ?? null}
          existingAttachments={composeSeed.existingAttachments}
          failedAttachments={composeSeed.failedAttachments}
          hasUnsupportedContent={composeSeed.hasUnsupportedContent}
          unsupportedContentReason={composeSeed.unsupportedContentReason}
          initialFrom={composeSeed.fromAddress ?? null}
          initialEncryption={composeSeed.encryption}
          initialAttachmentPaths={composeSeed.attachmentPaths}
          onQueued={toastState.add}
          onSent={() => setReloadTick((t) => t + 1)}
          onClose={closeCompose}
        />
      )}
      <SendToasts toasts={toastState.toasts} clock={toastState.clock} onUndo={(t) => void toastState.undo(t)}
        waiting={reopenQueue.length > 0 && composeSeed !== null} />
    </div>
  );
}

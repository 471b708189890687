import { useState } from "preact/hooks";
import { archiveFolder, folderLabel } from "../lib/folders";
import { MessageList } from "../components/MessageList";
import { MessageReader, type MessageView } from "../components/MessageReader";
import { LockScreen } from "../components/LockScreen";
import { AccountSetupForm } from "../components/AccountSetupForm";
import { Book, Filter, Gear, Key, Pen, People, Refresh, TrashCan } from "../components/icons";
import { ComposeWindow } from "../components/ComposeWindow";
import { OutboxView } from "../components/OutboxView";
import { SnoozedView } from "../components/SnoozedView";
import { SchedulePicker } from "../components/SchedulePicker";
import { SendToasts } from "../components/SendToasts";
import { AlarmClock, PaperPlane } from "../components/ComposeIcons";
import { newMessageSeed, prepareComposeSeed, type ComposeIntent } from "../lib/compose";
import { commandApi } from "../lib/api";
import { BackupPanel } from "../components/BackupPanel";
import { useAccounts } from "./useAccounts";
import { useFolders } from "./useFolders";
import { useMessageList } from "./useMessageList";
import { useReader } from "./useReader";
import { useCompose } from "./useCompose";
import { useShortcuts } from "./useShortcuts";
import { MailDialogs, useDialogs } from "./MailDialogs";

export type { AccountView } from "./useAccounts";

// The top-level screen. Each concern keeps its own state in its own hook; this component only
// wires what one reports to what another does.
export function MailApp() {
  const app = useAccounts();
  const ready = app.screen === "ready";
  const currentId = app.currentId;
  const folders = useFolders(currentId, ready);
  const folder = folders.folder;
  const reader = useReader();
  const list = useMessageList(currentId, folder, ready, { reset: reader.close, removed: reader.closeIfShowing });
  const compose = useCompose();
  const dialogs = useDialogs();
  const [localView, setLocalView] = useState<"outbox" | "snoozed" | null>(null);
  const [restoreOpen, setRestoreOpen] = useState(false);

  function chooseAccount(id: string) {
    list.deselect();
    app.chooseAccount(id);
  }

  function chooseFolder(name: string) {
    list.deselect();
    setLocalView(null);
    folders.choose(name);
  }

  function chooseLocal(view: "outbox" | "snoozed") {
    list.deselect();
    reader.close();
    setLocalView(view);
  }

  function refresh() {
    folders.reload();
    list.reload();
  }

  async function prepareCompose(intent: ComposeIntent, message: MessageView) {
    const seed = await prepareComposeSeed(intent, message, {
      accountId: currentId,
      ownAddress: app.current?.email_address ?? null,
      folder,
      attachmentGet: commandApi.attachmentGet,
    });
    compose.open(seed);
  }

  function open(m: (typeof list.messages)[number]) {
    if (!currentId) return;
    list.highlight(m.uid);
    void reader.open(currentId, folder, m, list.opened);
  }

  useShortcuts(ready, {
    messages: list.messages,
    selectedUid: list.selectedUid,
    listShown: localView === null,
    highlight: list.highlight,
    open,
    shortcuts: () => dialogs.show("shortcuts"),
    compose: (k) => {
      if (k === "c") {
        compose.open(newMessageSeed());
        return;
      }
      const view = reader.message;
      if (!view || folder.toLowerCase().includes("draft")) return;
      void prepareCompose(k === "r" ? "reply" : k === "a" ? "reply_all" : "forward", view);
    },
  });

  async function lockChanged() {
    if (await app.lockChanged()) dialogs.close();
  }

  if (app.screen === "loading") return <main class="center">Loading…</main>;
  if (app.screen === "locked") return <LockScreen onUnlocked={app.unlocked} />;
  if (app.screen === "no-accounts")
    return (
      <main class="page-scroll">
        <h1 class="visually-hidden">Penumbrix Mail</h1>
        <AccountSetupForm onAdded={app.reloadAccounts} />
        <div class="first-run-restore">
          {restoreOpen ? (
            <div class="box stack restore-box">
              <BackupPanel restoreOnly onRestored={app.reloadAccounts} />
              <button type="button" class="btn self-start" onClick={() => {
                setRestoreOpen(false);
                // Accounts restored and the summary closed by this button instead of its own.
                void app.reloadAccounts();
              }}>Close</button>
            </div>
          ) : (
            <button type="button" class="link" onClick={() => setRestoreOpen(true)}>Moving from another computer? Restore a LumenPost backup</button>
          )}
        </div>
      </main>
    );

  const current = app.current;
  const archive = archiveFolder(folders.folders);
  const selected = list.selected;
  const messages = list.messages;

  return (
    <div class="app">
      <header class="app-header">
        <h1>Penumbrix Mail</h1>
        {app.accounts.length >= 2 ? (
          <select class="field account-chooser" aria-label="Account" value={currentId ?? ""}
            onChange={(e) => chooseAccount((e.target as HTMLSelectElement).value)}>
            {app.accounts.map((a) => (
              <option key={a.id} value={a.id}>{a.email_address}</option>
            ))}
          </select>
        ) : (
          <span class="muted account-address">{current?.email_address}</span>
        )}
        <span class="grow" />
        <button type="button" class="icon-btn" title="Refresh" aria-label="Refresh"
          onClick={refresh}><Refresh /></button>
        <button type="button" class="icon-btn" title="Accounts" aria-label="Accounts" onClick={() => dialogs.show("accounts")}><People /></button>
        <button type="button" class="icon-btn" title="Contacts and keys" aria-label="Contacts and keys" onClick={() => dialogs.show("contacts")}><Book /></button>
        <button type="button" class="icon-btn" title="Rules" aria-label="Rules" onClick={() => dialogs.show("rules")}><Filter /></button>
        <button type="button" class="icon-btn" title="Settings" aria-label="Settings" onClick={() => dialogs.show("settings")}><Gear /></button>
        <button type="button" class="icon-btn" title="Keys" aria-label="Keys" onClick={() => dialogs.show("keys")}><Key /></button>
        <button type="button" class="btn btn-primary" onClick={() => compose.open(newMessageSeed())}><Pen /> Compose</button>
      </header>
      <div class="columns">
        <nav class="folders" aria-label="Folders">
          <h2 class="caption">Mailbox</h2>
          {folders.loading && (
            <>
              <div role="progressbar" aria-label="Loading folders" class="progress" />
              <p class="muted small">Loading folders…</p>
            </>
          )}
          {folders.error && (
            <div class="stack folder-error">
              <p class="box box-bad">{folders.error}</p>
              <button type="button" class="btn" onClick={folders.reload}>Retry folders</button>
            </div>
          )}
          <ul>
            {folders.folders.map((f) => (
              <li key={f.name}>
                <button type="button" class={`folder-btn${f.name === folder && !localView ? " current" : ""}`}
                  aria-current={f.name === folder && !localView ? "true" : undefined}
                  onClick={() => chooseFolder(f.name)}>
                  <span>{folderLabel(f.special_use, f.name)}</span>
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
            <OutboxView accountId={currentId} textOf={compose.textOf} reopen={compose.withdrawn} />
          ) : localView === "snoozed" && currentId ? (
            <SnoozedView accountId={currentId} onChanged={list.reload} />
          ) : (<>
          {app.staleWarning && <p role="status" class="box box-warn stale-warning">{app.staleWarning}</p>}
          <div class="list-head">
            <div class="row spread">
              <h2 class="heading folder-title">
                {folders.label}
              </h2>
              <span class="small muted unread-count">
                {`${list.unread} unread of ${messages.length} shown`}
              </span>
            </div>
            <div class="row">
              <input class="field" type="text" role="searchbox" placeholder="Search mail" aria-label="Search mail" value={list.search}
                onInput={(e) => list.setSearch((e.target as HTMLInputElement).value)}
                onKeyDown={(e) => {
                  // Escape leaves the field, so the next keys are shortcuts again.
                  if (e.key === "Escape") (e.target as HTMLInputElement).blur();
                }} />
              {list.search !== "" && (
                <button type="button" class="icon-btn" title="Clear search" aria-label="Clear search" onClick={() => list.setSearch("")}>×</button>
              )}
            </div>
            {(list.loading || list.bulkBusy) && <div role="progressbar" aria-label="Loading messages" class="progress" />}
          </div>
          <div class="list-body">
            <MessageList messages={messages} selectedUid={list.selectedUid} selection={list.selection} loading={list.loading}
              onSelect={open} onToggle={list.toggle} />
            {/* Notices and the selection bar float over the rows, so that no row moves under the pointer. */}
            <div class="list-dock">
              {list.error && <p role="alert" class="box box-bad list-error">{list.error}</p>}
              {list.notice && <p role="status" class="box box-good list-notice">{list.notice}</p>}
              {list.selection.size > 0 && (
                <div class="selection-bar" role="toolbar" aria-label="Selection">
                  <label class="row small">
                    <input type="checkbox" checked={messages.length > 0 && selected.length === messages.length}
                      onChange={(e) => list.selectAll((e.target as HTMLInputElement).checked)} />
                    {list.selection.size} selected
                  </label>
                  <button type="button" class="icon-btn" disabled={list.bulkBusy} title="Mark read" aria-label="Mark selected messages read" onClick={() => void list.bulk("read", "")}>✉︎</button>
                  <button type="button" class="icon-btn" disabled={list.bulkBusy} title="Mark unread" aria-label="Mark selected messages unread" onClick={() => void list.bulk("unread", "")}>✉</button>
                  <button type="button" class="icon-btn" disabled={list.bulkBusy} title="Star" aria-label="Star selected messages" onClick={() => void list.bulk("star", "")}>★</button>
                  <button type="button" class="icon-btn" disabled={list.bulkBusy} title="Remove star" aria-label="Remove star from selected messages" onClick={() => void list.bulk("unstar", "")}>☆</button>
                  {archive && archive.name !== folder && (
                    <button type="button" class="icon-btn" disabled={list.bulkBusy} title="Archive" aria-label="Archive selected messages" onClick={() => void list.bulk("archive", archive.name)}>▤</button>
                  )}
                  <SchedulePicker kind="snooze" label="Snooze selected until" icon={<AlarmClock />} align="right" direction="down"
                    disabled={list.bulkBusy} onPick={(at) => void list.snooze(selected, at)} />
                  <button type="button" class="icon-btn" disabled={list.bulkBusy} title="Delete" aria-label="Delete selected messages" onClick={() => void list.bulk("delete", "")}><TrashCan /></button>
                  <button type="button" class="icon-btn" disabled={list.bulkBusy} title="Clear selection" aria-label="Clear message selection" onClick={list.clearSelection}>×</button>
                </div>
              )}
            </div>
          </div>
          </>)}
        </section>
        <section class="reader" aria-label="Reader">
          {reader.loading && <div role="progressbar" aria-label="Opening message" class="progress" />}
          <MessageReader message={reader.message}
            answered={messages.find((x) => x.uid === reader.message?.uid)?.answered ?? false}
            loading={reader.loading} accountId={currentId} folder={folder}
            onGone={list.gone}
            onCompose={(intent, m) => void prepareCompose(intent, m)}
            onSnooze={(m, at) => {
              const entry = messages.find((x) => x.uid === m.uid);
              if (entry) void list.snooze([entry], at);
            }}
            onFlagged={list.flagged} />
        </section>
      </div>
      <MailDialogs dialog={dialogs.dialog} onClose={dialogs.close} accountId={currentId} accounts={app.accounts}
        folder={folder} folderLabel={folders.label} folders={folders.folders} onRulesRan={list.reload}
        onAccountsChanged={app.reloadAccounts} onLockChanged={lockChanged} />
      {compose.seed && currentId && current && (
        <ComposeWindow
          key={`${currentId}|${compose.seed.draftIdentity?.mailbox ?? ""}|${compose.seed.draftIdentity?.uid ?? ""}|${compose.generation}`}
          accountId={currentId}
          accountAddress={current.email_address}
          initialTo={compose.seed.to}
          initialCc={compose.seed.cc}
          initialBcc={compose.seed.bcc}
          initialSubject={compose.seed.subject}
          initialBody={compose.seed.body}
          initialBodyHtml={compose.seed.bodyHtml}
          title={compose.seed.title}
          protectionNotice={compose.seed.protectionNotice}
          attachmentNotice={compose.seed.attachmentNotice}
          draftIdentity={compose.seed.draftIdentity ?? null}
          existingAttachments={compose.seed.existingAttachments}
          failedAttachments={compose.seed.failedAttachments}
          hasUnsupportedContent={compose.seed.hasUnsupportedContent}
          unsupportedContentReason={compose.seed.unsupportedContentReason}
          initialFrom={compose.seed.fromAddress ?? null}
          initialEncryption={compose.seed.encryption}
          initialAttachmentPaths={compose.seed.attachmentPaths}
          onQueued={compose.add}
          onSent={list.reload}
          onClose={compose.close}
        />
      )}
      <SendToasts toasts={compose.toasts.toasts} clock={compose.toasts.clock} onUndo={(t) => void compose.toasts.undo(t)}
        waiting={compose.waiting} />
    </div>
  );
}

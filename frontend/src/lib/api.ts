// The one way the page reaches the core: named commands and shell facilities over the bridge.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Args = Record<string, unknown>;

export interface MailError {
  code: string;
  message: string;
  retryable?: boolean;
  severity?: string;
  recommended_action: string;
  correlation_id?: string;
  diagnostic?: string | null;
}

// The shell's half of the bridge, injected before the page runs: each call is acknowledged at
// once and answered later by id; `invoke` gives the value or rejects with the error.
interface ShellBridge {
  invoke(cmd: string, args: Args): Promise<unknown>;
}

declare global {
  interface Window {
    __LUMENPOST__?: ShellBridge;
    __lumenpostDispatch?: (event: string, id: number, payload: unknown) => void;
  }
}

export const OUTBOX_CHANGED_EVENT = "lumenpost://outbox-changed";
// A change made while the server was away that the core gave up saving (its last try failed).
export const CHANGE_FAILED_EVENT = "lumenpost://change-failed";

export interface ChangeFailed {
  account_id: string;
  mailbox: string | null;
  uid: number | null;
  change: string;
  flag: string | null;
  error: unknown;
}

// What the user is told of a given-up change: what was not saved, and why.
export function changeFailedText(event: ChangeFailed): string {
  const what = event.change === "SetFlag" ? "A flag change" : event.change === "Move" ? "A move"
    : event.change === "Delete" ? "A deletion" : "A change";
  return `${what} made while the server was unreachable could not be saved: ${errorText(event.error)}`;
}
export const SERVER_TIMEOUT_MS = 45000;
export const SERVER_TIMEOUT_TEXT = "Mail server did not respond. Check the account settings and try Refresh.";

function bridge(): ShellBridge {
  const shell = window.__LUMENPOST__;
  if (!shell) throw new Error("The command bridge is not available.");
  return shell;
}

export async function invokeCommand<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return ((await bridge().invoke(cmd, args)) ?? null) as T;
}

export function isMailError(value: unknown): value is MailError {
  return (
    typeof value === "object" &&
    value !== null &&
    "code" in value &&
    "message" in value &&
    "recommended_action" in value
  );
}

export function errorText(value: unknown): string {
  if (isMailError(value)) return String(value.message);
  if (value instanceof Error) return value.message;
  return String(value);
}

export function withServerTimeout<T>(promise: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(SERVER_TIMEOUT_TEXT)), SERVER_TIMEOUT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export interface FileFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
}
export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: FileFilter[];
}

export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokeCommand("plugin:dialog|open", { options: Object.freeze({ ...options }) });
}

export function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokeCommand("plugin:dialog|save", { options: Object.freeze({ ...options }) });
}

export function openExternalLink(url: string): Promise<unknown> {
  return invokeCommand("plugin:opener|open_url", { url });
}

// The page's confirm goes to the shell's native question box; wrapped so callers can await it.
export function confirmDialog(text: string): Promise<boolean> {
  return Promise.resolve(window.confirm(text));
}

type Handler = (event: { event: string; id: number; payload: unknown }) => void;
const listeners = new Map<number, { event: string; handler: Handler }>();

// The shell calls this with each event it delivers to the page.
window.__lumenpostDispatch = (event: string, id: number, payload: unknown) => {
  for (const [listenerId, entry] of listeners) {
    if (entry.event === event) entry.handler({ event, id: listenerId, payload });
  }
  void id;
};

export async function listenEvent(event: string, handler: Handler): Promise<() => Promise<void>> {
  const id = await invokeCommand<number>("plugin:event|listen", { event, target: { kind: "Any" } });
  listeners.set(id, { event, handler });
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    listeners.delete(id);
    await invokeCommand("plugin:event|unlisten", { event, eventId: id });
  };
}

const call = invokeCommand;
const opt = <T>(value: T | undefined | null): T | null => (value === undefined ? null : value);

export const commandApi = {
  accountsList: () => call("accounts_list"),
  applockStatus: () => call<{ armed: boolean; unlocked: boolean }>("applock_status"),
  applockArm: (pin: string) => call<string>("applock_arm", { pin }),
  applockUnlock: (secret: string, factor: "pin" | "recovery") => call("applock_unlock", { secret, factor }),
  applockLock: () => call("applock_lock"),
  applockDisarm: () => call("applock_disarm"),
  applockRecoveryCode: () => call<string>("applock_recovery_code"),
  applockReset: () => call("applock_reset"),
  settingsGet: () => call("settings_get"),
  settingsSet: (settings: unknown) => call("settings_set", { settings }),
  attachmentSave: (accountId: string, mailbox: string, expectedUidValidity: number | null, uid: number, index: number, destination: string) =>
    call<string>("attachment_save", { accountId, mailbox, expectedUidValidity, uid, index, destination }),
  attachmentSuggestedName: (name: string) => call<string>("attachment_suggested_name", { name }),
  providerPreset: (address: string) => call("provider_preset", { address }),
  accountAdd: (input: unknown) => call("account_add", { input }),
  accountRemove: (accountId: string) => call("account_remove", { accountId }),
  mailboxesList: (accountId: string) => call("mailboxes_list", { accountId }),
  messagesList: (accountId: string, mailbox?: string | null, limit?: number | null) =>
    call("messages_list", { accountId, mailbox: opt(mailbox), limit: opt(limit) }),
  messagesSearch: (accountId: string, mailbox: string | null | undefined, query: string, limit?: number | null) =>
    call("messages_search", { accountId, mailbox: opt(mailbox), query, limit: opt(limit) }),
  messageGet: (accountId: string, mailbox: string, uid: number, expectedUidValidity?: number | null) =>
    call("message_get", { accountId, mailbox, uid, expectedUidValidity: opt(expectedUidValidity) }),
  messageSend: (compose: unknown) => call("message_send", { compose }),
  messageSaveDraft: (compose: unknown) => call("message_save_draft", { compose }),
  attachmentGet: (accountId: string, mailbox: string, expectedUidValidity: number | null, uid: number, index: number) =>
    call("attachment_get", { accountId, mailbox, expectedUidValidity, uid, index }),
  pgpImportPeerKey: (input: { account_id: string; address: string; public_key: string }) => call("pgp_import_peer_key", { input }),
  pgpVerifyPeerKey: (input: { account_id: string; address: string; fingerprint: string }) => call("pgp_verify_peer_key", { input }),
  messageDelete: (accountId: string, mailbox: string, uid: number, expectedUidValidity?: number | null) =>
    call<boolean>("message_delete", { accountId, mailbox, uid, expectedUidValidity: opt(expectedUidValidity) }),
  messageMove: (accountId: string, mailbox: string, uid: number, toMailbox: string, expectedUidValidity?: number | null) =>
    call("message_move", { accountId, mailbox, uid, toMailbox, expectedUidValidity: opt(expectedUidValidity) }),
  mailboxArchiveName: (accountId: string) => call<string | null>("mailbox_archive_name", { accountId }),
  messageSetFlags: (accountId: string, mailbox: string, uid: number, seen: boolean | null, flagged: boolean | null, answered: boolean | null, expectedUidValidity?: number | null) =>
    call("message_set_flags", { accountId, mailbox, uid, seen, flagged, answered, expectedUidValidity: opt(expectedUidValidity) }),
  messagesSetFlagsBulk: (accountId: string, mailbox: string, updates: unknown[], expectedUidValidity: number | null) =>
    call<number>("messages_set_flags_bulk", { accountId, mailbox, updates, expectedUidValidity }),
  messagesMoveBulk: (accountId: string, mailbox: string, uids: number[], toMailbox: string, expectedUidValidity: number | null) =>
    call<number>("messages_move_bulk", { accountId, mailbox, uids, toMailbox, expectedUidValidity }),
  messagesDeleteBulk: (accountId: string, mailbox: string, uids: number[], expectedUidValidity: number | null) =>
    call<{ changed: number; recoverable: boolean }>("messages_delete_bulk", { accountId, mailbox, uids, expectedUidValidity }),
  pgpOwnFingerprint: (accountId: string) => call("pgp_own_fingerprint", { accountId }),
  outboxList: (accountId: string) => call("outbox_list", { accountId }),
  outboxSendNow: (accountId: string) => call<number>("outbox_send_now", { accountId }),
  messageSendLater: (compose: unknown, sendAt: number | null) => call("message_send_later", { compose, sendAt }),
  outboxWithdraw: (outboxId: string) => call("outbox_withdraw", { outboxId }),
  outboxReschedule: (outboxId: string, sendAt: number | null) => call("outbox_reschedule", { outboxId, sendAt }),
  contactsList: () => call("contacts_list"),
  contactsAutocomplete: (prefix: string) => call("contacts_autocomplete", { prefix }),
  contactsSave: (input: { id: string | null; displayName: string; addresses: string[]; notes: string | null }) => call("contacts_save", { input }),
  contactsRemove: (id: string) => call("contacts_remove", { id }),
  identitiesList: (accountId: string) => call("identities_list", { accountId }),
  identitiesSet: (accountId: string, aliases: { address: string; displayName: string }[]) => call("identities_set", { accountId, aliases }),
  pgpPeerKeys: (accountId: string) => call("pgp_peer_keys", { accountId }),
  pgpDistrustPeerKey: (accountId: string, address: string) => call("pgp_distrust_peer_key", { accountId, address }),
  rulesGet: () => call("rules_get"),
  rulesSet: (rules: unknown) => call("rules_set", { rules }),
  rulesFolders: (accountId: string) => call("rules_folders", { accountId }),
  rulesRun: (accountId: string, mailbox: string) => call("rules_run", { accountId, mailbox }),
  messagesSnooze: (accountId: string, mailbox: string, uidValidity: number, targets: { uid: number; subject: string | null; from: string | null }[], until: number) =>
    call<number>("messages_snooze", { accountId, mailbox, uidValidity, targets, until }),
  messageUnsnooze: (accountId: string, mailbox: string, uidValidity: number, uid: number) =>
    call("message_unsnooze", { accountId, mailbox, uidValidity, uid }),
  snoozedList: (accountId: string) => call("snoozed_list", { accountId }),
  backupExport: (passphrase: string, destination: string) => call("backup_export", { passphrase, destination }),
  backupCanRestore: () => call<boolean>("backup_can_restore"),
  backupRestore: (source: string, passphrase: string) => call("backup_restore", { source, passphrase }),
  accountSetPassword: (accountId: string, password: string) => call("account_set_password", { accountId, password }),
};

export type CommandApi = typeof commandApi;

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { commandApi, errorText, isMailError, saveFileDialog } from "../lib/api";
import { linkifyText, prepareMessageHtml } from "../lib/links";
import { followLink, showLinkNotices } from "../lib/followLink";
import { CopyPages, Padlock, TrashCan, Warning } from "./icons";
import { AlarmClock, ForwardArrow, PaperPlane, ReplyAllArrow, ReplyArrow } from "./ComposeIcons";
import { SchedulePicker } from "./SchedulePicker";
import { markMoment } from "../lib/timing";
import type { ComposeIntent } from "../lib/compose";

export interface MessageView {
  uid: number;
  uid_validity?: number | null;
  subject?: string;
  from?: string;
  to?: string[];
  cc?: string[];
  date_unix?: number | null;
  text?: string;
  sanitized_html?: string | null;
  attachments?: { filename: string; size_bytes: number; mime_type?: string }[];
  blocked_remote_images?: boolean;
  bcc?: string[];
  has_unsupported_content?: boolean;
  unsupported_content_reason?: string | null;
  encryption?: {
    scheme?: string;
    body_encrypted?: boolean;
    subject_encrypted?: boolean;
    signature?: string;
    signing_key_fingerprint?: string | null;
    signature_created?: number | null;
    warnings?: string[];
  } | null;
  learned_pgp_key?: string | null;
  pgp_key_change?: string | null;
  flagged?: boolean;
  /** Sender addresses that look like addresses the user knows, or mix scripts. */
  look_alikes?: { address: string; looks_like: string | null; mixed_scripts: boolean; warning: string }[];
  /** Set when the message could not be opened: the reason, shown with the row's header fields. */
  open_failure?: string;
}

// The core's sending text for a missing key reads wrongly for a message being opened.
const NO_OWN_KEY_TEXT = "This message is encrypted to a key this account does not have.";
// The core's line for a signature by an unknown key; the badge says it in one line with the fingerprint.
const UNKNOWN_SIGNER_WARNING = "This message is signed, but no key is held for its signer.";

/// What the reader shows for a row whose message could not be opened.
export function failedOpenView(row: { uid: number; uid_validity?: number | null; subject?: string; from?: string; date_unix?: number | null; flagged?: boolean; [key: string]: unknown }, err: unknown): MessageView {
  const reason = isMailError(err) && err.code === "EncryptionKeyMissing" ? NO_OWN_KEY_TEXT : errorText(err);
  const to = Array.isArray(row.to) ? (row.to as unknown[]).map(String) : [];
  return { uid: row.uid, uid_validity: row.uid_validity ?? null, subject: row.subject, from: row.from, to, date_unix: row.date_unix ?? null,
    flagged: row.flagged, open_failure: reason };
}

type Role = "bad" | "good" | "warn" | "neutral";
type BadgeIcon = "warning" | "closed" | "open";

export function protectionBadge(bodyEncrypted: boolean, signature: string | undefined) {
  const row = (label: string, detail: string, role: Role, icon: BadgeIcon) => ({ label, detail, role, icon });
  if (signature === "Invalid")
    return row("Signature failed", "This message claims a signature that did not verify. Treat the sender as unconfirmed.", "bad", "warning");
  if (bodyEncrypted && signature === "Valid")
    return row("Encrypted · verified sender", "Only you could read this, and it was signed by a key you have checked in person.", "good", "closed");
  if (bodyEncrypted && signature === "ValidUnverifiedKey")
    return row("Encrypted · sender unverified", "Only you could read this. The signature is genuine, but the key was learned automatically and no one has compared fingerprints yet.", "warn", "closed");
  if (bodyEncrypted) return row("Encrypted · unsigned", "Only you could read this, but nothing proves who sent it.", "warn", "closed");
  if (signature === "UnknownKey")
    return row("Signed by a key you do not have", "Import the sender's key under Contacts and keys to confirm who sent it.", "warn", "warning");
  if (signature === "Valid" || signature === "ValidUnverifiedKey")
    return row("Signed · not encrypted", "The sender is confirmed, but the message travelled in the clear and the provider could read it.", "warn", "open");
  return row("Not encrypted", "This message travelled in the clear. Anyone handling it could read it.", "neutral", "open");
}

export function formatFullDate(unix: number | null | undefined): string {
  if (unix === null || unix === undefined) return "Unknown date";
  return new Date(unix * 1000).toLocaleString();
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

type Notice = { text: string; bad: boolean } | null;

// A change the core kept for later because the server could not be reached.
export const PENDING_TEXT = "Will be saved when the server is reachable.";
const isQueued = (answer: unknown) =>
  typeof answer === "object" && answer !== null && (answer as { queued?: unknown }).queued === true;

export function MessageReader(props: {
  message: MessageView | null;
  answered: boolean;
  loading: boolean;
  accountId: string | null;
  folder: string;
  /** The message left the folder; the text says how, for the list's notice. */
  onGone: (uid: number, notice: string) => void;
  onCompose?: (intent: ComposeIntent, message: MessageView) => void;
  onSnooze?: (message: MessageView, at: number) => void;
  /** The star was set or removed on the server (or queued): the list's row follows. */
  onFlagged?: (uid: number, flagged: boolean) => void;
}) {
  const m = props.message;
  const [notice, setNotice] = useState<Notice>(null);
  const [saving, setSaving] = useState<number | null>(null);
  // A toggle belongs to the message it was made on; any other message (or a new `flagged` of this
  // one, which arrives as a new object) shows its own state from its first paint on.
  const [starToggle, setStarToggle] = useState<{ message: MessageView; starred: boolean } | null>(null);
  const starred = starToggle !== null && starToggle.message === m ? starToggle.starred : Boolean(m?.flagged);
  const [archiveName, setArchiveName] = useState<string | null>(null);
  const frame = useRef<HTMLIFrameElement>(null);

  useEffect(() => setNotice(null), [m?.uid]);
  // The opened message is in the page (its frame, if any, loads from here on).
  useLayoutEffect(() => {
    if (m && !props.loading) markMoment("lp:open:rendered");
  }, [m, props.loading]);

  useEffect(() => {
    setArchiveName(null);
    if (!props.accountId) return;
    let cancelled = false;
    commandApi
      .mailboxArchiveName(props.accountId)
      .then((name) => {
        if (!cancelled) setArchiveName(name ?? null);
      })
      .catch(() => undefined);
    return () => {
      cancelled = true;
    };
  }, [props.accountId]);

  const html = m?.sanitized_html;
  const prepared = useMemo(() => (html ? prepareMessageHtml(html) : null), [html]);

  // Link outcomes show here while this reader is on screen, whichever road the click took.
  useEffect(() => showLinkNotices(setNotice), []);
  const openLink = (target: string) => followLink(target);

  function frameLoaded() {
    markMoment("lp:open:frame");
    const doc = frame.current?.contentDocument;
    if (!doc) return;
    doc.addEventListener("click", (e) => {
      const link = (e.target as Element | null)?.closest?.("a[href]");
      if (!link) return;
      e.preventDefault();
      void openLink(link.getAttribute("href") ?? "");
    });
  }

  if (props.loading) return <p class="reader-empty" role="status">Opening message…</p>;
  if (!m) return <p class="reader-empty">Select a message to read it.</p>;

  const account = props.accountId;
  const validity = m.uid_validity ?? null;

  async function toggleStar() {
    if (!account || !m) return;
    const message = m;
    const next = !starred;
    setStarToggle({ message, starred: next });
    try {
      const answer = await commandApi.messageSetFlags(account, props.folder, m.uid, true, next, props.answered, validity);
      props.onFlagged?.(message.uid, next);
      setNotice(isQueued(answer) ? { text: PENDING_TEXT, bad: false } : null);
    } catch (err) {
      setStarToggle((t) => (t !== null && t.message === message ? { message, starred: !next } : t));
      setNotice({ text: errorText(err), bad: true });
    }
  }

  async function archive() {
    if (!account || !m || !archiveName) return;
    setNotice(null);
    try {
      const answer = await commandApi.messageMove(account, props.folder, m.uid, archiveName, validity);
      props.onGone(m.uid, isQueued(answer) ? `Moved to ${archiveName}. ${PENDING_TEXT}` : `Moved to ${archiveName}.`);
    } catch (err) {
      setNotice({ text: errorText(err), bad: true });
    }
  }

  async function remove() {
    if (!account || !m) return;
    setNotice(null);
    try {
      const answer = await commandApi.messageDelete(account, props.folder, m.uid, validity);
      const queued = isQueued(answer);
      const trashed = queued ? (answer as unknown as { recoverable?: boolean }).recoverable === true : answer;
      const text = trashed ? "Moved to Trash." : "Permanently deleted — this account has no Trash folder, so it cannot be recovered.";
      props.onGone(m.uid, queued ? `${text} ${PENDING_TEXT}` : text);
    } catch (err) {
      setNotice({ text: errorText(err), bad: true });
    }
  }

  async function saveAttachment(index: number, filename: string) {
    if (!account || !m) return;
    setNotice(null);
    try {
      const name = await commandApi.attachmentSuggestedName(filename);
      const path = await saveFileDialog({ defaultPath: name });
      if (path === null) return;
      setSaving(index);
      const written = await commandApi.attachmentSave(account, props.folder, m.uid_validity || 0, m.uid, index, path);
      setNotice({ text: `Saved ${written}.`, bad: false });
    } catch (err) {
      setNotice({ text: errorText(err), bad: true });
    } finally {
      setSaving(null);
    }
  }

  const enc = m.encryption ?? {};
  const badge = protectionBadge(Boolean(enc.body_encrypted), enc.signature);
  const to = m.to ?? [];
  const cc = m.cc ?? [];
  const attachments = m.attachments ?? [];
  const failed = m.open_failure !== undefined;
  const showArchive = archiveName !== null && !archiveName.toLowerCase().includes(props.folder.toLowerCase());

  return (
    <article class="reader-pane">
      <h2 class="reader-subject">{m.subject || "(no subject)"}</h2>
      <div class="reader-head">
        <div class="reader-who">
          <p class="reader-from">{m.from || "(unknown sender)"}</p>
          <p class="small muted reader-to">
            {to.length ? `to ${to.join(", ")}` : "to (no recipients listed)"}
            {cc.length > 0 && ` · cc ${cc.join(", ")}`}
          </p>
        </div>
        <div class="reader-side">
          <p class="small muted">{formatFullDate(m.date_unix)}</p>
          <div class="row reader-actions">
            {failed ? null : props.folder.toLowerCase().includes("draft") ? (
              <button type="button" class="icon-btn" title="Edit / Send draft" aria-label="Edit / Send draft"
                onClick={() => props.onCompose?.("edit_draft", m)}><PaperPlane /></button>
            ) : (
              <>
                <button type="button" class="icon-btn" title="Reply" aria-label="Reply" onClick={() => props.onCompose?.("reply", m)}><ReplyArrow /></button>
                <button type="button" class="icon-btn" title="Reply to all" aria-label="Reply to all" onClick={() => props.onCompose?.("reply_all", m)}><ReplyAllArrow /></button>
                <button type="button" class="icon-btn" title="Forward" aria-label="Forward" onClick={() => props.onCompose?.("forward", m)}><ForwardArrow /></button>
              </>
            )}
            {!failed && (
              <button type="button" class="icon-btn" title="Copy message text" aria-label="Copy message text"
                onClick={() => void navigator.clipboard?.writeText(m.text ?? "").catch(() => undefined)}><CopyPages /></button>
            )}
            <button type="button" class="icon-btn" title={starred ? "Remove star" : "Star"} aria-label={starred ? "Remove star" : "Star"}
              aria-pressed={starred} onClick={toggleStar}>{starred ? "★" : "☆"}</button>
            {showArchive && (
              <button type="button" class="icon-btn" title={`Move to ${archiveName}`} aria-label={`Move to ${archiveName}`} onClick={archive}>▤</button>
            )}
            {Boolean(m.uid_validity) && !failed && (
              <SchedulePicker kind="snooze" label="Snooze until" icon={<AlarmClock />} align="right" direction="down"
                onPick={(at) => props.onSnooze?.(m, at)} />
            )}
            <button type="button" class="icon-btn" title="Delete" aria-label="Delete" onClick={remove}><TrashCan /></button>
          </div>
        </div>
      </div>
      {failed && <p role="alert" class="box box-bad reader-failure">{m.open_failure}</p>}
      {!failed && m.blocked_remote_images && (
        <p class="box box-warn">Remote images and active content were blocked in this message for your privacy.</p>
      )}
      {!failed && (m.look_alikes ?? []).length > 0 && (
        <section class="box box-bad" role="alert" aria-label="Look-alike address">
          {(m.look_alikes ?? []).map((n, i) => <p key={i} class="small"><Warning /> {n.warning}</p>)}
        </section>
      )}
      {!failed && (<>
      <section class={`box protection protection-${badge.role}`} aria-label="Protection">
        <p class="row medium">
          {badge.icon === "warning" ? <Warning /> : <Padlock />} {badge.label}
        </p>
        {enc.signature === "UnknownKey" ? (
          <p class="small">{`${enc.signing_key_fingerprint ? `Key ${enc.signing_key_fingerprint}. ` : ""}${badge.detail}`}</p>
        ) : (
          <>
            <p class="small">{badge.detail}</p>
            {enc.signing_key_fingerprint && <p class="small">Signer {enc.signing_key_fingerprint}</p>}
          </>
        )}
        {typeof enc.signature_created === "number" && (
          <p class="small">Signed {new Date(enc.signature_created * 1000).toLocaleString()}</p>
        )}
        {enc.subject_encrypted === false && enc.scheme && enc.scheme !== "None" && (
          <p class="small">Subject and routing headers were visible to the mail provider.</p>
        )}
        {/* The core writes a key change as a sentence that names the address, the key and when it was first seen. */}
        {m.pgp_key_change && <p class="small">{m.pgp_key_change}</p>}
        {(enc.warnings ?? []).filter((w) => enc.signature !== "UnknownKey" || w !== UNKNOWN_SIGNER_WARNING)
          .map((w, i) => <p key={i} class="small">{w}</p>)}
      </section>
      {attachments.length > 0 && (
        <section class="stack" aria-label="Attachments">
          <h3 class="caption">Attachments ({attachments.length})</h3>
          {enc.body_encrypted && (
            <p class="small muted">These travelled inside the encryption. LumenPost cannot extract them yet, so they cannot be saved — the list is real, the bytes are not reachable.</p>
          )}
          <ul class="row attachment-chips">
            {attachments.map((a, i) => (
              <li key={i} class="chip">
                <span>{`${a.filename} · ${formatSize(a.size_bytes)}`}</span>
                {!enc.body_encrypted && (
                  <button type="button" class="icon-btn" title={`Save ${a.filename}`} aria-label={`Save ${a.filename}`}
                    disabled={saving === i} onClick={() => saveAttachment(i, a.filename)}>⤓</button>
                )}
              </li>
            ))}
          </ul>
        </section>
      )}
      {notice && <p role="status" class={`box ${notice.bad ? "box-bad" : "box-good"} reader-notice`}>{notice.text}</p>}
      {prepared ? (
        <iframe ref={frame} class="message-frame" title="message body" sandbox="allow-same-origin allow-popups" srcdoc={prepared} onLoad={frameLoaded} />
      ) : (
        <pre class="message-text">
          {linkifyText(m.text || "(empty message)").map((s, i) =>
            s.href ? (
              <a key={i} href={s.href} title={s.href} class="text-link"
                onClick={(e) => {
                  e.preventDefault();
                  void openLink(s.href ?? "");
                }}>{s.text}</a>
            ) : (
              s.text
            ),
          )}
        </pre>
      )}
      </>)}
      {failed && notice && <p role="status" class={`box ${notice.bad ? "box-bad" : "box-good"} reader-notice`}>{notice.text}</p>}
    </article>
  );
}

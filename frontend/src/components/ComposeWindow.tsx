import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { commandApi, errorText, isMailError, openFileDialog } from "../lib/api";
import { addressSet } from "../lib/addresses";
import { failedAttachmentsReason, type AttachmentPayload, type DraftIdentity, type Encryption, type FailedAttachment } from "../lib/compose";
import { useFocusTrap } from "../lib/focusTrap";
import { RecipientInput } from "./ComposeRecipientInput";
import { SchedulePicker } from "./SchedulePicker";
import { markMoment } from "../lib/timing";

export interface ComposeSnapshot {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  bodyHtml: string | null;
  encryption: Encryption;
  attachmentPaths: string[];
  existingAttachments: AttachmentPayload[];
  draftIdentity: DraftIdentity | null;
  fromAddress: string | null;
  title: string;
}

export interface QueuedSend {
  outboxId: string;
  sendAt: number;
  scheduled: boolean;
  snapshot: ComposeSnapshot;
}

interface SendReport {
  data_accepted: boolean;
  sent_copy_saved: boolean;
  recipients: { recipient: string; accepted: boolean; code: number | null; detail: string | null }[];
  encryption?: { body_encrypted?: boolean; signature?: string } | null;
  warnings?: string[];
}

interface Alias {
  address: string;
  displayName: string;
}

export const PROTECTION_CHOICES: [Encryption, string][] = [
  ["when_possible", "Encrypt when possible"],
  ["required", "Require encryption"],
  ["sign_only", "Sign only"],
  ["clear", "Send clear"],
];

const REMOVED_FAILED_TEXT =
  "Draft attachments could not be loaded. Removing failed items does not recover missing data. Saving and sending remain blocked to preserve the original draft.";
const UNSUPPORTED_TEXT = "This draft contains incomplete or unsupported content. Saving and sending are blocked to prevent data loss.";
// The core removes the replaced draft itself; only this warning means it is still on the server.
const CLEANUP_FAILED_PREFIX = "Sent successfully, but draft cleanup failed: ";

export function pathName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || "Attachment";
}

export function reportLines(r: SendReport): string[] {
  const lines = [r.data_accepted ? "Message accepted by the server." : "The server did not accept the message."];
  const enc = r.encryption ?? {};
  lines.push(`PGP: ${enc.body_encrypted ? "encrypted" : enc.signature === "Valid" ? "signed" : "not encrypted"}`);
  lines.push(r.sent_copy_saved ? "Sent copy saved to the provider." : "No Sent copy was saved.");
  for (const p of r.recipients ?? []) {
    let line = `${p.recipient}: ${p.accepted ? "accepted" : `rejected${p.code !== null && p.code !== undefined ? ` (${p.code})` : ""}`}`;
    if (p.detail) line += ` — ${p.detail}`;
    lines.push(line);
  }
  return lines;
}

const fullySent = (r: SendReport) => r.data_accepted && (r.recipients ?? []).every((p) => p.accepted);

// The core's answer when "Encrypt when possible" meets a recipient it cannot encrypt to: the
// choice is the user's, so the window asks and sends again with the protection picked.
const UNRESOLVED_SEND = "the send decision is unresolved; ask the user before sealing";
const KEY_CHANGED_TEXT = "A recipient's key has changed since you last wrote to them. Review the new fingerprint before sending.";
// The key states the core encrypts to under "Encrypt when possible"; keys found through WKD are not used.
const USABLE_TRUST = new Set(["Unknown", "Known", "UnverifiedKey", "VerifiedKey", "Trusted"]);

export const isUnresolvedSend = (err: unknown) => isMailError(err) && err.diagnostic === UNRESOLVED_SEND;
// The core's check before a send: a recipient looks like an address the user knows.
const LOOK_ALIKE_RECIPIENT = "compose.recipient_look_alike";
export const isLookAlikeRecipient = (err: unknown) => isMailError(err) && err.diagnostic === LOOK_ALIKE_RECIPIENT;

function bareAddress(entry: string): string {
  const angled = /<([^<>]*)>\s*$/.exec(entry);
  return (angled ? angled[1] : entry).trim().toLowerCase();
}

/// The typed recipients that have no key the core would encrypt to, in the order typed.
export function keylessRecipients(fields: string[], keys: { address: string; trust: string; source?: string }[]): string[] {
  const usable = new Set(
    keys.filter((k) => USABLE_TRUST.has(k.trust) && k.source !== "wkd").map((k) => k.address.trim().toLowerCase()),
  );
  const out: string[] = [];
  for (const field of fields)
    for (const entry of addressSet(field)) {
      const address = bareAddress(entry);
      if (address && !usable.has(address) && !out.includes(address)) out.push(address);
    }
  return out;
}

type SendAction = { kind: "now" } | { kind: "later"; at: number | null };
type Question =
  | { kind: "keys"; missing: string[]; action: SendAction }
  | { kind: "lookalike"; text: string; action: SendAction; protection: Encryption }
  | { kind: "close" };

// A question inside the compose window: focus on its first answer, Escape gives the last one. An
// answer that leaves the window open gives the focus back to the field the user left (or, without
// one, to what had it before).
function ComposeQuestion(props: { label: string; text: string; answers: [string, () => void][]; returnTo: () => HTMLElement | null }) {
  const box = useRef<HTMLElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>("button")?.focus();
    return () => {
      const now = document.activeElement;
      if (now && now !== document.body && !box.current?.contains(now)) return;
      const back = [props.returnTo(), before].find((el) => el && document.contains(el) && !box.current?.contains(el));
      back?.focus();
    };
  }, []);
  const last = props.answers[props.answers.length - 1];
  return (
    <section ref={box} role="alertdialog" aria-label={props.label} class="box box-warn compose-question"
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        last[1]();
      }}>
      <p class="medium">{props.label}</p>
      <p class="small">{props.text}</p>
      <div class="row">
        {props.answers.map(([name, act]) => <button key={name} type="button" class="btn" onClick={act}>{name}</button>)}
      </div>
    </section>
  );
}

export interface ComposeWindowProps {
  accountId: string;
  initialTo?: string;
  initialCc?: string;
  initialBcc?: string;
  initialSubject?: string;
  initialBody?: string;
  initialBodyHtml?: string | null;
  title?: string;
  protectionNotice?: string | null;
  attachmentNotice?: string | null;
  draftIdentity?: DraftIdentity | null;
  existingAttachments?: AttachmentPayload[];
  failedAttachments?: Pick<FailedAttachment, "index" | "filename" | "error">[];
  hasUnsupportedContent?: boolean;
  unsupportedContentReason?: string | null;
  accountAddress: string;
  initialFrom?: string | null;
  initialEncryption?: Encryption;
  initialAttachmentPaths?: string[];
  onSent?: () => void;
  onQueued?: (queued: QueuedSend) => void;
  onClose: () => void;
}

// The one place a message is written: send now, hand to the outbox, save as a draft, or close.
export function ComposeWindow(props: ComposeWindowProps) {
  const initialBody = props.initialBody ?? "";
  const initialHtml = props.initialBodyHtml ?? null;
  const title = props.title ?? "New message";
  const [to, setTo] = useState(props.initialTo ?? "");
  const [cc, setCc] = useState(props.initialCc ?? "");
  const [bcc, setBcc] = useState(props.initialBcc ?? "");
  const [showBcc, setShowBcc] = useState((props.initialBcc ?? "") !== "");
  const [subject, setSubject] = useState(props.initialSubject ?? "");
  const [body, setBody] = useState(initialBody);
  const [encryption, setEncryption] = useState<Encryption>(props.initialEncryption ?? "when_possible");
  const [paths, setPaths] = useState<string[]>(props.initialAttachmentPaths ?? []);
  const [alias, setAlias] = useState<string | null>(props.initialFrom ?? null);
  const [aliases, setAliases] = useState<Alias[]>([]);
  const [undoDelay, setUndoDelay] = useState(0);
  const [existing, setExisting] = useState<AttachmentPayload[]>(props.existingAttachments ?? []);
  const [failed, setFailed] = useState(props.failedAttachments ?? []);
  const [removedFailed, setRemovedFailed] = useState(false);
  const [draft, setDraft] = useState<DraftIdentity | null>(props.draftIdentity ?? null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<SendReport | null>(null);
  const [draftSaved, setDraftSaved] = useState(false);
  const [cleanupPending, setCleanupPending] = useState(false);
  const [question, setQuestion] = useState<Question | null>(null);
  const confirmedRecipients = useRef<string | null>(null);
  const panel = useRef<HTMLFormElement>(null);
  // What the fields held when the window opened or was last saved or sent: closing asks only
  // when something was typed since.
  const written = () => JSON.stringify([to, cc, bcc, subject, body, paths]);
  const [settled, setSettled] = useState(() =>
    JSON.stringify([props.initialTo ?? "", props.initialCc ?? "", props.initialBcc ?? "", props.initialSubject ?? "",
      props.initialBody ?? "", props.initialAttachmentPaths ?? []]));
  const bccField = useRef<HTMLInputElement | null>(null);

  // The screen behind is inert while the window is open; the send toasts stay usable above it.
  useEffect(() => {
    const backdrop = panel.current?.parentElement;
    const made: HTMLElement[] = [];
    for (const sibling of Array.from(backdrop?.parentElement?.children ?? [])) {
      if (sibling !== backdrop && sibling instanceof HTMLElement && !sibling.inert && !sibling.classList.contains("toasts")) {
        sibling.inert = true;
        made.push(sibling);
      }
    }
    return () => {
      for (const e of made) e.inert = false;
    };
  }, []);
  // Declared after the inert marking, so that on closing the screen is live again before focus returns.
  const dirty = written() !== settled;
  const requestClose = () => {
    if (dirty && !busy) setQuestion({ kind: "close" });
    else if (!busy) props.onClose();
  };
  // Escape reads the window as it is now, not as it was when the key handler was attached.
  const closeNow = useRef(requestClose);
  closeNow.current = requestClose;
  // A message that already has its recipients (a reply, a draft) starts in the text, before any quote.
  const startsInText = (props.initialTo ?? "").trim() !== "";
  useFocusTrap(panel, useCallback(() => closeNow.current(), []),
    startsInText ? 'textarea[aria-label="Message"]' : 'input[aria-label="To (comma-separated)"]');
  useEffect(() => {
    const el = document.activeElement;
    if (startsInText && el instanceof HTMLTextAreaElement) {
      el.setSelectionRange(0, 0);
      el.scrollTop = 0;
    }
  }, []);
  // The field the user was last in; a question over the window gives the focus back to it.
  const lastField = useRef<HTMLElement | null>(null);

  useEffect(() => {
    let cancelled = false;
    commandApi
      .identitiesList(props.accountId)
      .then((list) => !cancelled && setAliases(Array.isArray(list) ? (list as Alias[]) : []))
      .catch(() => !cancelled && setAliases([]));
    commandApi
      .settingsGet()
      .then((s) => !cancelled && setUndoDelay(Number((s as { undo_send_secs?: number } | null)?.undo_send_secs ?? 0) || 0))
      .catch(() => !cancelled && setUndoDelay(0));
    return () => {
      cancelled = true;
    };
  }, [props.accountId]);

  const blocked = Boolean(props.hasUnsupportedContent) || failed.length > 0 || removedFailed;
  const blockText =
    failed.length > 0
      ? failedAttachmentsReason(failed.map((f) => f.filename))
      : removedFailed
        ? REMOVED_FAILED_TEXT
        : props.unsupportedContentReason || UNSUPPORTED_TEXT;
  const bodyHtml = body === initialBody ? initialHtml : null;

  function composeInput(protection: Encryption = encryption) {
    return {
      account_id: props.accountId,
      to,
      cc,
      bcc,
      subject,
      body_text: body,
      body_html: bodyHtml,
      encryption: protection,
      attachment_paths: paths,
      existing_attachments: existing,
      previous_draft: draft,
      has_unsupported_content: blocked,
      unsupported_content_reason: blocked ? blockText : null,
      from_address: alias,
      look_alikes_confirmed: confirmedRecipients.current === JSON.stringify([to, cc, bcc]),
    };
  }

  function snapshot(): ComposeSnapshot {
    return { to, cc, bcc, subject, body, bodyHtml, encryption, attachmentPaths: paths, existingAttachments: existing, draftIdentity: draft, fromAddress: alias, title };
  }

  // A send the core left to the user: name the recipients without a key and offer the protection
  // menu's other choices for them.
  async function askAboutKeys(err: unknown, action: SendAction) {
    let keys: { address: string; trust: string; source?: string }[] = [];
    try {
      keys = ((await commandApi.pgpPeerKeys(props.accountId)) ?? []) as typeof keys;
    } catch {
      keys = [];
    }
    const missing = keylessRecipients([to, cc, bcc], keys);
    if (missing.length === 0) setError(keys.some((k) => k.trust === "KeyChanged") ? KEY_CHANGED_TEXT : errorText(err));
    else setQuestion({ kind: "keys", missing, action });
  }

  function sendWith(action: SendAction, protection: Encryption) {
    setQuestion(null);
    setEncryption(protection);
    if (action.kind === "later") void sendLater(action.at, protection);
    else void sendNow(protection);
  }

  // The recipients the user chose to send to although one looks like an address they know.
  function confirmLookAlikes(action: SendAction, protection: Encryption) {
    confirmedRecipients.current = JSON.stringify([to, cc, bcc]);
    sendWith(action, protection);
  }

  async function sendLater(at: number | null, protection: Encryption = encryption) {
    if (blocked) {
      setError(blockText);
      return;
    }
    setBusy(true);
    setError(null);
    setReport(null);
    try {
      const r = (await commandApi.messageSendLater(composeInput(protection), at)) as { outboxId: string; sendAt: number };
      props.onQueued?.({ outboxId: r.outboxId, sendAt: r.sendAt, scheduled: at !== null, snapshot: { ...snapshot(), encryption: protection } });
      props.onClose();
    } catch (err) {
      setBusy(false);
      if (isLookAlikeRecipient(err)) setQuestion({ kind: "lookalike", text: errorText(err), action: { kind: "later", at }, protection });
      else if (protection === "when_possible" && isUnresolvedSend(err)) await askAboutKeys(err, { kind: "later", at });
      else setError(errorText(err));
    }
  }

  async function deleteDraft(identity: DraftIdentity) {
    await commandApi.messageDelete(props.accountId, identity.mailbox, identity.uid, identity.uid_validity);
    setDraft(null);
    setCleanupPending(false);
    props.onSent?.();
  }

  async function send(e: Event) {
    e.preventDefault();
    if (busy) return;
    if (blocked) {
      setError(blockText);
      return;
    }
    if (undoDelay > 0 && props.onQueued) {
      await sendLater(null);
      return;
    }
    await sendNow(encryption);
  }

  async function sendNow(protection: Encryption) {
    setBusy(true);
    setError(null);
    setReport(null);
    setDraftSaved(false);
    setCleanupPending(false);
    try {
      markMoment("lp:send:call");
      const r = (await commandApi.messageSend(composeInput(protection))) as SendReport;
      markMoment("lp:send:answer");
      setReport(r);
      if (fullySent(r)) {
        setBody("");
        setPaths([]);
        setExisting([]);
        setSettled(JSON.stringify([to, cc, bcc, subject, "", []]));
        const cleanupFailed = (r.warnings ?? []).some((w) => w.startsWith(CLEANUP_FAILED_PREFIX));
        if (draft && draft.uid > 0 && cleanupFailed) {
          try {
            await deleteDraft(draft);
          } catch (err) {
            console.error("Failed to clean up draft after send", err);
            setCleanupPending(true);
          }
        } else {
          setDraft(null);
          props.onSent?.();
        }
      }
    } catch (err) {
      if (isLookAlikeRecipient(err)) setQuestion({ kind: "lookalike", text: errorText(err), action: { kind: "now" }, protection });
      else if (protection === "when_possible" && isUnresolvedSend(err)) {
        setBusy(false);
        await askAboutKeys(err, { kind: "now" });
      } else setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function saveDraft(): Promise<boolean> {
    if (blocked) {
      setError(blockText);
      return false;
    }
    setBusy(true);
    setError(null);
    setReport(null);
    setDraftSaved(false);
    try {
      const r = (await commandApi.messageSaveDraft(composeInput())) as Partial<DraftIdentity> | null;
      if (r && r.uid) setDraft({ mailbox: r.mailbox ?? "", uid_validity: r.uid_validity ?? 0, uid: r.uid });
      setDraftSaved(true);
      setSettled(written());
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    } finally {
      setBusy(false);
    }
  }

  async function retryCleanup() {
    if (!draft) return;
    setBusy(true);
    try {
      await deleteDraft(draft);
    } catch (err) {
      setError(`Draft cleanup failed: ${errorText(err)}`);
    } finally {
      setBusy(false);
    }
  }

  async function attachFiles() {
    try {
      const picked = await openFileDialog({ multiple: true, directory: false });
      const added = picked === null || picked === undefined ? [] : Array.isArray(picked) ? picked : [picked];
      setPaths((list) => {
        const next = [...list];
        for (const p of added) if (!next.includes(p)) next.push(p);
        return next;
      });
    } catch (err) {
      setError(errorText(err));
    }
  }

  async function retryFailed(f: Pick<FailedAttachment, "index" | "filename" | "error">) {
    if (!draft) return;
    setBusy(true);
    try {
      const payload = (await commandApi.attachmentGet(props.accountId, draft.mailbox, draft.uid_validity, draft.uid, f.index)) as AttachmentPayload;
      setExisting((list) => [...list, payload]);
      setFailed((list) => list.filter((x) => x !== f));
    } catch (err) {
      setError(`Failed to load ${f.filename}: ${errorText(err)}`);
    } finally {
      setBusy(false);
    }
  }

  const anyAttachments = failed.length + existing.length + paths.length > 0;
  const sendTitle = blocked ? blockText : undoDelay > 0 ? `Sends after ${undoDelay} seconds; you can undo until then.` : undefined;

  return (
    <div class="compose-backdrop">
      <form ref={panel} class="compose-window" role="dialog" aria-modal="true" aria-labelledby="compose-title" onSubmit={send}
        onFocusIn={(e) => {
          const t = e.target as HTMLElement;
          if (["INPUT", "TEXTAREA", "SELECT"].includes(t.tagName)) lastField.current = t;
        }}>
        <header class="compose-head">
          <h2 id="compose-title" class="heading">{title}</h2>
          <button type="button" class="btn" onClick={requestClose}>Close</button>
        </header>
        {busy && <div role="progressbar" aria-label="Working on the message" class="progress" />}
        <div class="compose-body">
          {props.protectionNotice && (
            <section class="box box-warn" aria-label="Protection is not carried over">
              <p class="medium">Protection is not carried over</p>
              <p class="small">{props.protectionNotice}</p>
            </section>
          )}
          {props.attachmentNotice && <p class="box box-neutral small">{props.attachmentNotice}</p>}
          {blocked && (
            <section class="box box-bad compose-blocked" role="alert" aria-label="Saving and Sending Blocked (Incomplete Content)">
              <p class="medium">Saving and Sending Blocked (Incomplete Content)</p>
              <p class="small">{blockText}</p>
            </section>
          )}
          {aliases.length > 0 && (
            <>
              <select class="field" aria-label="From" value={alias ?? ""}
                onChange={(e) => setAlias((e.target as HTMLSelectElement).value || null)}>
                <option value="">{`From ${props.accountAddress}`}</option>
                {aliases.map((a) => (
                  <option key={a.address} value={a.address}>{`From ${a.displayName ? `${a.displayName} <${a.address}>` : a.address}`}</option>
                ))}
              </select>
              {alias && <p class="small muted">Sent as this alias. Encrypted or signed mail still uses your account’s own key.</p>}
            </>
          )}
          <RecipientInput placeholder="To (comma-separated)" value={to} onChange={setTo} required />
          <div class="row">
            <div class="grow-field"><RecipientInput placeholder="Cc" value={cc} onChange={setCc} /></div>
            {!showBcc && (
              <button type="button" class="btn" onClick={() => {
                setShowBcc(true);
                setTimeout(() => bccField.current?.focus(), 0);
              }}>Bcc</button>
            )}
          </div>
          {showBcc && <RecipientInput placeholder="Bcc" value={bcc} onChange={setBcc} inputRef={(el) => (bccField.current = el)} />}
          <input class="field" type="text" placeholder="Subject" aria-label="Subject" value={subject}
            onInput={(e) => setSubject((e.target as HTMLInputElement).value)} />
          <select class="field" aria-label="Protection" value={encryption}
            onChange={(e) => setEncryption((e.target as HTMLSelectElement).value as Encryption)}>
            {PROTECTION_CHOICES.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
          </select>
          <textarea class="field compose-text" placeholder="Write your message…" aria-label="Message" value={body}
            onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)} />
          <div class="row">
            <button type="button" class="btn" disabled={busy} onClick={attachFiles}>Attach files</button>
          </div>
          {anyAttachments && (
            <ul class="stack-tight compose-attachments" aria-label="Attachments">
              {failed.map((f) => (
                <li key={`failed-${f.index}`} class="chip chip-bad">
                  <span title={`${f.filename} (${f.error})`}>{`⚠ ${f.filename} (load failed)`}</span>
                  <button type="button" class="btn btn-small" disabled={busy || !draft} onClick={() => retryFailed(f)}>Retry</button>
                  <button type="button" class="icon-btn" disabled={busy} aria-label={`Remove failed ${f.filename}`} title={`Remove failed ${f.filename}`}
                    onClick={() => {
                      setFailed((list) => list.filter((x) => x !== f));
                      setRemovedFailed(true);
                    }}>×</button>
                </li>
              ))}
              {existing.map((a, i) => (
                <li key={`existing-${i}`} class="chip">
                  <span>{a.filename}</span>
                  <span class="small muted">{`(${Math.round((a.bytes?.length ?? 0) / 1024)} KB)`}</span>
                  <button type="button" class="icon-btn" disabled={busy} aria-label={`Remove ${a.filename}`} title={`Remove ${a.filename}`}
                    onClick={() => setExisting((list) => list.filter((_, j) => j !== i))}>×</button>
                </li>
              ))}
              {paths.map((p) => (
                <li key={`path-${p}`} class="chip">
                  <span title={p}>{pathName(p)}</span>
                  <button type="button" class="icon-btn" disabled={busy} aria-label={`Remove ${pathName(p)}`} title={`Remove ${pathName(p)}`}
                    onClick={() => setPaths((list) => list.filter((x) => x !== p))}>×</button>
                </li>
              ))}
            </ul>
          )}
          {error && <p role="alert" class="box box-bad compose-error">{error}</p>}
          {question?.kind === "keys" && (
            <ComposeQuestion label="Some recipients have no encryption key" returnTo={() => lastField.current}
              text={`The message cannot be encrypted to ${question.missing.join(", ")}. Choose how to send it to everyone on it.`}
              answers={[
                ["Send signed only", () => sendWith(question.action, "sign_only")],
                ["Send without encryption", () => sendWith(question.action, "clear")],
                ["Cancel", () => setQuestion(null)],
              ]} />
          )}
          {question?.kind === "lookalike" && (
            <ComposeQuestion label="A recipient looks like an address you know" returnTo={() => lastField.current} text={question.text}
              answers={[
                ["Send anyway", () => confirmLookAlikes(question.action, question.protection)],
                ["Cancel", () => setQuestion(null)],
              ]} />
          )}
          {question?.kind === "close" && (
            <ComposeQuestion label="Keep what you wrote?" returnTo={() => lastField.current} text="This message has not been sent or saved."
              answers={[
                ["Save draft", () => {
                  setQuestion(null);
                  void saveDraft().then((saved) => saved && props.onClose());
                }],
                ["Discard", () => props.onClose()],
                ["Keep writing", () => setQuestion(null)],
              ]} />
          )}
          {draftSaved && <p role="status" class="box box-good">Draft saved to the provider. Drafts are not PGP-encrypted until you send them.</p>}
          {cleanupPending && (
            <div role="status" class="box box-warn row spread">
              <span>Message sent successfully, but draft cleanup on server is pending.</span>
              <button type="button" class="btn btn-small" disabled={busy} onClick={retryCleanup}>Retry Cleanup</button>
            </div>
          )}
          {report && (
            <section role="status" aria-label="Send report" class={`box ${fullySent(report) ? "box-good" : "box-warn"} send-report`}>
              {reportLines(report).map((line, i) => <p key={`l${i}`} class="small">{line}</p>)}
              {(report.warnings ?? []).map((w, i) => <p key={`w${i}`} class="small">{w}</p>)}
            </section>
          )}
        </div>
        <footer class="compose-foot">
          <button type="button" class="btn compose-save" disabled={busy || blocked} onClick={() => void saveDraft()}
            title={blocked ? blockText : "Drafts are stored by your mail provider without PGP encryption."}>
            {busy ? "Working…" : "Save draft"}
          </button>
          {report && <button type="button" class="btn" onClick={() => props.onClose()}>Done</button>}
          {props.onQueued && (
            <SchedulePicker kind="send" label="Send later" align="right" direction="up" disabled={busy || blocked} onPick={(at) => void sendLater(at)} />
          )}
          <button type="submit" class="btn btn-primary" disabled={busy || blocked} title={sendTitle}>
            {busy ? "Sending…" : "Send"}
          </button>
        </footer>
      </form>
    </div>
  );
}

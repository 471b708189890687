// Turning an open message into the starting fields of a reply, forward or draft edit.

export type ComposeIntent = "reply" | "reply_all" | "forward" | "edit_draft";
export type Encryption = "when_possible" | "required" | "sign_only" | "clear";

export interface AttachmentPayload {
  filename: string;
  mime_type: string;
  bytes: number[];
  inline: boolean;
  content_id: string | null;
}

export interface DraftIdentity {
  mailbox: string;
  uid_validity: number;
  uid: number;
}

export interface FailedAttachment {
  index: number;
  filename: string;
  mime_type: string;
  size_bytes: number;
  error: string;
}

export interface ComposeSeed {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  bodyHtml: string | null;
  title: string;
  protectionNotice: string | null;
  attachmentNotice: string | null;
  draftIdentity?: DraftIdentity;
  existingAttachments: AttachmentPayload[];
  failedAttachments: FailedAttachment[];
  hasUnsupportedContent: boolean;
  unsupportedContentReason: string | null;
  encryption?: Encryption;
  attachmentPaths?: string[];
  fromAddress?: string | null;
}

// The fields of an opened message that the preparation reads.
export interface SourceMessage {
  uid: number;
  uid_validity?: number | null;
  subject?: string | null;
  from?: string | null;
  to?: string[];
  cc?: string[];
  bcc?: string[];
  date_unix?: number | null;
  text?: string | null;
  sanitized_html?: string | null;
  attachments?: { filename?: string; mime_type?: string; size_bytes?: number }[];
  encryption?: { body_encrypted?: boolean; signature?: string } | null;
  has_unsupported_content?: boolean;
  unsupported_content_reason?: string | null;
}

export function bareAddress(text: string): string {
  const open = text.lastIndexOf("<");
  if (open >= 0) {
    const close = text.indexOf(">", open);
    if (close > open) return text.slice(open + 1, close).trim();
  }
  return text.trim();
}

function prefixed(subject: string | null | undefined, marker: string, prefix: string): string {
  const s = (subject ?? "").trim();
  return s.toLowerCase().startsWith(marker) ? s : `${prefix}${s}`;
}

export const replySubject = (subject: string | null | undefined) => prefixed(subject, "re:", "Re: ");
export const forwardSubject = (subject: string | null | undefined) => prefixed(subject, "fwd:", "Fwd: ");

const key = (address: string) => bareAddress(address).toLowerCase();

export function replyAllRecipients(m: SourceMessage, ownAddress: string | null): { to: string; cc: string } {
  const own = ownAddress ? key(ownAddress) : null;
  const to: string[] = [];
  if (m.from && key(m.from) !== own) to.push(m.from);
  const seen = new Set(to.map(key));
  const cc: string[] = [];
  for (const address of [...(m.to ?? []), ...(m.cc ?? [])]) {
    const k = key(address);
    if (k === own || seen.has(k)) continue;
    seen.add(k);
    cc.push(address);
  }
  return { to: to.join(", "), cc: cc.join(", ") };
}

export function forwardBody(m: SourceMessage): string {
  const lines = ["", "", "---------- Forwarded message ----------", `From: ${m.from || "(unknown sender)"}`];
  if (m.date_unix !== null && m.date_unix !== undefined) lines.push(`Date: ${new Date(m.date_unix * 1000).toLocaleString()}`);
  lines.push(`Subject: ${m.subject || "(no subject)"}`);
  if (m.to && m.to.length > 0) lines.push(`To: ${m.to.join(", ")}`);
  const text = m.text ?? "";
  lines.push("", text.trim() ? text : "(this message had no plain-text body)");
  return lines.join("\n");
}

function protection(m: SourceMessage) {
  const encrypted = Boolean(m.encryption?.body_encrypted);
  const sig = m.encryption?.signature;
  return { encrypted, signed: sig === "Valid" || sig === "ValidUnverifiedKey" };
}

export function forwardProtectionNotice(m: SourceMessage): string | null {
  const { encrypted, signed } = protection(m);
  if (encrypted && signed)
    return "This message reached you encrypted and signed. Forwarding it does NOT pass either on: LumenPost builds a new message from the decrypted text, protected only by the choice you make below, and the original sender\u2019s signature cannot travel with it.";
  if (encrypted)
    return "This message reached you encrypted. Forwarding it does NOT pass that on: LumenPost builds a new message from the decrypted text, and it is protected only by the choice you make below. Pick an encrypted option, or these contents leave in the clear.";
  if (signed)
    return "The original sender\u2019s signature cannot be forwarded. The recipient will have no proof of who wrote the quoted text.";
  return null;
}

export function forwardAttachmentNotice(m: SourceMessage): string | null {
  const n = m.attachments?.length ?? 0;
  if (n === 0 || !protection(m).encrypted) return null;
  return `The ${n} attachment(s) on this message are inside its encryption and cannot be forwarded. Only the text below will be sent.`;
}

export type SeedFields = Pick<ComposeSeed, "to" | "cc" | "bcc" | "subject" | "body" | "bodyHtml" | "protectionNotice" | "attachmentNotice">;

export function composeSeed(intent: string, m: SourceMessage, ownAddress: string | null): SeedFields {
  const seed: SeedFields = { to: "", cc: "", bcc: "", subject: "", body: "", bodyHtml: null, protectionNotice: null, attachmentNotice: null };
  switch (intent) {
    case "reply":
      return { ...seed, to: m.from ?? "", subject: replySubject(m.subject) };
    case "reply_all":
      return { ...seed, ...replyAllRecipients(m, ownAddress), subject: replySubject(m.subject) };
    case "forward":
      return {
        ...seed,
        subject: forwardSubject(m.subject),
        body: forwardBody(m),
        protectionNotice: forwardProtectionNotice(m),
        attachmentNotice: forwardAttachmentNotice(m),
      };
    case "edit_draft":
      return {
        ...seed,
        to: (m.to ?? []).join(", "),
        cc: (m.cc ?? []).join(", "),
        bcc: (m.bcc ?? []).join(", "),
        subject: m.subject ?? "",
        body: m.text ?? "",
        bodyHtml: m.sanitized_html ?? null,
      };
    default:
      return seed;
  }
}

export function composeTitle(intent: string): string {
  if (intent === "forward") return "Forward";
  if (intent === "reply_all") return "Reply to all";
  if (intent === "edit_draft") return "Edit Draft";
  return "Reply";
}

export function failedAttachmentsReason(names: string[]): string {
  return `Failed to load draft attachment(s): ${names.join(", ")}. Saving and sending are blocked to prevent data loss.`;
}

// Error value of a failed fetch as text: its message, else the value itself, else a fixed text.
export function fetchErrorText(err: unknown): string {
  if (typeof err === "object" && err !== null && "message" in err) {
    const message = (err as { message: unknown }).message;
    if (typeof message === "string" && message) return message;
  }
  if (typeof err === "string" && err) return err;
  if (err !== null && err !== undefined && typeof err !== "object") return String(err);
  return "Failed to download attachment";
}

export interface PrepareDeps {
  accountId: string | null;
  ownAddress: string | null;
  folder: string;
  attachmentGet: (accountId: string, mailbox: string, expectedUidValidity: number | null, uid: number, index: number) => Promise<unknown>;
}

export async function prepareComposeSeed(intent: string, m: SourceMessage, deps: PrepareDeps): Promise<ComposeSeed> {
  const fields = composeSeed(intent, m, deps.ownAddress);
  const existingAttachments: AttachmentPayload[] = [];
  const failedAttachments: FailedAttachment[] = [];
  const hasUnsupportedContent = Boolean(m.has_unsupported_content);
  let unsupportedContentReason = m.unsupported_content_reason ?? null;
  const attachments = m.attachments ?? [];
  if (intent === "edit_draft" && attachments.length > 0 && deps.accountId) {
    for (let index = 0; index < attachments.length; index++) {
      try {
        const payload = await deps.attachmentGet(deps.accountId, deps.folder, m.uid_validity || 0, m.uid, index);
        existingAttachments.push(payload as AttachmentPayload);
      } catch (err) {
        console.error("Failed to fetch draft attachment", index, err);
        const a = attachments[index];
        failedAttachments.push({
          index,
          filename: a.filename || `attachment #${index + 1}`,
          mime_type: a.mime_type || "application/octet-stream",
          size_bytes: a.size_bytes || 0,
          error: fetchErrorText(err),
        });
      }
    }
  }
  if (failedAttachments.length > 0 && !hasUnsupportedContent)
    unsupportedContentReason = failedAttachmentsReason(failedAttachments.map((f) => f.filename));
  const seed: ComposeSeed = {
    ...fields,
    title: composeTitle(intent),
    existingAttachments,
    failedAttachments,
    hasUnsupportedContent,
    unsupportedContentReason,
  };
  if (intent === "edit_draft" && m.uid_validity)
    seed.draftIdentity = { mailbox: deps.folder, uid_validity: m.uid_validity, uid: m.uid };
  return seed;
}

export function newMessageSeed(): ComposeSeed {
  return {
    to: "", cc: "", bcc: "", subject: "", body: "", bodyHtml: null, title: "New message",
    protectionNotice: null, attachmentNotice: null, existingAttachments: [], failedAttachments: [],
    hasUnsupportedContent: false, unsupportedContentReason: null,
  };
}

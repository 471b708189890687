// The warning shown when an account's IMAP host no longer matches its provider's current preset.

export interface AccountLike {
  email_address: string;
  imap_host: string;
}
export interface PresetLike {
  has_mailbox?: boolean;
  imap_host?: string | null;
}

// Host names compare ASCII case-blind, with one trailing dot ignored, as the core compares them.
function sameHost(a: string, b: string): boolean {
  const norm = (h: string) => h.replace(/\.$/, "").replace(/[A-Z]/g, (c) => c.toLowerCase());
  return norm(a) === norm(b);
}

export function serverMismatchWarning(account: AccountLike, preset: PresetLike | null | undefined): string | null {
  if (!preset || preset.has_mailbox === false) return null;
  const host = preset.imap_host;
  if (host === null || host === undefined || host === "") return null;
  if (sameHost(host, account.imap_host)) return null;
  return `${account.email_address} is still set to ${account.imap_host}, but this domain's mail now lives at ${host}. Remove the account and add it again with the current server settings.`;
}

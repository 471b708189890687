// Folder labels, list dates and the folder loader whose generation drops superseded answers.
import { errorText } from "./api";

export interface Folder {
  name: string;
  special_use: string;
  delimiter: string | null;
}

export interface MessageSummary {
  uid: number;
  uid_validity: number;
  subject: string;
  from: string;
  date_unix: number | null;
  seen: boolean;
  flagged: boolean;
  answered: boolean;
  has_attachments: boolean;
  unreadable: boolean;
  [key: string]: unknown;
}

export const PAGE_SIZE = 50;
export const NO_FOLDERS_TEXT = "The mail server returned no folders. Try Refresh or Retry folders.";

const LABELS: Record<string, string> = {
  Inbox: "Inbox",
  Sent: "Sent",
  Drafts: "Drafts",
  Archive: "Archive",
  Junk: "Spam",
  Trash: "Trash",
};

// Inbox first, then the other special-use folders in this order, then every other folder by name.
const SPECIAL_ORDER = ["Inbox", "Sent", "Drafts", "Archive", "Junk", "Trash", "AllMail"];
const byName = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

function specialRank(specialUse: string | null | undefined): number {
  const i = SPECIAL_ORDER.indexOf(specialUse ?? "");
  return i < 0 ? SPECIAL_ORDER.length : i;
}

// The order every folder menu shows; the server's own order varies from one listing to the next.
export function sortFolders<T extends { name: string; special_use?: string | null }>(folders: readonly T[]): T[] {
  return [...folders].sort((a, b) => {
    const rank = specialRank(a.special_use) - specialRank(b.special_use);
    if (rank !== 0) return rank;
    const named = byName.compare(a.name, b.name);
    return named !== 0 ? named : a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
  });
}

export function folderLabel(specialUse: string | null | undefined, name: string): string {
  return (specialUse && LABELS[specialUse]) || name;
}

// Built once: a formatter costs far more to make than to use, and the list formats a date per row.
let listFormats: { time: Intl.DateTimeFormat; day: Intl.DateTimeFormat; year: Intl.DateTimeFormat } | null = null;

export function formatListDate(unix: number | null | undefined, now: Date = new Date()): string {
  if (unix === null || unix === undefined) return "";
  listFormats ??= {
    time: new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }),
    day: new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" }),
    year: new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric" }),
  };
  const d = new Date(unix * 1000);
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  // Another year than the current one is always named.
  const formats = listFormats;
  const format = sameDay ? formats.time : d.getFullYear() === now.getFullYear() ? formats.day : formats.year;
  return format.format(d);
}

export function archiveFolder(folders: Folder[]): Folder | null {
  return folders.find((f) => f.special_use === "Archive" || f.name.toLowerCase() === "archive") ?? null;
}

// The folder that stays current after a reload: the same name, else the inbox, else the first.
export function keptFolder(folders: Folder[], current: string): string {
  if (folders.some((f) => f.name === current)) return current;
  return (folders.find((f) => f.special_use === "Inbox") ?? folders[0]).name;
}

export interface FolderCallbacks {
  loading(on: boolean): void;
  error(text: string | null): void;
  loaded(folders: Folder[]): void;
}

export function createFolderLoader() {
  let generation = 0;
  return {
    async load(fetch: () => Promise<Folder[]>, cb: FolderCallbacks): Promise<void> {
      const mine = ++generation;
      cb.loading(true);
      cb.error(null);
      try {
        const folders = await fetch();
        if (mine !== generation) return;
        if (!Array.isArray(folders) || folders.length === 0) throw new Error(NO_FOLDERS_TEXT);
        cb.loaded(sortFolders(folders));
      } catch (err) {
        if (mine === generation) cb.error(errorText(err));
      } finally {
        if (mine === generation) cb.loading(false);
      }
    },
    cancel(): void {
      generation++;
    },
  };
}

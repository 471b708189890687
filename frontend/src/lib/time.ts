// Points in time as whole Unix seconds; calendar arithmetic in the user's local time zone.

export type ScheduleKind = "snooze" | "send";

export interface ScheduleChoice {
  label: string;
  at: number;
}

export function unixSeconds(date: Date): number {
  return Math.floor(date.getTime() / 1000);
}

// Built from calendar fields, so a change to or from summer time keeps the wall-clock hour.
export function dayAt(date: Date, days: number, hour: number): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days, hour, 0, 0, 0);
}

export function scheduleChoices(now: Date, kind: ScheduleKind): ScheduleChoice[] {
  const out: ScheduleChoice[] = [];
  const nowSecs = unixSeconds(now);
  if (kind === "snooze") out.push({ label: "In 3 hours", at: nowSecs + 10800 });
  const evening = unixSeconds(dayAt(now, 0, 18));
  if (evening - nowSecs > 1800) out.push({ label: "This evening (18:00)", at: evening });
  out.push({ label: "Tomorrow morning (08:00)", at: unixSeconds(dayAt(now, 1, 8)) });
  const toMonday = (8 - now.getDay()) % 7 || 7;
  out.push({ label: "Monday morning (08:00)", at: unixSeconds(dayAt(now, toMonday, 8)) });
  if (kind === "snooze") out.push({ label: "In a week", at: unixSeconds(dayAt(now, 7, 8)) });
  return out;
}

const two = (n: number) => String(n).padStart(2, "0");

export function toLocalInputValue(secs: number): string {
  const d = new Date(secs * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

const LOCAL_INPUT = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?$/;

// Only the complete local form a date-and-time field gives is read; a partial or
// out-of-range text is not a time.
export function fromLocalInputValue(text: string): number | null {
  const m = LOCAL_INPUT.exec(text.trim());
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1).map((p) => (p === undefined ? 0 : Number(p)));
  const d = new Date(year, month - 1, day, hour, minute, second, 0);
  if (Number.isNaN(d.getTime()) || d.getMonth() !== month - 1 || d.getDate() !== day || hour > 23 || minute > 59 || second > 59)
    return null;
  return unixSeconds(d);
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function formatScheduleTime(secs: number, now: Date = new Date()): string {
  const d = new Date(secs * 1000);
  const time = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  if (sameDay(d, now)) return `Today ${time}`;
  if (sameDay(d, dayAt(now, 1, 0))) return `Tomorrow ${time}`;
  const date = d.toLocaleDateString([], { weekday: "short", day: "numeric", month: "short" });
  return `${date} ${time}`;
}

// Keyboard outside text fields: "/" search, j/k or arrows move in the list, Enter opens, c/r/a/f
// compose, s and Delete act through the reader's own buttons, ? lists the keys.
import { useEffect, useRef } from "preact/hooks";
import type { MessageSummary } from "../lib/folders";

export interface ShortcutTargets {
  messages: MessageSummary[];
  selectedUid: number | null;
  listShown: boolean;
  highlight(uid: number): void;
  open(m: MessageSummary): void;
  compose(key: "c" | "r" | "a" | "f"): void;
  shortcuts(): void;
}

export function useShortcuts(active: boolean, targets: ShortcutTargets) {
  const ref = useRef(targets);
  ref.current = targets;
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(t.tagName))) return;
      // Shortcuts belong to the main screen, not to a dialog over it.
      if (document.querySelector('[aria-modal="true"]')) return;
      const now = ref.current;
      if (e.key === "c" || e.key === "r" || e.key === "a" || e.key === "f") {
        e.preventDefault();
        now.compose(e.key);
        return;
      }
      if (e.key === "?") {
        e.preventDefault();
        now.shortcuts();
        return;
      }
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
      if (!now.listShown) return;
      const list = now.messages;
      if (e.key === "j" || e.key === "ArrowDown" || e.key === "k" || e.key === "ArrowUp") {
        if (list.length === 0) return;
        e.preventDefault();
        const down = e.key === "j" || e.key === "ArrowDown";
        const index = list.findIndex((m) => m.uid === now.selectedUid);
        const next = index < 0 ? 0 : Math.min(list.length - 1, Math.max(0, index + (down ? 1 : -1)));
        // A second key before the next render moves on from this row.
        now.selectedUid = list[next].uid;
        now.highlight(list[next].uid);
        return;
      }
      const index = list.findIndex((m) => m.uid === now.selectedUid);
      if (e.key === "Enter" && index >= 0 && !(t && t.tagName === "BUTTON")) {
        e.preventDefault();
        now.open(list[index]);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active]);
}

// A modal dialog over the screen: focus moves in on opening, Tab and Shift+Tab stay inside,
// Escape closes, and focus returns to where it was when the dialog closes.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE));
}

let nextTitleId = 0;

export function Modal(props: { title: string; onClose: () => void; children: ComponentChildren; class?: string; head?: ComponentChildren }) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useRef(`dialog-title-${++nextTitleId}`).current;
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const root = box.current;
    // Everything outside the dialog is inert while it is open: no focus, no pointer, not read out.
    const made: HTMLElement[] = [];
    for (let node: HTMLElement | null = root?.parentElement ?? null; node && node !== document.body; node = node.parentElement) {
      for (const sibling of Array.from(node.parentElement?.children ?? [])) {
        if (sibling !== node && sibling instanceof HTMLElement && !sibling.inert) {
          sibling.inert = true;
          made.push(sibling);
        }
      }
    }
    if (root) {
      const first = focusables(root).find((e) => !e.classList.contains("dialog-close")) ?? root;
      first.focus();
    }
    return () => {
      for (const e of made) e.inert = false;
      if (before && document.contains(before)) before.focus();
    };
  }, []);

  function onKeyDown(e: KeyboardEvent) {
    const root = box.current;
    if (!root) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose.current();
      return;
    }
    if (e.key === "Tab") {
      const list = focusables(root);
      if (list.length === 0) {
        e.preventDefault();
        root.focus();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const active = document.activeElement;
      if (e.shiftKey && (active === first || active === root)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && active === last) {
        e.preventDefault();
        first.focus();
      }
      return;
    }
    // The screen's single-key shortcuts do not reach through an open dialog.
    e.stopPropagation();
  }

  return (
    <div class="backdrop">
      <div ref={box} class={`dialog modal ${props.class ?? ""}`} role="dialog" aria-modal="true" aria-labelledby={titleId}
        tabIndex={-1} onKeyDown={onKeyDown}>
        <div class="row spread dialog-head">
          <h2 id={titleId} class="heading">{props.title}</h2>
          {props.head}
          <span class="grow" />
          <button type="button" class="btn dialog-close" title="Close" aria-label="Close" onClick={() => props.onClose()}>Close</button>
        </div>
        {props.children}
      </div>
    </div>
  );
}

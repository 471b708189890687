import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { formatScheduleTime, fromLocalInputValue, scheduleChoices, toLocalInputValue, unixSeconds, type ScheduleKind } from "../lib/time";

let pickerIds = 0;

// A small menu of preset times plus a date-and-time field; hands the picked Unix seconds on.
export function SchedulePicker(props: {
  kind: ScheduleKind;
  label: string;
  icon?: ComponentChildren;
  disabled?: boolean;
  align?: "left" | "right";
  direction?: "down" | "up";
  onPick: (at: number) => void;
  buttonClass?: string;
}) {
  const [open, setOpen] = useState(false);
  const [field, setField] = useState("");
  const [error, setError] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const id = useRef(`schedule-${++pickerIds}`).current;
  const choices = scheduleChoices(new Date(), props.kind);

  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);

  function toggle() {
    setField(toLocalInputValue(choices[0].at));
    setOpen((o) => !o);
  }

  function pick(at: number) {
    if (at <= unixSeconds(new Date())) {
      setError("Choose a time in the future.");
      return;
    }
    setError(null);
    setOpen(false);
    button.current?.focus();
    props.onPick(at);
  }

  function takeField() {
    const at = fromLocalInputValue(field);
    if (at === null) {
      setError("That is not a valid time.");
      return;
    }
    pick(at);
  }

  function onKeyDown(e: KeyboardEvent) {
    if (!open) return;
    const target = e.target as HTMLElement;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      button.current?.focus();
    } else if (e.key === "Enter" && target instanceof HTMLInputElement) {
      // Enter in the field picks its time; inside the compose form it must not send at once.
      e.preventDefault();
      e.stopPropagation();
      takeField();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const items = Array.from(root.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);
      if (items.length === 0) return;
      e.preventDefault();
      const at = items.indexOf(target);
      const next = at < 0 ? (e.key === "ArrowDown" ? 0 : items.length - 1) : Math.min(items.length - 1, Math.max(0, at + (e.key === "ArrowDown" ? 1 : -1)));
      items[next].focus();
    }
  }

  const align = props.align ?? "left";
  const direction = props.direction ?? "down";
  return (
    <div class="schedule-picker" ref={root} onKeyDown={onKeyDown}>
      <button ref={button} type="button" class={props.buttonClass ?? (props.icon ? "icon-btn" : "btn")} disabled={props.disabled}
        title={props.label} aria-label={props.label} aria-haspopup="menu" aria-expanded={open} aria-controls={open ? id : undefined}
        onClick={toggle}>
        {props.icon ?? props.label}
      </button>
      {open && (
        <div id={id} class={`schedule-panel schedule-${align} schedule-${direction}`} role="group" aria-label={props.label}>
          <p class="caption">{props.label}</p>
          <ul role="menu" aria-label={props.label}>
            {choices.map((c) => (
              <li key={c.label} role="none">
                <button type="button" role="menuitem" class="schedule-choice" onClick={() => pick(c.at)}>
                  <span>{c.label}</span>
                  <span class="small muted">{formatScheduleTime(c.at)}</span>
                </button>
              </li>
            ))}
          </ul>
          <hr class="schedule-separator" />
          <label class="stack-tight small">
            <span class="muted">Pick a date and time</span>
            <input type="datetime-local" class="field" value={field} onInput={(e) => setField((e.target as HTMLInputElement).value)} />
          </label>
          {error && <p class="small schedule-error" role="alert">{error}</p>}
          <button type="button" class="btn btn-primary btn-small" onClick={takeField}>Use this time</button>
        </div>
      )}
    </div>
  );
}

// Inline icons of the compose, outbox and snooze actions.
import type { JSX } from "preact";

function Svg(props: { children: JSX.Element | JSX.Element[] }) {
  return (
    <svg class="icon" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      {props.children}
    </svg>
  );
}

export const PaperPlane = () => (
  <Svg><path d="M22 2 11 13" /><path d="M22 2 15 22l-4-9-9-4 20-7z" /></Svg>
);
export const AlarmClock = () => (
  <Svg><circle cx="12" cy="13" r="8" /><path d="M12 9v4l2 2" /><path d="M5 3 2 6" /><path d="m22 6-3-3" /></Svg>
);
export const ReplyArrow = () => (
  <Svg><path d="M9 14 4 9l5-5" /><path d="M4 9h10a6 6 0 0 1 6 6v4" /></Svg>
);
export const ReplyAllArrow = () => (
  <Svg><path d="M7 14 2 9l5-5" /><path d="M12 14 7 9l5-5" /><path d="M7 9h8a6 6 0 0 1 6 6v4" /></Svg>
);
export const ForwardArrow = () => (
  <Svg><path d="m15 14 5-5-5-5" /><path d="M20 9H10a6 6 0 0 0-6 6v4" /></Svg>
);

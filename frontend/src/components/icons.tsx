// Inline icons: the page loads no icon font and no image file.
import type { JSX } from "preact";

function Svg(props: { children: JSX.Element | JSX.Element[]; class?: string }) {
  return (
    <svg class={props.class ?? "icon"} width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor"
      stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">
      {props.children}
    </svg>
  );
}

export const Padlock = (p: { class?: string }) => (
  <Svg class={p.class}><rect x="5" y="11" width="14" height="10" rx="2" /><path d="M8 11V7a4 4 0 0 1 8 0v4" /></Svg>
);
export const Warning = () => (
  <Svg><path d="M12 3 2 21h20L12 3z" /><path d="M12 10v5" /><path d="M12 18h.01" /></Svg>
);
export const Key = () => (
  <Svg><circle cx="8" cy="15" r="4" /><path d="m11 12 9-9" /><path d="m17 6 3 3" /></Svg>
);
export const CopyPages = () => (
  <Svg><rect x="9" y="9" width="11" height="11" rx="2" /><path d="M5 15V5a1 1 0 0 1 1-1h9" /></Svg>
);
export const TrashCan = () => (
  <Svg><path d="M4 7h16" /><path d="M10 11v6" /><path d="M14 11v6" /><path d="M6 7l1 13h10l1-13" /><path d="M9 7V4h6v3" /></Svg>
);
export const Refresh = () => (
  <Svg><path d="M20 11a8 8 0 0 0-14.9-3" /><path d="M4 4v4h4" /><path d="M4 13a8 8 0 0 0 14.9 3" /><path d="M20 20v-4h-4" /></Svg>
);
export const People = () => (
  <Svg><circle cx="9" cy="8" r="3" /><path d="M3 20a6 6 0 0 1 12 0" /><circle cx="17" cy="9" r="2.5" /><path d="M16 14a5 5 0 0 1 5 6" /></Svg>
);
export const Book = () => (
  <Svg><path d="M5 4h12a2 2 0 0 1 2 2v14H7a2 2 0 0 1-2-2V4z" /><circle cx="12" cy="10" r="2" /><path d="M9 15a3 3 0 0 1 6 0" /></Svg>
);
export const Filter = () => (
  <Svg><path d="M4 6h16" /><path d="M7 12h10" /><path d="M10 18h4" /></Svg>
);
export const Gear = () => (
  <Svg><circle cx="12" cy="12" r="3" /><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1" /></Svg>
);
export const Pen = () => (
  <Svg><path d="M4 20h4L19 9l-4-4L4 16v4z" /></Svg>
);
export const Check = () => (
  <Svg><path d="m5 12 5 5L20 7" /></Svg>
);
export const OpenPadlock = () => (
  <Svg><rect x="5" y="11" width="14" height="10" rx="2" /><path d="M8 11V7a4 4 0 0 1 7.5-2" /></Svg>
);
export const Trash = () => (
  <Svg><path d="M4 7h16" /><path d="M9 7V4h6v3" /><path d="M6 7l1 13h10l1-13" /></Svg>
);
export const Download = () => (
  <Svg><path d="M12 4v11" /><path d="m7 10 5 5 5-5" /><path d="M5 20h14" /></Svg>
);
export const Upload = () => (
  <Svg><path d="M12 20V9" /><path d="m7 14 5-5 5 5" /><path d="M5 4h14" /></Svg>
);
export const Paperclip = () => (
  <Svg><path d="m21 11-8.5 8.5a5 5 0 0 1-7-7L14 4a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L15 7" /></Svg>
);

import { Component, type JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { formatListDate, type MessageSummary } from "../lib/folders";
import { Paperclip } from "./icons";

export const ROW_HEIGHT = 80;
const OVERSCAN = 6;

interface RowActions {
  select: (m: MessageSummary) => void;
  toggle: (uid: number) => void;
}

interface RowProps {
  message: MessageSummary;
  index: number;
  total: number;
  selected: boolean;
  checked: boolean;
  date: string;
  actions: RowActions;
}

// A row renders again only when what it shows changed: scrolling re-renders the new rows alone.
class MessageRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    const p = this.props;
    return p.message !== next.message || p.index !== next.index || p.total !== next.total || p.selected !== next.selected || p.checked !== next.checked || p.date !== next.date;
  }

  render() {
    const { message: m, index, total, selected, checked, date, actions } = this.props;
    const subject = m.unreadable ? "(could not be read)" : m.subject || "(no subject)";
    return (
      <li
        class={`message-row${selected ? " selected" : ""}${m.seen ? "" : " unseen"}`}
        style={{ top: `${index * ROW_HEIGHT}px` }}
        data-uid={m.uid}
        aria-setsize={total}
        aria-posinset={index + 1}
      >
        <input
          type="checkbox"
          class="row-check"
          aria-label={m.subject ? `Select ${m.subject}` : "Select message"}
          checked={checked}
          onChange={() => actions.toggle(m.uid)}
        />
        <button type="button" class="row-open" aria-current={selected ? "true" : undefined} onClick={() => actions.select(m)}>
          <span class="row-top">
            <span class="row-from">{m.from || "(unknown sender)"}</span>
            <span class="row-date">{date}</span>
          </span>
          <span class="row-subject">{subject}</span>
          <span class="row-marks">
            {!m.seen && <span class="unread-dot" aria-label="Unread" role="img" />}
            {m.flagged && <span class="star" role="img" aria-label="Starred">★</span>}
            {m.has_attachments && <span class="clip" role="img" aria-label="Has attachments"><Paperclip /></span>}
          </span>
        </button>
      </li>
    );
  }
}

// Only the rows in view, plus a margin, are in the document; the rest is spacer height. Each row
// carries its place and the list's length, so assistive tools (and tests) read "3 of 20" although
// most rows are not drawn.
export function MessageList(props: {
  messages: MessageSummary[];
  selectedUid: number | null;
  selection: Set<number>;
  loading: boolean;
  onSelect: (m: MessageSummary) => void;
  onToggle: (uid: number) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  // One object for every row and every render, so rows that did not change skip their render.
  const actions = useRef<RowActions>({ select: props.onSelect, toggle: props.onToggle }).current;
  actions.select = props.onSelect;
  actions.toggle = props.onToggle;
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(800);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setHeight(el.clientHeight || 800);
    measure();
    // A list shown again after loading starts at the scroller's own position, not the old one's.
    setScrollTop(el.scrollTop);
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [props.loading, props.messages.length === 0]);

  // Keeps the highlighted row in view when the keyboard moves it.
  useEffect(() => {
    const el = scroller.current;
    const index = props.messages.findIndex((m) => m.uid === props.selectedUid);
    if (!el || index < 0) return;
    const top = index * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  }, [props.selectedUid]);

  if (props.loading) return <p class="list-empty" role="status">Loading inbox…</p>;
  if (props.messages.length === 0) return <p class="list-empty">No messages.</p>;

  const total = props.messages.length;
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(total, Math.ceil((scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
  const now = new Date();
  const rows: JSX.Element[] = [];
  for (let i = first; i < last; i++) {
    const m = props.messages[i];
    rows.push(
      <MessageRow key={m.uid} message={m} index={i} total={total} selected={m.uid === props.selectedUid}
        checked={props.selection.has(m.uid)} date={formatListDate(m.date_unix, now)} actions={actions} />,
    );
  }

  return (
    <div ref={scroller} class="message-scroll" onScroll={(e) => setScrollTop((e.target as HTMLDivElement).scrollTop)}>
      <ul class="message-rows" style={{ height: `${total * ROW_HEIGHT}px` }} aria-label="Message list">
        {rows}
      </ul>
    </div>
  );
}

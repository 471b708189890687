// The one road of a clicked link in a message body: the reader's own click handlers and the shell
// (which hands over a link the engine turned into a new-window request) both end here.
import { errorText, listenEvent, openExternalLink } from "./api";
import { safeLinkHref } from "./links";

export const LINK_CLICKED_EVENT = "lumenpost://link-clicked";
export const BLOCKED_LINK_TEXT = "LumenPost blocked an unsafe or invalid link.";

export type LinkNotice = (notice: { text: string; bad: boolean } | null) => void;

let shown: LinkNotice | null = null;

// The reader that shows a link's outcome while it is on screen.
export function showLinkNotices(notice: LinkNotice | null): () => void {
  shown = notice;
  return () => {
    if (shown === notice) shown = null;
  };
}

export async function followLink(target: string): Promise<void> {
  const safe = safeLinkHref(target);
  if (!safe) {
    shown?.({ text: BLOCKED_LINK_TEXT, bad: true });
    return;
  }
  try {
    await openExternalLink(safe);
    shown?.(null);
  } catch (err) {
    shown?.({ text: `Could not open the link: ${errorText(err)}`, bad: true });
  }
}

// Links the shell hands over, for as long as the page lives.
export function followShellLinks(): void {
  void listenEvent(LINK_CLICKED_EVENT, ({ payload }) => {
    const url = (payload as { url?: unknown } | null)?.url;
    void followLink(typeof url === "string" ? url : "");
  }).catch(() => undefined);
}

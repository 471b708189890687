// Safe, clickable links in message bodies: only http, https, mailto and tel ever reach the opener.

const ALLOWED = new Set(["http:", "https:", "mailto:", "tel:"]);
const TRAILING = new Set([".", ",", ";", ":", "!", "?", "]", "}"]);
const LINK_REL = "noopener noreferrer nofollow";
export const LINK_STYLE =
  "a[href]{color:#006f85;text-decoration:underline;text-decoration-thickness:1px;text-underline-offset:2px;cursor:pointer}a[href]:focus{outline:2px solid #00b8d4;outline-offset:2px}";

export interface Segment {
  text: string;
  href: string | null;
}

function linkPattern(): RegExp {
  return /\b(?:https?:\/\/|mailto:|tel:)[^\s<>"']+/giu;
}

export function safeLinkHref(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return ALLOWED.has(url.protocol) ? url.href : null;
}

export function trimLinkTail(text: string): string {
  let out = text;
  for (;;) {
    const last = out.slice(-1);
    if (last === "") return out;
    if (TRAILING.has(last)) {
      out = out.slice(0, -1);
      continue;
    }
    if (last === ")") {
      const opens = (out.match(/\(/g) ?? []).length;
      const closes = (out.match(/\)/g) ?? []).length;
      if (closes > opens) {
        out = out.slice(0, -1);
        continue;
      }
    }
    return out;
  }
}

export function linkifyText(text: string): Segment[] {
  const segments: Segment[] = [];
  let at = 0;
  for (const m of text.matchAll(linkPattern())) {
    const start = m.index ?? 0;
    if (start > at) segments.push({ text: text.slice(at, start), href: null });
    const trimmed = trimLinkTail(m[0]);
    const href = safeLinkHref(trimmed);
    if (href) {
      segments.push({ text: trimmed, href });
      if (trimmed.length < m[0].length) segments.push({ text: m[0].slice(trimmed.length), href: null });
    } else {
      segments.push({ text: m[0], href: null });
    }
    at = start + m[0].length;
  }
  if (at < text.length) segments.push({ text: text.slice(at), href: null });
  if (segments.length === 0) segments.push({ text, href: null });
  return segments;
}

function setLinkAttributes(a: Element, href: string): void {
  a.setAttribute("href", href);
  a.setAttribute("rel", LINK_REL);
  a.setAttribute("target", "_blank");
  a.setAttribute("title", href);
}

export function prepareMessageHtml(html: string): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) texts.push(n as Text);
  for (const node of texts) {
    if (node.parentElement?.closest("a")) continue;
    const segments = linkifyText(node.data);
    if (!segments.some((s) => s.href)) continue;
    const parts = segments.map((s) => {
      if (!s.href) return doc.createTextNode(s.text);
      const a = doc.createElement("a");
      a.textContent = s.text;
      setLinkAttributes(a, s.href);
      return a;
    });
    node.replaceWith(...parts);
  }
  for (const a of Array.from(doc.querySelectorAll("a[href]"))) {
    const safe = safeLinkHref(a.getAttribute("href") ?? "");
    if (safe) setLinkAttributes(a, safe);
    else a.removeAttribute("href");
  }
  const style = doc.createElement("style");
  style.textContent = LINK_STYLE;
  doc.head.appendChild(style);
  return "<!doctype html>" + doc.documentElement.outerHTML;
}

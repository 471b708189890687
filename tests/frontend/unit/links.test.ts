import { test, expect } from "../support/bridge";
import { loadModule } from "../support/harness";

test.describe("links in message bodies", () => {
  test.beforeEach(async ({ page }) => {
    await loadModule(page, "lib/links.ts", "lpLinks");
  });

  test("linkify table: trailing punctuation, parentheses, capitals, tel; round trip", async ({ page }) => {
    const cases: [string, [string, string | null][]][] = [
      ["See https://example.org/a.", [["See ", null], ["https://example.org/a", "https://example.org/a"], [".", null]]],
      ["(https://example.org/x)", [["(", null], ["https://example.org/x", "https://example.org/x"], [")", null]]],
      ["HTTPS://EXAMPLE.ORG", [["HTTPS://EXAMPLE.ORG", "https://example.org/"]]],
      ["call tel:+123456, now", [["call ", null], ["tel:+123456", "tel:+123456"], [",", null], [" now", null]]],
      ["https://e.org/a_(b)).", [["https://e.org/a_(b)", "https://e.org/a_(b)"], [").", null]]],
      ["mail mailto:ada@example.org?", [["mail ", null], ["mailto:ada@example.org", "mailto:ada@example.org"], ["?", null]]],
      ["no links here", [["no links here", null]]],
      ["", [["", null]]],
      ["emoji 😀 https://e.org/😀 end", [["emoji 😀 ", null], ["https://e.org/😀", "https://e.org/%F0%9F%98%80"], [" end", null]]],
    ];
    const out = await page.evaluate((inputs) => inputs.map((t) => (window as any).lpLinks.linkifyText(t)), cases.map((c) => c[0]));
    cases.forEach(([input, expected], i) => {
      expect(out[i].map((s: { text: string; href: string | null }) => [s.text, s.href]), input).toEqual(expected);
      expect(out[i].map((s: { text: string }) => s.text).join(""), input).toBe(input);
    });
  });

  test("safeLinkHref allows four schemes only", async ({ page }) => {
    const r = await page.evaluate(() =>
      ["javascript:alert(1)", "file:///etc/passwd", "/relative", "#frag", "data:text/html,x", "http://a.example", "mailto:x@y.z", "tel:1"].map(
        (t) => (window as any).lpLinks.safeLinkHref(t),
      ),
    );
    expect(r).toEqual([null, null, null, null, null, "http://a.example/", "mailto:x@y.z", "tel:1"]);
  });

  test("prepareMessageHtml: unsafe hrefs removed, safe ones rewritten, text in links untouched, style added", async ({ page }) => {
    const doc = await page.evaluate(() => {
      const html = (window as any).lpLinks.prepareMessageHtml(
        '<p>Visit https://e.org/x. <a href="javascript:alert(1)">bad</a> <a href="#top">frag</a> ' +
          '<a href="HTTP://E.ORG" target="_self" rel="opener" title="lie">ok https://inner.example</a></p>',
      );
      const d = new DOMParser().parseFromString(html, "text/html");
      return {
        starts: html.startsWith("<!doctype html><html>"),
        links: Array.from(d.querySelectorAll("a")).map((a) => [a.textContent, a.getAttribute("href"), a.getAttribute("rel"), a.getAttribute("target"), a.getAttribute("title")]),
        style: d.head.querySelector("style")?.textContent,
      };
    });
    expect(doc.starts).toBe(true);
    expect(doc.links).toEqual([
      ["https://e.org/x", "https://e.org/x", "noopener noreferrer nofollow", "_blank", "https://e.org/x"],
      ["bad", null, null, null, null],
      ["frag", null, null, null, null],
      ["ok https://inner.example", "http://e.org/", "noopener noreferrer nofollow", "_blank", "http://e.org/"],
    ]);
    expect(doc.style).toBe(
      "a[href]{color:#006f85;text-decoration:underline;text-decoration-thickness:1px;text-underline-offset:2px;cursor:pointer}a[href]:focus{outline:2px solid #00b8d4;outline-offset:2px}",
    );
  });
});

// Front-end figures in Chromium, 5 repeats each, printed as min/median/max and ratios.
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { brotliCompressSync } from "node:zlib";
import type { Page } from "@playwright/test";
import { test, expect, ok, fixture } from "../../tests/frontend/support/bridge";
import type { Bridge } from "../../tests/frontend/support/bridge";
import { DIST } from "../../tests/frontend/support/server";

const REPEATS = 5;
const ACCOUNTS = fixture<unknown[]>("accounts.json");
const FOLDERS = fixture<unknown[]>("folders.json");
const ROW = fixture<Record<string, unknown>[]>("messages.json")[0];

const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ ...ROW, uid: 100_000 - i, subject: `Row ${i}`, seen: i % 3 !== 0 }));

function ready(bridge: Bridge, n: number) {
  bridge.on("applock_status", ok({ armed: false, unlocked: true }));
  bridge.on("accounts_list", ok(ACCOUNTS.slice(0, 1)));
  bridge.on("settings_get", ok({ auto_lock_after_secs: 0 }));
  bridge.on("provider_preset", ok(null));
  bridge.on("mailboxes_list", ok(FOLDERS));
  bridge.on("mailbox_archive_name", ok("Archive"));
  bridge.on("messages_list", ok(rows(n)));
}

function stats(label: string, xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const median = s[Math.floor(s.length / 2)];
  console.log(`${label}: min ${s[0].toFixed(1)} ms, median ${median.toFixed(1)} ms, max ${s[s.length - 1].toFixed(1)} ms`);
  return median;
}

// Navigation start to the first animation frame after the first list row exists.
async function listPaint(page: Page): Promise<number> {
  await page.waitForSelector(".message-row");
  return page.evaluate(() => new Promise<number>((r) => requestAnimationFrame(() => r(performance.now()))));
}

test("front-end figures", async ({ page, server, bridge }) => {
  const script = readdirSync(path.join(DIST, "assets")).find((f) => f.endsWith(".js"))!;
  const bytes = readFileSync(path.join(DIST, "assets", script));
  console.log(`script: ${bytes.length} bytes plain, ${brotliCompressSync(bytes).length} bytes Brotli`);
  expect(bytes.length).toBeLessThanOrEqual(300 * 1024);

  ready(bridge, 50);
  const app: number[] = [];
  let dom = "";
  for (let i = 0; i < REPEATS; i++) {
    await page.goto(server.origin);
    app.push(await listPaint(page));
    dom = await page.evaluate(() => document.documentElement.outerHTML);
  }
  const staticPage: number[] = [];
  const css = readdirSync(path.join(DIST, "assets")).find((f) => f.endsWith(".css"))!;
  const html = dom.replace(/<script[^>]*><\/script>/g, "");
  await page.route(`${server.origin}/static.html`, (route) => route.fulfill({ contentType: "text/html", body: html }));
  for (let i = 0; i < REPEATS; i++) {
    await page.goto(`${server.origin}/static.html`);
    staticPage.push(await listPaint(page));
  }
  void css;
  const a = stats("first paint of the ready screen (50 rows)", app);
  const b = stats("same DOM as a static page", staticPage);
  console.log(`ratio app/static: ${(a / b).toFixed(2)}x`);

  ready(bridge, 10_000);
  // Marks the moment the list's answer reaches the page, and times the mount from inside the page:
  // until the rows are in the document, until the frame that shows them starts, and until the task
  // after that frame (its style, layout and paint done). No round trip to the test is counted.
  await page.addInitScript(() => {
    type Marks = { listAt?: number; rowsAt?: number; frameAt?: number; paintedAt?: number };
    const w = window as unknown as { webkit: { messageHandlers: { lumenpost: { postMessage: (m: { cmd: string }) => Promise<unknown> } } }; __mount: Marks };
    w.__mount = {};
    const h = w.webkit.messageHandlers.lumenpost;
    const orig = h.postMessage;
    h.postMessage = (m) => orig(m).then((r) => {
      if (m.cmd === "messages_list") {
        const marks = w.__mount;
        marks.listAt = performance.now();
        const seen = new MutationObserver(() => {
          if (!document.querySelector(".message-row")) return;
          seen.disconnect();
          marks.rowsAt = performance.now();
          requestAnimationFrame(() => {
            marks.frameAt = performance.now();
            const channel = new MessageChannel();
            channel.port1.onmessage = () => (marks.paintedAt = performance.now());
            channel.port2.postMessage(null);
          });
        });
        seen.observe(document, { childList: true, subtree: true });
      }
      return r;
    });
  });
  const mount: number[] = [];
  const toDom: number[] = [];
  const toFrame: number[] = [];
  const toPainted: number[] = [];
  const inDom: number[] = [];
  for (let i = 0; i < REPEATS; i++) {
    await page.goto(server.origin);
    const painted = await listPaint(page);
    await page.waitForFunction(() => (window as unknown as { __mount: { paintedAt?: number } }).__mount.paintedAt !== undefined);
    const marks = await page.evaluate(() => (window as unknown as { __mount: Record<string, number> }).__mount);
    mount.push(painted - marks.listAt);
    toDom.push(marks.rowsAt - marks.listAt);
    toFrame.push(marks.frameAt - marks.listAt);
    toPainted.push(marks.paintedAt - marks.listAt);
    inDom.push(await page.locator(".message-row").count());
  }
  const frames = await page.evaluate(async () => {
    const el = document.querySelector(".message-scroll") as HTMLElement;
    const times: number[] = [];
    // Per step, the page's own work in the frame: from the frame's start (the time it hands to
    // animation callbacks; the scroll event, the list's render, style, layout and paint follow it)
    // to the first task after the frame.
    const work: number[] = [];
    let last = performance.now();
    while (el.scrollTop + el.clientHeight < el.scrollHeight - 1) {
      el.scrollTop += 400;
      const frameStart = await new Promise<number>((r) => requestAnimationFrame(r));
      const now = performance.now();
      times.push(now - last);
      last = now;
      await new Promise<void>((r) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => r();
        channel.port2.postMessage(null);
      });
      work.push(performance.now() - frameStart);
    }
    times.sort((x, y) => x - y);
    work.sort((x, y) => x - y);
    return { p95: times[Math.floor(times.length * 0.95)], workP95: work[Math.floor(work.length * 0.95)], count: times.length };
  });
  const plain: number[] = [];
  const plainPainted: number[] = [];
  for (let i = 0; i < REPEATS; i++) {
    const [toFrameStart, toPaintedEnd] = await page.evaluate((n) => {
        const host = document.createElement("ul");
        document.body.appendChild(host);
        const t0 = performance.now();
        const parts: string[] = [];
        for (let k = 0; k < n; k++) {
          parts.push(`<li class="message-row" style="position:static"><input type="checkbox" aria-label="Select Row ${k}"><button class="row-open"><span class="row-top"><span class="row-from">Sender</span><span class="row-date">Dec 1</span></span><span class="row-subject">Row ${k}</span></button></li>`);
        }
        host.innerHTML = parts.join("");
        // The same two end points as the mount: the frame that shows the rows, and that frame painted.
        return new Promise<[number, number]>((r) =>
          requestAnimationFrame(() => {
            const t = performance.now() - t0;
            const channel = new MessageChannel();
            channel.port1.onmessage = () => {
              const painted = performance.now() - t0;
              host.remove();
              r([t, painted]);
            };
            channel.port2.postMessage(null);
          }),
        );
      }, 10_000);
    plain.push(toFrameStart);
    plainPainted.push(toPaintedEnd);
  }
  const m = stats("10,000 rows: mount, seen through the test's polling", mount);
  stats("10,000 rows: mount in the page, answer to rows in the document", toDom);
  const mf = stats("10,000 rows: mount in the page, answer to the frame showing them", toFrame);
  const mp = stats("10,000 rows: mount in the page, answer to that frame painted", toPainted);
  const p = stats("10,000 rows rendered plainly, to the frame showing them", plain);
  const pp = stats("10,000 rows rendered plainly, to that frame painted", plainPainted);
  console.log(`ratio mount/plain: ${(m / p).toFixed(3)}x polled; in the page ${(mf / p).toFixed(3)}x to the frame, ${(mp / pp).toFixed(3)}x to the frame painted; rows in DOM: max ${Math.max(...inDom)}`);
  console.log(`scroll: p95 frame interval ${frames.p95.toFixed(1)} ms, p95 work per step ${frames.workP95.toFixed(1)} ms, over ${frames.count} frames`);
});

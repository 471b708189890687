// Navigation start to the first painted frame holding the message list, in the real WebKitGTK
// window driven by WebKitWebDriver, 5 runs printed as min/median/max. The page is loaded again for
// each run; an observer installed as soon as the load returns waits for the first row, then for
// the animation frame after it (the rows' style, layout and paint), and reads the page's clock,
// whose zero is the navigation's start.
// Usage: node webkit-first-paint.mjs <program> <account JSON file>
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

const REPEATS = 5;
const [program, accountFile] = process.argv.slice(2);
const port = 7444 + (process.pid % 1000);
const base = `http://127.0.0.1:${port}`;

async function call(method, route, body, ms = 120000) {
  const response = await fetch(base + route, {
    method, signal: AbortSignal.timeout(ms), headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return (await response.json()).value;
}

const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "ignore", "inherit"] });
let status = 1;
try {
  for (let i = 0; i < 100; i++) {
    try { await call("GET", "/status", undefined, 1000); break; } catch { await sleep(100); }
  }
  const created = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation"] } } },
  });
  const session = `/session/${created.sessionId}`;
  const open = () => call("POST", `${session}/url`, { url: "lumenpost://app/" });
  await open();
  const added = await call("POST", `${session}/execute/async`, {
    script: "const done = arguments[arguments.length - 1]; window.__LUMENPOST__.invoke('account_add', { input: arguments[0] }).then(() => done(null), (e) => done(e));",
    args: [JSON.parse(readFileSync(accountFile, "utf8"))],
  });
  if (added) throw new Error("account_add: " + JSON.stringify(added));
  const times = [];
  let rows = 0;
  for (let run = 0; run <= REPEATS; run++) {
    await open();
    const result = await call("POST", `${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        const painted = () => requestAnimationFrame(() => done({ at: performance.now(), rows: document.querySelectorAll(".message-row").length }));
        if (document.querySelector(".message-row")) { done({ late: true }); return; }
        new MutationObserver((_, o) => { if (document.querySelector(".message-row")) { o.disconnect(); painted(); } })
          .observe(document.body, { childList: true, subtree: true });`,
      args: [],
    });
    if (result.late) throw new Error("the rows were there before the observer: the figure would be too late");
    rows = result.rows;
    if (run > 0) times.push(result.at); // the first load warms the caches and the folder list
  }
  const s = [...times].sort((a, b) => a - b);
  console.log(`WebKitGTK first paint of the ready screen (${rows} rows in the DOM, real commands): min ${s[0].toFixed(1)} ms, median ${s[2].toFixed(1)} ms, max ${s[4].toFixed(1)} ms`);
  console.log(`runs: ${times.map((t) => t.toFixed(1)).join(", ")}`);
  await call("DELETE", session);
  status = 0;
} catch (error) {
  console.error("first paint: " + String(error));
} finally {
  driver.kill("SIGTERM");
}
process.exit(status);

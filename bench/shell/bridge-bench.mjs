// One bridge round trip (settings_get) from the page of the real window: five repetitions of 200
// sequential calls, each repetition's mean per call. Usage: node bridge-bench.mjs <program>
import { spawn } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";

const program = process.argv[2];
const port = 6444 + (process.pid % 1000);
const base = `http://127.0.0.1:${port}`;
async function call(method, path, body) {
  const response = await fetch(base + path, {
    method, signal: AbortSignal.timeout(120000), headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return (await response.json()).value;
}
const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "ignore" });
try {
  for (let i = 0; i < 100; i++) {
    try { await call("GET", "/status"); break; } catch { await sleep(100); }
  }
  const created = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation"] } } },
  });
  const session = `/session/${created.sessionId}`;
  await call("POST", `${session}/url`, { url: "lumenpost://app/" });
  const means = await call("POST", `${session}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      const invoke = window.__LUMENPOST__.invoke;
      (async () => {
        for (let i = 0; i < 50; i++) await invoke("settings_get");
        const means = [];
        for (let r = 0; r < 5; r++) {
          const start = performance.now();
          for (let i = 0; i < 200; i++) await invoke("settings_get");
          means.push((performance.now() - start) / 200);
        }
        return means;
      })().then(done, (e) => done(String(e)));`, args: [] });
  const sorted = [...means].sort((a, b) => a - b);
  console.log(`bridge settings_get round trip ms per call: min ${sorted[0].toFixed(4)} median ${sorted[2].toFixed(4)} max ${sorted[4].toFixed(4)} (${means.map((m) => m.toFixed(4)).join(", ")})`);
  await call("DELETE", session);
} finally {
  driver.kill("SIGTERM");
}

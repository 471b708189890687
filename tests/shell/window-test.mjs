// Window checks through WebKitWebDriver: a small W3C WebDriver client (fetch over HTTP) driving
// the program started with --automation. Usage: node window-test.mjs <program>
import { spawn } from "node:child_process";
import http from "node:http";
import { setTimeout as sleep } from "node:timers/promises";

const program = process.argv[2];
const port = 4444 + (process.pid % 1000);
const base = `http://127.0.0.1:${port}`;
let failures = 0;

function check(name, ok, detail) {
  console.log(`${ok ? "ok" : "FAIL"} ${name}${ok ? "" : " " + JSON.stringify(detail)}`);
  if (!ok) failures++;
}

async function call(method, path, body, ms = 30000) {
  const response = await fetch(base + path, {
    method,
    signal: AbortSignal.timeout(ms),
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return (await response.json()).value;
}

async function until(test, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try { if (await test()) return true; } catch { /* not up yet */ }
    await sleep(100);
  }
  return false;
}

// A loopback server that counts every request the page might make.
let loopbackRequests = 0;
const loopback = http.createServer((req, res) => { loopbackRequests++; res.end("x"); });
await new Promise((resolve) => loopback.listen(0, "127.0.0.1", resolve));
const loopbackUrl = `http://127.0.0.1:${loopback.address().port}/`;

const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: "inherit" });
try {
  check("driver started", await until(async () => (await call("GET", "/status")).ready !== undefined), null);

  const created = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation"] } } },
  });
  const session = `/session/${created.sessionId}`;
  check("session created", !!created.sessionId, created);
  await call("POST", `${session}/url`, { url: "lumenpost://app/" });
  const script = (source, args = []) => call("POST", `${session}/execute/async`, { script: source, args });

  check("title", (await call("GET", `${session}/title`)) === "Penumbrix Mail", null);
  const rect = await call("GET", `${session}/window/rect`);
  check("size 1220x800", rect.width === 1220 && rect.height === 800, rect);
  await call("POST", `${session}/window/rect`, { width: 400, height: 300 });
  const small = await call("GET", `${session}/window/rect`);
  check("minimum 960x620", small.width >= 960 && small.height >= 620, small);

  const done = "const done = arguments[arguments.length - 1];";
  const list = await script(`${done} window.__LUMENPOST__.invoke("accounts_list").then((v) => done({ v }), (e) => done({ e }));`);
  check("accounts_list round trip", Array.isArray(list.v), list);
  const unknown = await script(`${done} window.__LUMENPOST__.invoke("no_such_command").then((v) => done({ v }), (e) => done({ e }));`);
  check("unknown command text", typeof unknown.e === "string" && unknown.e.length > 0, unknown);
  const mailError = await script(`${done} window.__LUMENPOST__.invoke("account_remove", { accountId: "nope" }).then((v) => done({ v }), (e) => done({ e }));`);
  check("MailError envelope", mailError.e && typeof mailError.e === "object" && "code" in mailError.e, mailError);
  const shown = await script(`${done} done(document.getElementById("accounts").textContent);`);
  check("page shows the answer", shown.startsWith("["), shown);

  const fetched = await script(`${done} fetch(${JSON.stringify(loopbackUrl)}).then(() => done("loaded"), () => done("refused"));`);
  check("fetch refused", fetched === "refused", fetched);
  await script(`${done} const i = new Image(); i.onerror = i.onload = () => done(1); i.src = ${JSON.stringify(loopbackUrl + "img.png")};`);
  await script(`${done} try { const w = new WebSocket(${JSON.stringify(loopbackUrl.replace("http", "ws"))}); w.onerror = w.onclose = () => done(1); } catch { done(1); }`);
  const opened = await script(`${done} done(window.open("https://example.org/") === null);`);
  check("window.open gives no window", opened === true, opened);
  await script(`${done} location.href = ${JSON.stringify(loopbackUrl)}; setTimeout(() => done(1), 500);`);
  await sleep(500);
  const url = await call("GET", `${session}/url`);
  check("navigation away refused", url.startsWith("lumenpost://app/"), url);
  check("loopback saw no request", loopbackRequests === 0, loopbackRequests);

  await call("DELETE", session);

  // Without --automation the program starts no automation session: the driver gets none.
  let refused;
  try {
    refused = await call("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: [] } } },
    }, 15000);
  } catch (error) {
    refused = { timedOut: String(error) };
  }
  check("session without --automation refused", !refused.sessionId, refused);
} catch (error) {
  check("no exception", false, String(error));
} finally {
  driver.kill("SIGTERM");
  loopback.close();
}
process.exit(failures === 0 ? 0 : 1);

// Sets up the demo account in the real window through the account set-up command, driven by
// WebKitWebDriver (the program runs with --automation for this step only). With a screenshot
// path it also waits for the inbox and keeps a picture of it.
// Usage: node setup-account.mjs <program> <account JSON file> [screenshot.png]
import { spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

const [program, accountFile, screenshot] = process.argv.slice(2);
const port = 5444 + (process.pid % 1000);
const base = `http://127.0.0.1:${port}`;

async function call(method, path, body, ms = 60000) {
  const response = await fetch(base + path, {
    method,
    signal: AbortSignal.timeout(ms),
    headers: { "content-type": "application/json" },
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
  if (!created.sessionId) throw new Error("no session: " + JSON.stringify(created));
  const session = `/session/${created.sessionId}`;
  await call("POST", `${session}/url`, { url: "lumenpost://app/" });
  const invoke = (cmd, args) => call("POST", `${session}/execute/async`, {
    script: "const done = arguments[arguments.length - 1]; window.__LUMENPOST__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: true, v }), (e) => done({ ok: false, e }));",
    args: [cmd, args],
  }, 120000);
  const input = JSON.parse(readFileSync(accountFile, "utf8"));
  const listed = await invoke("accounts_list", {});
  const present = listed.ok && listed.v.some((a) => a.email_address === input.email_address);
  if (!present) {
    const added = await invoke("account_add", { input });
    if (!added.ok) {
      console.error("demo: the account set-up command answered: " + JSON.stringify(added.e));
      status = 3;
    } else {
      console.log("demo: account " + input.email_address + " set up");
      status = 0;
    }
  } else {
    console.log("demo: account " + input.email_address + " already set up");
    status = 0;
  }
  if (screenshot) {
    await call("POST", `${session}/url`, { url: "lumenpost://app/" });
    // The inbox, not the first-run page: its rows are listed before the picture is taken.
    let rows = 0;
    for (let i = 0; i < 150 && rows === 0; i++) {
      rows = await call("POST", `${session}/execute/sync`, { script: "return document.querySelectorAll('.message-row').length;", args: [] });
      if (rows === 0) await sleep(200);
    }
    await sleep(1000);
    writeFileSync(screenshot, Buffer.from(String(await call("GET", `${session}/screenshot`)), "base64"));
    const firstRun = await call("POST", `${session}/execute/sync`, { script: "return document.body.innerText.includes('Add a mail account');", args: [] });
    if (rows > 0 && !firstRun) {
      console.log("demo: inbox shows " + rows + " rows");
    } else {
      console.error("demo: no inbox rows" + (firstRun ? " (the first-run page is showing)" : ""));
      status = 4;
    }
    console.log("demo: screenshot " + screenshot);
  }
  await call("DELETE", session);
} catch (error) {
  console.error("demo: " + String(error));
  status = 1;
} finally {
  driver.kill("SIGTERM");
}
process.exit(status);

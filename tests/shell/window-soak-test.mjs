// The window in use for a while, through WebKitWebDriver against the shared Dovecot: refresh,
// switch folders, open, star, search, compose and close, in a loop with new mail arriving in this
// run's own folder. The program must stay alive and every round run; the figures (minutes, calls,
// opens, resident memory of the program and its web process at start and end) are printed.
// LP_SOAK_MINUTES sets the length (3 by default; 30 for the long run).
// Usage: node window-soak-test.mjs <program>; the servers' env is in the process env.
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";

const program = process.argv[2];
const env = process.env;
const minutes = Number(env.LP_SOAK_MINUTES || 3);
const tag = `${process.pid}-${Date.now().toString(36)}`;
const folder = `lp-soak-${tag}`;
const port = 7444 + (process.pid % 1000);
const base = `http://127.0.0.1:${port}`;
const W3C_ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
let failures = 0;

function check(name, ok, detail) {
  console.log(`${ok ? "ok" : "FAIL"} ${name}${ok ? "" : " " + JSON.stringify(detail)}`);
  if (!ok) failures++;
  return ok;
}

async function call(method, route, body, ms = 120000) {
  const response = await fetch(base + route, {
    method, signal: AbortSignal.timeout(ms), headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return (await response.json()).value;
}

async function until(test, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try { if (await test()) return true; } catch { /* not there yet */ }
    await sleep(150);
  }
  return false;
}

// The process started by the driver under the program's name, and the web process under it.
function children(pid) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid) out.push({ pid: Number(name), comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")) });
    } catch { /* gone */ }
  }
  return out;
}
const rssKb = (pid) => Number((readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+)/m) || [0, 0])[1]);
const alive = (pid) => { try { readFileSync(`/proc/${pid}/stat`); return true; } catch { return false; } };

const doveadm = (...args) => execFileSync("doveadm", ["-c", env.LP_DOVECOT_CONF, ...args], { encoding: "utf8" });
let delivered = 0;
function deliver() {
  delivered += 1;
  const text = [`From: Soak <soak-${tag}@example.net>`, `To: ${env.LP_IMAP_USER}@example.org`, `Subject: Soak ${tag} #${delivered}`,
    `Date: ${new Date().toUTCString().replace("GMT", "+0000")}`, `Message-ID: <soak-${tag}-${delivered}@example.net>`, "",
    `Message ${delivered} of the soak run, with a link https://example.org/${delivered}.`, ""].join("\r\n");
  execFileSync("doveadm", ["-c", env.LP_DOVECOT_CONF, "save", "-u", env.LP_IMAP_USER, "-m", folder], { input: text });
}

const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "ignore", "inherit"] });
try {
  check("driver started", await until(async () => (await call("GET", "/status", undefined, 1000)).ready !== undefined), null);
  doveadm("mailbox", "create", "-u", env.LP_IMAP_USER, folder);
  for (let i = 0; i < 3; i++) deliver();
  const created = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation"] } } },
  });
  const session = `/session/${created.sessionId}`;
  await call("POST", `${session}/timeouts`, { script: 120000 });
  const app = children(driver.pid).find((c) => c.comm.startsWith("lumenpost"));
  check("program process found", !!app, children(driver.pid));
  const sync = (script, args = []) => call("POST", `${session}/execute/sync`, { script, args });
  let calls = 0;
  const invoke = async (cmd, args = {}) => {
    calls += 1;
    return call("POST", `${session}/execute/async`, {
      script: "const done = arguments[arguments.length - 1]; window.__LUMENPOST__.invoke(arguments[0], arguments[1]).then((v) => done({ v }), (e) => done({ e }));",
      args: [cmd, args],
    });
  };
  const clickCss = async (css, text) => {
    const e = await sync(`return [...document.querySelectorAll(arguments[0])].find((n) => arguments[1] === null || n.textContent.trim() === arguments[1]) || null;`, [css, text ?? null]);
    if (!e) throw new Error(`nothing to click: ${css} ${text ?? ""}`);
    await call("POST", `${session}/element/${e[W3C_ELEMENT]}/click`, {});
  };
  await call("POST", `${session}/url`, { url: "lumenpost://app/" });
  const added = await invoke("account_add", { input: {
    display_name: "Soak", email_address: `lumen-soak-${tag}@example.org`, imap_host: "127.0.0.1", imap_port: Number(env.LP_IMAP_PORT),
    imap_tls: "plaintext_localhost_only", smtp_host: "127.0.0.1", smtp_port: Number(env.LP_SMTP_NOTLS_PORT),
    smtp_tls: "plaintext_localhost_only", username: env.LP_IMAP_USER, password: env.LP_IMAP_PASSWORD } });
  check("account added", added && !added.e, added);
  const accountId = added.v && added.v.id;
  await call("POST", `${session}/url`, { url: "lumenpost://app/" });
  check("folders listed", await until(async () => (await sync("return [...document.querySelectorAll('.folder-btn')].some((b) => b.textContent.includes(arguments[0]));", [folder])), 60000), null);

  const start = { app: rssKb(app.pid), web: 0 };
  const webProcess = () => children(app.pid).find((c) => c.comm.startsWith("WebKitWebProces"));
  if (webProcess()) start.web = rssKb(webProcess().pid);
  const began = Date.now();
  let opens = 0;
  let rounds = 0;
  const problems = [];
  // Caches fill in the first rounds; flatness is judged from the end of the warm-up on.
  let warm = null;
  while (Date.now() - began < minutes * 60000 && alive(app.pid)) {
    rounds += 1;
    if (rounds === 4) warm = { app: rssKb(app.pid), web: webProcess() ? rssKb(webProcess().pid) : 0 };
    try {
      if (rounds % 3 === 0) deliver();
      await clickCss(".folder-btn", null).catch(() => undefined);
      const here = await sync("return [...document.querySelectorAll('.folder-btn')].find((b) => b.textContent.includes(arguments[0])) || null;", [folder]);
      await call("POST", `${session}/element/${here[W3C_ELEMENT]}/click`, {});
      await until(async () => (await sync("return document.querySelectorAll('.message-row').length;")) > 0, 30000);
      await clickCss("button[title=Refresh], button[aria-label=Refresh]").catch(() => undefined);
      await until(async () => (await sync("return document.querySelectorAll('.message-row .row-open').length;")) > 0, 30000);
      await sync("const rows = document.querySelectorAll('.message-row .row-open'); rows[arguments[0] % rows.length].click(); return 1;", [rounds]);
      if (await until(async () => (await sync("return document.querySelector('.reader-pane') !== null;")), 30000)) opens += 1;
      const listed = await invoke("messages_list", { accountId, mailbox: folder, limit: 50 });
      const first = (listed.v || [])[0];
      if (first) await invoke("message_set_flags", { accountId, mailbox: folder, uid: first.uid, seen: true, flagged: rounds % 2 === 0, answered: false, expectedUidValidity: first.uid_validity });
      await invoke("messages_search", { accountId, mailbox: folder, query: "Soak", limit: 50 });
      await invoke("settings_get");
      await invoke("accounts_list");
      await clickCss("button.btn-primary", "Compose");
      await until(async () => (await sync("return document.querySelector('[role=dialog] .compose-head button') !== null;")), 10000);
      await clickCss("[role=dialog] .compose-head button", "Close");
      await until(async () => (await sync("return document.querySelector('.compose-window') === null;")), 10000);
    } catch (error) {
      if (problems.length < 5) problems.push(String(error));
    }
  }
  const survived = alive(app.pid);
  const end = { app: survived ? rssKb(app.pid) : 0, web: survived && webProcess() ? rssKb(webProcess().pid) : 0 };
  const ran = (Date.now() - began) / 60000;
  console.log(`soak: ${ran.toFixed(1)} minutes, ${rounds} rounds, ${calls} bridge calls from the test (plus the page's own), ${opens} opens, ${delivered} messages delivered`);
  warm ??= start;
  console.log(`soak: resident memory program ${start.app} kB at the start, ${warm.app} kB after 3 rounds, ${end.app} kB at the end; ` +
    `web process ${start.web} kB, ${warm.web} kB, ${end.web} kB`);
  check("program alive through the run", survived, problems);
  check("rounds ran without errors", problems.length === 0, problems);
  // Memory is a goal of the soak benchmark (release build, LP_SOAK_MEMORY_GOAL=1), not of the test
  // run: a sanitizer build keeps freed blocks in quarantine and grows whatever the program does.
  // Flat: after the warm-up the program grows by less than a quarter of its size plus 64 MB.
  if (env.LP_SOAK_MEMORY_GOAL === "1")
    check("program memory flat", survived && end.app < warm.app * 1.25 + 65536, { start, warm, end });
  await call("DELETE", session);
} catch (error) {
  check("no exception", false, String(error));
} finally {
  driver.kill("SIGTERM");
  try { doveadm("mailbox", "delete", "-u", env.LP_IMAP_USER, "-r", "-s", folder); } catch { /* left for the servers' reset */ }
}
process.exit(failures === 0 ? 0 : 1);

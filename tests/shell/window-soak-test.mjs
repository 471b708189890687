// The window in use for a while, through WebKitWebDriver against the shared Dovecot: refresh,
// switch folders, open, star, search, compose and close, in a loop with new mail arriving in this
// run's own folder. The program must stay alive and every round run; the figures (minutes, calls,
// opens, resident memory of the program and its web process at start, along the way and at the
// end) are printed. LP_SOAK_MINUTES sets the length (3 by default; 30 for the long run).
// Usage: node window-soak-test.mjs <program>; the servers' env is in the process env.
import { execFileSync } from "node:child_process";
import { alive, check, createOwnFolder, finish, mailDate, programProcess, rssKb, startDriver, until } from "./webdriver.mjs";

const program = process.argv[2];
const env = process.env;
const minutes = Number(env.LP_SOAK_MINUTES || 3);
const tag = `${process.pid}-${Date.now().toString(36)}`;
const folder = `lp-soak-${tag}`;

const doveadm = (...args) => execFileSync("doveadm", ["-c", env.LP_DOVECOT_CONF, ...args], { encoding: "utf8" });
let delivered = 0;
function deliver() {
  delivered += 1;
  const text = [`From: Soak <soak-${tag}@example.net>`, `To: ${env.LP_IMAP_USER}@example.org`, `Subject: Soak ${tag} #${delivered}`,
    `Date: ${mailDate()}`, `Message-ID: <soak-${tag}-${delivered}@example.net>`, "",
    `Message ${delivered} of the soak run, with a link https://example.org/${delivered}.`, ""].join("\r\n");
  execFileSync("doveadm", ["-c", env.LP_DOVECOT_CONF, "save", "-u", env.LP_IMAP_USER, "-m", folder], { input: text });
}

const driver = await startDriver();
try {
  check("driver started", driver.ready, null);
  createOwnFolder(env.LP_DOVECOT_CONF, env.LP_IMAP_USER, folder);
  for (let i = 0; i < 3; i++) deliver();
  const s = await driver.session(program);
  await s.call("POST", "/timeouts", { script: 120000 });
  const app = programProcess(driver, program);
  check("program process found", !!app, null);
  let calls = 0;
  const invoke = (cmd, args) => { calls += 1; return s.invoke(cmd, args); };
  await s.open();
  const added = await invoke("account_add", { input: {
    display_name: "Soak", email_address: `lumen-soak-${tag}@example.org`, imap_host: "127.0.0.1", imap_port: Number(env.LP_IMAP_PORT),
    imap_tls: "plaintext_localhost_only", smtp_host: "127.0.0.1", smtp_port: Number(env.LP_SMTP_NOTLS_PORT),
    smtp_tls: "plaintext_localhost_only", username: env.LP_IMAP_USER, password: env.LP_IMAP_PASSWORD } });
  check("account added", added && !added.e, added);
  const accountId = added.v && added.v.id;
  await s.open();
  check("folders listed", await until(() => s.findText(".folder-btn", folder, { contains: true }), 60000), null);

  const memory = () => {
    const web = app.web();
    return { app: alive(app.pid) ? rssKb(app.pid) : 0, web: web ? rssKb(web.pid) : 0 };
  };
  const start = memory();
  const began = Date.now();
  let opens = 0;
  let rounds = 0;
  const problems = [];
  // Caches fill in the first rounds; flatness is judged from the end of the warm-up on.
  let warm = null;
  let nextSample = began + 60000;
  while (Date.now() - began < minutes * 60000 && alive(app.pid)) {
    rounds += 1;
    if (rounds === 4) warm = memory();
    if (Date.now() >= nextSample) {
      const now = memory();
      console.log(`soak: ${((Date.now() - began) / 60000).toFixed(1)} min, round ${rounds}, ${calls} calls, ${opens} opens: program ${now.app} kB, web process ${now.web} kB`);
      nextSample += 60000;
    }
    try {
      if (rounds % 3 === 0) deliver();
      await s.clickCss(".folder-btn").catch(() => undefined);
      await s.clickCss(".folder-btn", folder, { contains: true });
      await until(async () => (await s.sync("return document.querySelectorAll('.message-row').length;")) > 0, 30000);
      await s.clickCss("button[aria-label=Refresh]").catch(() => undefined);
      await until(async () => (await s.sync("return document.querySelectorAll('.message-row .row-open').length;")) > 0, 30000);
      await s.sync("const rows = document.querySelectorAll('.message-row .row-open'); rows[arguments[0] % rows.length].click(); return 1;", [rounds]);
      if (await until(async () => (await s.sync("return document.querySelector('.reader-pane') !== null;")), 30000)) opens += 1;
      const listed = await invoke("messages_list", { accountId, mailbox: folder, limit: 50 });
      const first = (listed.v || [])[0];
      if (first) await invoke("message_set_flags", { accountId, mailbox: folder, uid: first.uid, seen: true, flagged: rounds % 2 === 0, answered: false, expectedUidValidity: first.uid_validity });
      await invoke("messages_search", { accountId, mailbox: folder, query: "Soak", limit: 50 });
      await invoke("settings_get");
      await invoke("accounts_list");
      await s.clickCss("button.btn-primary", "Compose");
      await until(() => s.find("[role=dialog] .compose-head button"), 10000);
      await s.clickCss("[role=dialog] .compose-head button", "Close");
      await until(async () => (await s.sync("return document.querySelector('.compose-window') === null;")), 10000);
    } catch (error) {
      if (problems.length < 5) problems.push(String(error));
    }
  }
  const survived = alive(app.pid);
  const end = memory();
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
  await s.close();
} catch (error) {
  check("no exception", false, String(error && error.stack || error));
} finally {
  driver.stop();
  try { doveadm("mailbox", "delete", "-u", env.LP_IMAP_USER, "-r", "-s", folder); } catch { /* left for the servers' reset */ }
}
finish();

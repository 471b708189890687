// Changes made in the real window while the mail server is away: a private Dovecot holds two
// messages; both are opened, the server stops, one is starred and the other archived (each shown
// as pending), the server starts again and Refresh saves both on the server. A third message, in
// a folder that is deleted on the server while the window is away from it, is starred too: that
// change can never be saved, and once its replay attempts run out (each listing is one) the list
// shows the failure line for it. Before that, the links of an HTML message body are clicked: web
// and mail addresses reach the system's handler (a recording one, see run-window.sh), a
// javascript: link nothing; and a message with a 43 MB attachment opens, and once it is gone from
// the server a second open names the failed download and its cause.
// Usage: node window-offline-test.mjs <program> <repository root>; LP_SERVERS_DIR is private.
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { W3C_ELEMENT, check, finish, freePort, mailDate, sleep, startDriver, until } from "./webdriver.mjs";

const program = process.argv[2];
const root = process.argv[3];
const dovecotScript = path.join(root, "scripts/servers.d/dovecot.sh");
const name = `offline-${process.pid}`;

const imapPort = await freePort();
const imapsPort = await freePort();
const startServer = () => execFileSync("bash", [dovecotScript, "private-start", name, String(imapPort), String(imapsPort)], { encoding: "utf8" }).trim();
const stopServer = () => execFileSync("bash", [dovecotScript, "private-stop", name], { stdio: "ignore" });
const conf = startServer();
const doveadm = (...args) => execFileSync("doveadm", ["-c", conf, ...args], { encoding: "utf8" });
// The instance's user look-up answers a moment after the start.
const ready = async () => {
  for (let i = 0; i < 100; i++) {
    try { doveadm("mailbox", "list", "-u", "lumen"); return; } catch { await sleep(100); }
  }
  doveadm("mailbox", "list", "-u", "lumen");
};
await ready();
const message = (n) => [`From: Sender <sender-${n}@example.net>`, "To: lumen@example.org", `Subject: Offline ${n}`,
  `Date: ${mailDate(new Date(Date.now() - n * 60000))}`, `Message-ID: <offline-${n}-${process.pid}@example.net>`, "",
  `Body ${n}.`, ""].join("\r\n");
const openedFile = path.join(process.env.HOME, "opened.txt");
const openedAddresses = () => (existsSync(openedFile) ? readFileSync(openedFile, "utf8").split("\n").filter(Boolean) : []);
const links = ["From: Links <links@example.net>", "To: lumen@example.org", "Subject: Links inside",
  `Date: ${mailDate(new Date(Date.now() - 10 * 60000))}`, `Message-ID: <links-${process.pid}@example.net>`,
  "MIME-Version: 1.0", "Content-Type: text/html; charset=utf-8", "",
  `<p><a id="web" href="https://example.org/offline-${process.pid}">web</a> <a id="mail" href="mailto:someone-${process.pid}@example.org">mail</a>`,
  `<a id="js" href="javascript:document.title='x'">js</a></p>`, ""].join("\r\n");
execFileSync("doveadm", ["-c", conf, "save", "-u", "lumen", "-m", "INBOX"], { input: links });
for (const n of [1, 2]) execFileSync("doveadm", ["-c", conf, "save", "-u", "lumen", "-m", "INBOX"], { input: message(n) });
doveadm("mailbox", "create", "-u", "lumen", "Away", "Large");
execFileSync("doveadm", ["-c", conf, "save", "-u", "lumen", "-m", "Away"], { input: message(3) });
// 43,000,002 bytes of attachment: 754,386 lines of the same 57 bytes in base64, about 58 MB of message.
const largeLine = Buffer.from([...Array(57).keys()]).toString("base64") + "\r\n";
const large = ["From: Large <large@example.net>", "To: lumen@example.org", "Subject: Large attachment",
  `Date: ${mailDate(new Date(Date.now() - 20 * 60000))}`, `Message-ID: <large-${process.pid}@example.net>`, "MIME-Version: 1.0",
  'Content-Type: multipart/mixed; boundary="b1"', "", "--b1", "Content-Type: text/plain; charset=utf-8", "", "The file is attached.",
  "--b1", "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64",
  'Content-Disposition: attachment; filename="large.bin"', "", ""].join("\r\n") + largeLine.repeat(754386) + "--b1--\r\n";
execFileSync("doveadm", ["-c", conf, "save", "-u", "lumen", "-m", "Large"], { input: large });
const uidOf = (subject, folder = "INBOX") => {
  const out = doveadm("search", "-u", "lumen", "mailbox", folder, "header", "Subject", subject);
  return out.trim().split(/\s+/)[1];
};
const flagsOf = (uid) => doveadm("fetch", "-u", "lumen", "flags", "mailbox", "INBOX", "uid", uid);
const failureLine = "A flag change made while the server was unreachable could not be saved: ";
const count = (folder) => Number((doveadm("mailbox", "status", "-u", "lumen", "messages", folder).match(/messages=(\d+)/) || [0, -1])[1]);

const driver = await startDriver();
const call = driver.call;
try {
  check("driver started", driver.ready, null);
  const s = await driver.session(program);
  const session = s.id;
  const { sync, invoke, text } = s;
  const click = (css, text = null) => s.clickCss(css, text, { contains: true });
  await call("POST", `${session}/url`, { url: "lumenpost://app/" });
  const added = await invoke("account_add", { input: {
    display_name: "Offline", email_address: "lumen@example.org", imap_host: "127.0.0.1", imap_port: imapPort,
    imap_tls: "plaintext_localhost_only", smtp_host: "127.0.0.1", smtp_port: Number(process.env.LP_SMTP_NOTLS_PORT), smtp_tls: "plaintext_localhost_only",
    username: "lumen", password: "lumen-pass" } });
  check("account added", added && !added.e, added);
  await call("POST", `${session}/url`, { url: "lumenpost://app/" });
  check("three messages listed", await until(async () => (await sync("return document.querySelectorAll('.message-row').length;")) === 3, 60000), await text());

  // Links in the body frame, clicked plainly: the opener's schemes reach the handler, once each.
  await click(".message-row .row-open", "Links inside");
  check("the body frame is there", await until(async () => (await sync("const f = document.querySelector('iframe'); return !!(f && f.contentDocument && f.contentDocument.querySelector('a[href^=https]'));")), 30000), await text());
  // Every address the shell hands to the page is recorded, so the suite sees that the page's own
  // link steps ran (the shell opens nothing by itself; only the page's opener call does).
  await sync(`window.__linksHanded = []; const deliver = window.__lumenpostDispatch;
    window.__lumenpostDispatch = (event, id, payload) => { if (event === "lumenpost://link-clicked") window.__linksHanded.push(payload.url); deliver(event, id, payload); };`);
  const frame = await sync("return document.querySelector('iframe');");
  await call("POST", `${session}/frame`, { id: frame });
  // The sanitiser drops ids and the javascript: target; the links are found by what is left.
  for (const css of ['a[href^="https:"]', 'a[href^="mailto:"]', "a:not([href])"]) {
    const link = await call("POST", `${session}/element`, { using: "css selector", value: css });
    if (!link || !link[W3C_ELEMENT]) throw new Error(`no link ${css}`);
    await call("POST", `${session}/element/${link[W3C_ELEMENT]}/click`, {});
  }
  await call("POST", `${session}/frame/parent`, {});
  check("web and mail links reached the system's handler", await until(() => openedAddresses().length >= 2, 15000), openedAddresses());
  await sleep(1000);
  const handled = openedAddresses();
  check("exactly those two", handled.length === 2 && handled.includes(`https://example.org/offline-${process.pid}`)
    && handled.includes(`mailto:someone-${process.pid}@example.org`), handled);
  check("the javascript: link did nothing", (await call("GET", `${session}/title`)) === "Penumbrix Mail", null);
  const handed = await sync("return window.__linksHanded;");
  check("the real clicks went through the page's link steps", handled.every((url) => handed.includes(url)), { handed, handled });

  const readerSubject = () => sync("const s = document.querySelector('.reader-subject'); return s ? s.textContent : '';");
  const bodyShown = () => sync("const f = document.querySelector('iframe'); return document.body.innerText + (f && f.contentDocument ? f.contentDocument.body.innerText : '');");
  const readerFailure = () => sync("const a = document.querySelector('.reader-pane [role=alert]'); return a ? a.textContent : '';");
  const rowsShown = (subject) => until(async () => (await sync("return [...document.querySelectorAll('.message-row')].map((r) => r.textContent).join('|');")).includes(subject), 60000);
  const chooseFolder = async (label, subject) => {
    await click(".folder-btn", label);
    return rowsShown(subject);
  };

  // The large message opens whole (a sanitizer build on a busy machine takes its time); once it is
  // gone from the server, opening it again names the download and why it failed.
  check("the large folder is listed", await chooseFolder("Large", "Large attachment"), await text());
  await click(".message-row .row-open", "Large attachment");
  check("the 43 MB attachment opened", await until(async () => (await readerSubject()) === "Large attachment"
    && (await bodyShown()).includes("large.bin · 41.0 MB") && (await bodyShown()).includes("The file is attached."), 300000), await bodyShown());
  doveadm("expunge", "-u", "lumen", "mailbox", "Large", "all");
  await click(".message-row .row-open", "Large attachment");
  check("a failed download is named with its cause", await until(async () => (await readerFailure()) ===
    "The message could not be downloaded: the server did not send it. It may have been moved or deleted by another program; press Refresh and try again.", 60000),
    await readerFailure());

  // Opened while the server is there, so the window can aim a change at it later.
  check("the folder that goes away is listed", await chooseFolder("Away", "Offline 3"), await text());
  await click(".message-row .row-open", "Offline 3");
  check("third opened", await until(async () => (await readerSubject()) === "Offline 3"), await text());
  check("back in the inbox", await chooseFolder("Inbox", "Offline 2"), await text());

  // Both opened while the server is there, the second last so that the reader shows it.
  await click(".message-row .row-open", "Offline 1");
  check("first opened", await until(async () => (await readerSubject()) === "Offline 1" && (await bodyShown()).includes("Body 1.")), await bodyShown());
  await click(".message-row .row-open", "Offline 2");
  check("second opened", await until(async () => (await readerSubject()) === "Offline 2" && (await bodyShown()).includes("Body 2.")), await bodyShown());
  stopServer();

  await click("button[aria-label=Star]");
  check("star shown as pending", await until(async () => (await text()).includes("Will be saved when the server is reachable.")), await text());
  await click(".message-row .row-open", "Offline 1");
  check("an open while away shows the row and a reason", await until(async () => (await readerFailure()).length > 0, 60000), await text());
  await click("button[aria-label='Move to Archive']");
  check("archive shown as pending", await until(async () => (await text()).includes("Moved to Archive. Will be saved when the server is reachable.")), await text());
  // The third message, listed from what the window keeps, starred while away.
  check("the away folder listed while away", await chooseFolder("Away", "Offline 3"), await text());
  await click(".message-row .row-open", "Offline 3");
  check("its open while away shows a reason", await until(async () => (await readerSubject()) === "Offline 3" && (await readerFailure()).length > 0, 60000), await text());
  await click("button[aria-label=Star]");
  check("its star shown as pending", await until(async () => (await text()).includes("Will be saved when the server is reachable.")), await text());
  check("back in the inbox while away", await chooseFolder("Inbox", "Offline 2"), await text());

  // Every text the list's error line shows from now on: a refresh clears it again.
  await sync(`window.__listErrors = [];
    new MutationObserver(() => {
      const e = document.querySelector(".list-error");
      if (e && !window.__listErrors.includes(e.textContent)) window.__listErrors.push(e.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
  startServer();
  await ready();
  doveadm("mailbox", "delete", "-u", "lumen", "Away");
  // Each listing replays the queue once; Refresh runs two. Pressed again until the server has the
  // change (or the failure line shows), under a deadline that only bounds a hang.
  let refreshes = 0;
  const refreshUntil = async (test, ms = 240000) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      await click("button[aria-label=Refresh]");
      refreshes += 1;
      if (await until(test, 10000)) return true;
    }
    return false;
  };
  check("the star reached the server", await refreshUntil(() => flagsOf(uidOf("Offline 2")).includes("\\Flagged")), flagsOf(uidOf("Offline 2")));
  check("the archive reached the server", await refreshUntil(() => count("Archive") === 1 && count("INBOX") === 2), [count("Archive"), count("INBOX")]);
  const failureShown = async () => ((await sync("return window.__listErrors;")) || []).find((t) => t.startsWith(failureLine));
  check("the change that can never be saved is shown as failed", (await failureShown()) || await refreshUntil(failureShown),
    [await sync("return window.__listErrors;"), await text()]);
  console.log(`after ${refreshes} presses of Refresh the failure line read: ${await failureShown()}`);
  await click("button[aria-label=Refresh]");
  check("the list shows the server's state", await until(async () => {
    const rows = await sync("return [...document.querySelectorAll('.message-row')].map((r) => [r.textContent, !!r.querySelector('.star')]);");
    const mine = rows.filter((r) => r[0].includes("Offline"));
    return rows.length === 2 && mine.length === 1 && mine[0][0].includes("Offline 2") && mine[0][1];
  }, 60000), await text());
  await call("DELETE", session);
} catch (error) {
  check("no exception", false, String(error));
} finally {
  driver.stop();
  try { stopServer(); } catch { /* already stopped */ }
}
finish();

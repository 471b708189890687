// Mail flows in the real window through WebKitWebDriver, against the shared Dovecot and SMTP peer:
// add an account with the set-up form, send (the peer's copy carries the account's Autocrypt key),
// open a message gpg encrypted to that key and stored with doveadm, reply, undo, send again, the
// outbox reloading on its change event, a confirmation answered through the alert calls, the app
// lock armed and unlocked, and a backup written and restored into a fresh data folder (file
// dialogs answered through --dialog-answers). Every name this run uses carries its own tag.
// Usage: node window-mail-test.mjs <program> <artefact folder>; the servers' env is in the process env.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { check, createOwnFolder, finish, mailDate, sleep, startDriver, until } from "./webdriver.mjs";

const program = process.argv[2];
const artefacts = process.argv[3];
const env = process.env;
const tag = `${process.pid}-${Date.now().toString(36)}`;
const address = `lumen-win-${tag}@example.org`;
const keyPeer = `keys-${tag}@example.net`;
const sender = `sender-${tag}@example.net`;
const later = `later-${tag}@example.net`;
const keyless = `nokey-${tag}@example.net`;
const folder = `lp-window-${tag}`;
const conf = env.LP_DOVECOT_CONF;
const mailDir = env.LP_SMTP_MAIL_DIR;
// The peer's messages whose envelope names this recipient, as their .eml texts.
function peerGot(recipient) {
  const found = [];
  for (const name of readdirSync(mailDir)) {
    if (!name.endsWith(".json")) continue;
    try {
      const envelope = JSON.parse(readFileSync(path.join(mailDir, name), "utf8"));
      if (envelope.rcpt_tos.includes(recipient)) found.push(readFileSync(path.join(mailDir, name.replace(/\.json$/, ".eml")), "utf8"));
    } catch { /* a file being written */ }
  }
  return found;
}

const doveadm = (...args) => execFileSync("doveadm", ["-c", conf, ...args], { encoding: "utf8" });

// The backup's file dialogs answer from these lists: the export's save, then the restore's open.
const backupFile = path.join(env.HOME, `lumenpost-${tag}.lumenpostbackup`);
const exportAnswers = path.join(env.HOME, "export-answers.json");
const restoreAnswers = path.join(env.HOME, "restore-answers.json");
writeFileSync(exportAnswers, JSON.stringify([backupFile]));
writeFileSync(restoreAnswers, JSON.stringify([backupFile]));
const backupPassphrase = `backup passphrase ${tag}`;

const driver = await startDriver();
const call = driver.call;
let s;
let restoreDriver;
try {
  check("driver started", driver.ready, null);
  s = await driver.session(program, [`--dialog-answers=${exportAnswers}`]);
  const session = s.id;
  const { open, sync, find, findText, click, type } = s;
  const invoke = (cmd, args = {}) => s.invoke(cmd, args, 120000);
  const pageText = () => sync("return document.body.innerText + [...document.querySelectorAll('iframe')].map((f) => f.srcdoc || '').join(' ');");
  const shoot = (name) => s.screenshot(artefacts, name);
  await open();

  // 1. The set-up form, the loopback servers in plaintext.
  check("first-run page", await until(async () => (await pageText()).includes("Add a mail account")), null);
  await type("input[name=name]", "Window Test");
  await type("input[name=email]", address);
  await type("input[name=password]", env.LP_IMAP_PASSWORD);
  await click(await findText("button.link-toggle", "Server settings ▾") || await find("button.link-toggle"));
  await type("input[name=username]", env.LP_IMAP_USER);
  await type("input[name=imap-host]", "127.0.0.1");
  await type("input[name=imap-port]", String(env.LP_IMAP_PORT));
  await type("input[name=smtp-host]", "127.0.0.1");
  await type("input[name=smtp-port]", String(env.LP_SMTP_NOTLS_PORT));
  for (const key of ["imap", "smtp"]) {
    await click(await find(`select[name=${key}-tls] option[value=plaintext_localhost_only]`));
  }
  await click(await findText("button[type=submit]", "Connect account"));
  check("account added, folders listed", await until(async () => (await sync("return document.querySelectorAll('.folder-btn').length;")) > 0, 60000), await pageText());
  const accounts = await invoke("accounts_list");
  const account = (accounts.v || []).find((a) => a.email_address === address);
  check("account listed with plaintext on both servers", account && account.imap_tls === "plaintext_localhost_only" && account.smtp_tls === "plaintext_localhost_only", accounts);
  await shoot("window-mail-ready.png");

  // A short undo window for the sends below, then the page reads it again.
  const settings = await invoke("settings_get");
  check("settings set", !(await invoke("settings_set", { settings: { ...settings.v, undo_send_secs: 5 } })).e, settings);
  await open();
  await until(async () => (await sync("return document.querySelectorAll('.folder-btn').length;")) > 0, 30000);

  // 2. A first send: the peer gets it once, with the account's own key in its Autocrypt header.
  const compose = async (to, subject, body) => {
    await click(await findText("button.btn-primary", "Compose"));
    await until(() => find("[placeholder='To (comma-separated)']"));
    if (to !== null) await type("[placeholder='To (comma-separated)']", to);
    if (subject !== null) await type("[placeholder=Subject]", subject);
    await call("POST", `${session}/element/${await find("[placeholder='Write your message…']")}/value`, { text: body });
    await signOnly();
  };
  // The peers here have no key: signed only (the signature's Autocrypt header carries the own key).
  const signOnly = async () => click(await find("select[aria-label=Protection] option[value=sign_only]"));
  const sendButton = () => findText("[role=dialog] button[type=submit]", "Send");
  await compose(keyPeer, `Key ${tag}`, "Hello from the window.");
  await click(await sendButton());
  const reached = await until(() => peerGot(keyPeer).length === 1, 60000);
  if (!reached) await shoot("window-mail-first-send.png");
  check("first send reached the peer once", reached && (await sleep(1000), peerGot(keyPeer).length === 1), [peerGot(keyPeer).length, await pageText()]);
  if (!reached) throw new Error("the flows below need the first send");
  const first = peerGot(keyPeer)[0] || "";
  const autocrypt = first.replace(/\r?\n[ \t]+/g, " ").match(/^Autocrypt:.*keydata=([A-Za-z0-9+/= ]+)/im);
  check("the peer's copy carries the Autocrypt key", !!autocrypt, first.slice(0, 2000));

  // 2b. The default protection ("Encrypt when possible") to a recipient without a key: compose
  // names the recipient and asks; "Send without encryption" hands it over, and the peer gets it
  // once, neither encrypted nor signed.
  await click(await findText("button.btn-primary", "Compose"));
  await until(() => find("[placeholder='To (comma-separated)']"));
  await type("[placeholder='To (comma-separated)']", keyless);
  await type("[placeholder=Subject]", `Keyless ${tag}`);
  await call("POST", `${session}/element/${await find("[placeholder='Write your message…']")}/value`, { text: "No key here." });
  check("protection left at its default", (await sync("return document.querySelector('select[aria-label=Protection]').value;")) === "when_possible", null);
  await click(await sendButton());
  const question = "[role=dialog] [role=alertdialog]";
  check("compose asks, naming the keyless recipient", await until(async () =>
    String(await sync("const q = document.querySelector(arguments[0]); return q ? q.textContent : '';", [question])).includes(keyless), 30000), await pageText());
  check("the question offers the protection menu's choices", JSON.stringify(await sync(
    "return [...document.querySelectorAll(arguments[0] + ' button')].map((b) => b.textContent.trim());", [question]))
    === JSON.stringify(["Send signed only", "Send without encryption", "Cancel"]), null);
  await click(await findText(`${question} button`, "Send without encryption"));
  check("the keyless message reached the peer", await until(() => peerGot(keyless).length >= 1, 60000), await pageText());
  await sleep(2000);
  const plain = peerGot(keyless);
  check("once, neither encrypted nor signed", plain.length === 1 && !/multipart\/(encrypted|signed)|BEGIN PGP/i.test(plain[0]) && plain[0].includes("No key here."),
    plain.map((m) => m.slice(0, 600)));

  // 3. A message encrypted to that key, stored in this run's own folder.
  const gnupg = path.join(env.HOME, "gnupg");
  mkdirSync(gnupg, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(env.HOME, "own.pgp"), Buffer.from(autocrypt[1].replace(/ /g, ""), "base64"));
  execFileSync("gpg", ["--homedir", gnupg, "--batch", "--import", path.join(env.HOME, "own.pgp")], { stdio: "ignore" });
  const secret = `The vault code is ${tag}.`;
  const inner = `Content-Type: text/plain; charset=utf-8\r\n\r\n${secret}\r\n`;
  const armored = execFileSync("gpg", ["--homedir", gnupg, "--batch", "--trust-model", "always", "--armor", "--encrypt", "-r", address],
    { input: inner, encoding: "utf8" });
  const boundary = `b-${tag}`;
  const encrypted = [
    `From: Sender <${sender}>`, `To: ${address}`, `Subject: Secret ${tag}`, `Date: ${mailDate()}`,
    `Message-ID: <secret-${tag}@example.net>`, "MIME-Version: 1.0",
    `Content-Type: multipart/encrypted; protocol="application/pgp-encrypted"; boundary="${boundary}"`, "",
    `--${boundary}`, "Content-Type: application/pgp-encrypted", "", "Version: 1", "",
    `--${boundary}`, "Content-Type: application/octet-stream; name=\"encrypted.asc\"", "", armored.trim(), "", `--${boundary}--`, "",
  ].join("\r\n");
  createOwnFolder(conf, env.LP_IMAP_USER, folder);
  execFileSync("doveadm", ["-c", conf, "save", "-u", env.LP_IMAP_USER, "-m", folder], { input: encrypted });
  await open();
  check("this run's folder listed", await until(() => findText(".folder-btn", folder), 30000), null);
  await click(await findText(".folder-btn", folder));
  check("its message listed", await until(async () => (await sync("return document.querySelectorAll('.message-row').length;")) === 1, 30000), null);
  await click(await find(".message-row .row-open"));
  check("the encrypted message opens decrypted", await until(async () => (await pageText()).includes(secret), 30000), await pageText());
  // The reader's body frame itself shows the decrypted text, not only its source.
  check("the body frame shows the decrypted text", await until(async () => String(await sync(
    "const f = document.querySelector('iframe'); return f && f.contentDocument ? f.contentDocument.body.innerText : '';")).includes(secret), 10000),
    await sync("const f = document.querySelector('iframe'); return f ? [f.outerHTML.slice(0, 300), f.contentDocument ? f.contentDocument.documentElement.outerHTML.slice(0, 300) : null] : null;"));
  await shoot("window-mail-encrypted.png");

  // 4. Reply, undo it, send it again: the peer gets the reply once and Sent holds its copy.
  await click(await find("button[aria-label=Reply]"));
  await until(() => find("[placeholder='Write your message…']"));
  const replyText = `Reply ${tag}`;
  await call("POST", `${session}/element/${await find("[placeholder='Write your message…']")}/value`, { text: replyText });
  await signOnly();
  await click(await sendButton());
  check("undo offered", await until(() => findText(".toast button", "Undo"), 10000), await pageText());
  await click(await findText(".toast button", "Undo"));
  check("undo brings the reply back", await until(async () =>
    (await sync("const b = document.querySelector(\"[placeholder='Write your message…']\"); return b ? b.value : '';")).includes(replyText), 10000), null);
  await sleep(6000);
  check("the withdrawn reply never reached the peer", peerGot(sender).length === 0, peerGot(sender).length);
  await click(await sendButton());
  check("the reply reached the peer", await until(() => peerGot(sender).length >= 1, 40000), null);
  await sleep(3000);
  check("the peer got the reply once", peerGot(sender).length === 1, peerGot(sender).length);
  const sent = () => doveadm("search", "-u", env.LP_IMAP_USER, "mailbox", "Sent", "to", sender).trim().split("\n").filter(Boolean);
  check("Sent holds one copy of the reply", await until(() => sent().length === 1, 20000), sent());

  // 5. The outbox view reloads on its change event; cancelling asks first (the alert calls).
  await click(await findText("button", "Outbox"));
  check("outbox view open", await until(async () => (await pageText()).includes("Nothing is waiting to be sent."), 15000), await pageText());
  const scheduled = await invoke("message_send_later", {
    compose: { account_id: account.id, to: later, cc: "", bcc: "", subject: `Later ${tag}`, body_text: "Not yet.", body_html: null,
      encryption: "clear", attachment_paths: [], existing_attachments: [], previous_draft: null, has_unsupported_content: false,
      unsupported_content_reason: null, from_address: null },
    sendAt: Math.floor(Date.now() / 1000) + 3600,
  });
  check("scheduled through the command", !scheduled.e, scheduled);
  check("outbox listed it on its change event", await until(async () => (await pageText()).includes(`To ${later}`), 15000), await pageText());
  // Cancelling a message this window did not queue asks in place, with buttons named by what they do.
  const cancel = async () => click(await findText(".local-item button", "Cancel sending"));
  await cancel();
  check("the question is in the page", await until(async () => (await pageText()).includes("Cancel sending this message?"), 10000), await pageText());
  await click(await findText(".outbox-question button", "Keep it"));
  check("kept: the message stays", await until(async () => !(await pageText()).includes("Cancel sending this message?"), 10000)
    && (await pageText()).includes(`To ${later}`), await pageText());
  await cancel();
  await until(async () => !!(await findText(".outbox-question button", "Discard message")), 10000);
  await click(await findText(".outbox-question button", "Discard message"));
  check("discarded: the message is gone", await until(async () => !(await pageText()).includes(`To ${later}`), 15000), await pageText());

  // 6. The app lock: armed, the page starts on the lock screen, the PIN opens it.
  check("lock armed", typeof (await invoke("applock_arm", { pin: "246813" })).v === "string", null);
  check("locked", !(await invoke("applock_lock")).e, null);
  await open();
  check("lock screen", await until(() => find("input[aria-label=PIN]"), 15000), await pageText());
  await type("input[aria-label=PIN]", "246813");
  await call("POST", `${session}/element/${await find("input[aria-label=PIN]")}/value`, { text: "\uE007" });
  check("unlocked to the ready screen", await until(async () => (await sync("return document.querySelectorAll('.folder-btn').length;")) > 0, 30000), await pageText());

  // 7. A backup through the settings dialog, its save dialog answered from the list.
  await click(await find("button[aria-label=Settings]"));
  await click(await until(() => findText("[role=dialog] button", "Make a backup"), 10000) && await findText("[role=dialog] button", "Make a backup"));
  await type("input[aria-label='Backup passphrase']", backupPassphrase);
  await type("input[aria-label='Repeat backup passphrase']", backupPassphrase);
  await call("POST", `${session}/element/${await find("input[aria-label='Repeat backup passphrase']")}/value`, { text: "\uE007" });
  check("backup written", await until(async () => (await pageText()).includes("Backup written: 1 account,"), 60000), (await pageText()).split("BACKUP").pop());
  check("backup file is there", existsSync(backupFile), backupFile);
  await s.close();
  s = undefined;

  // 8. Restored into a fresh data folder: a second driver whose program sees other folders.
  const fresh = path.join(env.HOME, "fresh");
  restoreDriver = await startDriver({
    env: { ...env, XDG_DATA_HOME: path.join(fresh, "data"), XDG_CONFIG_HOME: path.join(fresh, "config"), XDG_CACHE_HOME: path.join(fresh, "cache") },
  });
  check("second driver started", restoreDriver.ready, null);
  const r = await restoreDriver.session(program, [`--dialog-answers=${restoreAnswers}`]);
  const otherText = r.text;
  const otherSync = r.sync;
  const otherClick = (css, text) => r.clickCss(css, text);
  try {
    await r.open();
    check("fresh folder starts on the first-run page", await until(async () => (await otherText()).includes("Add a mail account"), 20000), null);
    await otherClick("button", "Moving from another computer? Restore a LumenPost backup");
    await until(async () => !!(await otherSync("return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Restore a backup' && !b.disabled) || null;")), 10000);
    await otherClick("button", "Restore a backup");
    await r.type("input[aria-label='Backup passphrase']", backupPassphrase, { clear: false });
    await otherClick("button[type=submit]", "Choose the backup file");
    // The summary and its password form stay until the password is in and the user is done.
    check("restored: the summary counts one account", await until(async () => (await otherText()).includes("1 account,"), 60000), await otherText());
    // The keyring of this session still holds the password, so a form shows only when it does not.
    if (await r.find(`input[aria-label='Mail password for ${address}']`)) {
      await r.type(`input[aria-label='Mail password for ${address}']`, env.LP_IMAP_PASSWORD, { clear: false });
      await otherClick(".password-form button[type=submit]", "Save");
      check("restored: the password is checked and kept", await until(async () => (await otherText()).includes("Password saved and checked with the server."), 60000), await otherText());
    }
    check("restored: the summary stays until Done", (await otherText()).includes("1 account,"), await otherText());
    check("restored: no advice to remove the account", !(await otherText()).includes("No saved password"), await otherText());
    await otherClick(".restore-summary button", "Done");
    check("restored: the account is back", await until(async () => (await otherSync("return document.querySelectorAll('.folder-btn').length;")) > 0, 60000), await otherText());
    await r.screenshot(artefacts, "window-mail-restored.png");
  } finally {
    await r.close();
  }
} catch (error) {
  check("no exception", false, String(error && error.stack || error));
} finally {
  if (s) await s.close();
  driver.stop();
  if (restoreDriver) restoreDriver.stop();
  try { doveadm("mailbox", "delete", "-u", env.LP_IMAP_USER, "-r", "-s", folder); } catch { /* never created */ }
}
finish();

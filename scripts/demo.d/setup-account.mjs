// Sets up the demo account in the real window through the account set-up command, driven by
// WebKitWebDriver (the program runs with --automation for this step only). With a screenshot
// path it also waits for the inbox and keeps a picture of it.
// Usage: node setup-account.mjs <program> <account JSON file> [screenshot.png]
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const [program, accountFile, screenshot] = process.argv.slice(2);
// A port nothing listens on now: another window or driver on this machine may hold any fixed one.
const port = await new Promise((resolve) => {
  const probe = net.createServer();
  probe.listen(0, "127.0.0.1", () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});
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

// The account's first message, signed, to itself: it travels through the demo's submission and
// delivery into the Inbox. Its Autocrypt header carries the account's own key, to which the
// demo's encrypted message is then sealed and stored in the Inbox, so that it opens.
async function welcome(invoke, accountId, address) {
  const subject = "Welcome to the LumenPost demo";
  const sent = await invoke("message_send", { compose: {
    account_id: accountId, to: address, cc: "", bcc: "", subject,
    body_text: "This message went through the demo's own mail server and came back to you.", body_html: null,
    encryption: "sign_only", attachment_paths: [], existing_attachments: [], previous_draft: null,
    has_unsupported_content: false, unsupported_content_reason: null, from_address: null } });
  if (!sent.ok) {
    console.error("demo: the first message was not sent: " + JSON.stringify(sent.e));
    return;
  }
  const conf = process.env.LP_DEMO_CONF;
  const doveadm = (...args) => execFileSync("doveadm", ["-c", conf, ...args], { encoding: "utf8" });
  let uid = "";
  for (let i = 0; i < 300 && !uid; i++) {
    uid = (doveadm("search", "-u", "lumen", "mailbox", "INBOX", "header", "Subject", subject).trim().split(/\s+/)[1]) || "";
    if (!uid) await sleep(200);
  }
  if (!uid) {
    console.error("demo: the first message did not arrive");
    return;
  }
  console.log("demo: a message sent to " + address + " arrived in the Inbox");
  const headers = doveadm("fetch", "-u", "lumen", "hdr", "mailbox", "INBOX", "uid", uid).replace(/\r?\n[ \t]+/g, " ");
  const keydata = headers.match(/^Autocrypt:.*keydata=([A-Za-z0-9+/= ]+)/im);
  if (!keydata) {
    console.error("demo: the first message carries no Autocrypt key");
    return;
  }
  const gnupg = process.env.LP_DEMO_GNUPG;
  const keyFile = path.join(gnupg, "account-key.pgp");
  writeFileSync(keyFile, Buffer.from(keydata[1].replace(/ /g, ""), "base64"));
  execFileSync("gpg", ["--homedir", gnupg, "--batch", "--import", keyFile], { stdio: "ignore" });
  const sealed = path.join(gnupg, "encrypted.eml");
  execFileSync("python3", [path.join(process.env.LP_DEMO_ROOT, "scripts/demo.d/seed-mail.py"), "--encrypted", sealed, gnupg, address]);
  execFileSync("doveadm", ["-c", conf, "save", "-u", "lumen", "-m", "INBOX"], { input: readFileSync(sealed) });
  console.log("demo: an encrypted message to the account's own key is in the Inbox");
  // It opens: the account's own key decrypts it.
  const sealedUid = Number(doveadm("search", "-u", "lumen", "mailbox", "INBOX", "header", "Subject", "An encrypted message").trim().split(/\s+/)[1]);
  const opened = await invoke("message_get", { accountId, mailbox: "INBOX", uid: sealedUid, expectedUidValidity: null });
  if (opened.ok && String(opened.v.text || "").includes("Only you can read this"))
    console.log("demo: the encrypted message opens");
  else
    console.error("demo: the encrypted message does not open: " + JSON.stringify(opened.ok ? opened.v.encryption : opened.e));
}

const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "ignore", "inherit"] });
let status = 1;
try {
  // The driver, and then the program (a sanitizer build on a busy machine), can take long to start:
  // these deadlines only bound a hang.
  let up = false;
  for (const deadline = Date.now() + 60000; !up && Date.now() < deadline; ) {
    try { await call("GET", "/status", undefined, 1000); up = true; } catch { await sleep(100); }
  }
  if (!up) throw new Error("WebKitWebDriver did not answer on port " + port);
  const created = await call("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation"] } } },
  }, 600000);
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
      if (process.env.LP_DEMO_CONF) await welcome(invoke, added.v.id, input.email_address);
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

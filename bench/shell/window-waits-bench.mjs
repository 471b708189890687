// What a person waits for in the real window, beside the same operation as a small script
// (waits-peer.py) against the same servers, alternating: a click on a row until its body is drawn,
// the last keystroke of a search until its rows are drawn, and Send (no undo delay) until the send
// report is drawn. "Drawn" is two animation frames after the page shows the result. For the open,
// the bridge call alone (core, bridge and JSON) is timed too, so the rest is the page's share.
// Usage: node window-waits-bench.mjs <program> (inside run-window.sh --servers, on the shared Dovecot
// and SMTP peer; LP_WAITS_ROUNDS rounds, 20 by default).
import { spawn } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { startDriver, until } from "../../tests/shell/webdriver.mjs";

const program = process.argv[2];
const here = path.dirname(fileURLToPath(import.meta.url));
const env = process.env;
const rounds = Number(env.LP_WAITS_ROUNDS || 20);
const tag = `w${process.pid}${Date.now() % 100000}`;
const folder = `bench-waits-${tag}`;

// The script side: one long-lived interpreter, so that its start-up is not counted.
const peer = spawn("python3", [path.join(here, "waits-peer.py")], { stdio: ["pipe", "pipe", "inherit"] });
const answers = createInterface({ input: peer.stdout });
const pending = [];
answers.on("line", (line) => pending.shift()?.resolve(line));
// A script that ends (a server down, a failed step) fails every question instead of leaving it open.
let peerGone = null;
peer.on("exit", (code) => {
  peerGone = new Error(`waits-peer.py ended (${code})`);
  for (const p of pending.splice(0)) p.reject(peerGone);
});
const ask = (line) => new Promise((resolve, reject) => {
  if (peerGone) return reject(peerGone);
  pending.push({ resolve, reject });
  peer.stdin.write(line + "\n");
});

const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { p50: at(0.5), p95: at(0.95), n: s.length };
};
const show = (name, window, script, extra = "") => {
  const w = stats(window);
  const p = stats(script);
  console.log(`${name}: window p50 ${w.p50.toFixed(0)} ms p95 ${w.p95.toFixed(0)} ms; script p50 ${p.p50.toFixed(0)} ms p95 ${p.p95.toFixed(0)} ms; ` +
    `ratio p50 ${(w.p50 / p.p50).toFixed(2)} (goal ≤ 1.25 × script + 50 ms = ${(1.25 * p.p50 + 50).toFixed(0)} ms)${extra}`);
};

// In the page: runs act, then waits until done holds, then two frames; the milliseconds taken. The
// page's policy allows no eval, so the two parts are written into the script itself.
const timedScript = (act, done) => `const finish = arguments[arguments.length - 1];
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const done = () => { ${done} };
  (async () => {
    const start = performance.now();
    { ${act} }
    while (!done()) await new Promise((r) => setTimeout(r, 2));
    performance.mark("lp:bench:shown");
    await frame();
    performance.mark("lp:bench:frame");
    await frame();
    const ms = performance.now() - start;
    // The page's own marks of this step (an answer arrived, a frame loaded), from its start.
    const marks = {};
    for (const m of performance.getEntriesByType("mark"))
      if (m.name.startsWith("lp:") && m.startTime >= start) marks[m.name] = m.startTime - start;
    return { ms, marks };
  })().then(finish, (e) => finish(String(e)));`;

const driver = await startDriver();
let session;
try {
  if ((await ask(`seed ${folder} ${rounds} ${tag}`)) !== "ok") throw new Error("seeding failed");
  session = await driver.session(program);
  const s = session;
  await s.call("POST", "/timeouts", { script: 300000 });
  // The page's marks of each timed step, by name, for the break-down of a wait.
  const phases = new Map();
  const timed = async (act, done, phase) => {
    const r = await s.async(timedScript(act, done), [], 120000);
    if (!r || typeof r.ms !== "number") throw new Error(`timed step failed: ${JSON.stringify(r)}`);
    if (phase)
      for (const [name, at] of Object.entries(r.marks)) {
        const key = `${phase} ${name}`;
        if (!phases.has(key)) phases.set(key, []);
        phases.get(key).push(at);
      }
    return r.ms;
  };
  // Where a wait's time went: the p50 moment of each of the page's marks, from the start.
  const phaseLine = (phase) => {
    const parts = [...phases].filter(([key]) => key.startsWith(`${phase} `))
      .map(([key, list]) => [key.slice(phase.length + 1), stats(list).p50]).sort((a, b) => a[1] - b[1])
      .map(([name, at]) => `${name} at ${at.toFixed(0)} ms`);
    return parts.length ? `; page marks p50: ${parts.join(", ")}` : "";
  };
  await s.open();
  const added = await s.invoke("account_add", { input: {
    display_name: "Bench", email_address: "lumen@example.org", imap_host: env.LP_IMAP_HOST, imap_port: Number(env.LP_IMAP_PORT),
    imap_tls: "plaintext_localhost_only", smtp_host: env.LP_SMTP_HOST, smtp_port: Number(env.LP_SMTP_NOTLS_PORT),
    smtp_tls: "plaintext_localhost_only", username: env.LP_IMAP_USER, password: env.LP_IMAP_PASSWORD } });
  if (!added || added.e) throw new Error(`account_add: ${JSON.stringify(added)}`);
  const accountId = added.v.id;
  const settings = (await s.invoke("settings_get")).v;
  await s.invoke("settings_set", { settings: { ...settings, undo_send_secs: 0 } });
  await s.open();
  if (!(await until(async () => (await s.findText(".folder-btn", folder)) !== null, 120000))) throw new Error("no bench folder listed");
  await s.clickCss(".folder-btn", folder);
  // The list draws only the rows in view (and a margin), so its length is read from the rows'
  // aria-setsize, and a row is scrolled into view before it is clicked.
  const listed = (n) => `const r = document.querySelector('.message-row'); return !!r && r.getAttribute('aria-setsize') === '${n}';`;
  if (!(await until(async () => (await s.sync(listed(rounds))) === true, 120000))) throw new Error("bench rows not listed");
  const listing = (await s.invoke("messages_list", { accountId, mailbox: folder, limit: rounds })).v;
  const rows = listing.map((m) => [m.uid, m.subject]);
  const validity = listing[0].uid_validity;
  const showRow = async (index, uid) => {
    await s.sync(`const el = document.querySelector('.message-scroll'); el.scrollTop = ${index} * el.scrollHeight / ${rows.length};`);
    if (!(await until(async () => (await s.find(`.message-row[data-uid="${uid}"] .row-open`)) !== null, 30000)))
      throw new Error(`row ${uid} not drawn`);
  };

  // 1. Click on a row until its body is drawn (each message opened twice: the second open is timed too).
  const openWindow = [], openScript = [], openBridge = [];
  for (let i = 0; i < rounds; i++) {
    const [uid, subject] = rows[i % rows.length];
    const marker = `marker-${tag}-${subject.split(" ").pop()}`;
    await showRow(i % rows.length, uid);
    openWindow.push(await timed(
      `document.querySelector('.message-row[data-uid="${uid}"] .row-open').click();`,
      `const s = document.querySelector('.reader-subject'); if (!s || s.textContent !== ${JSON.stringify(subject)}) return false;
       const f = document.querySelector('iframe.message-frame'); const t = document.querySelector('.message-text');
       const text = (f && f.contentDocument && f.contentDocument.body ? f.contentDocument.body.textContent : '') + (t ? t.textContent : '');
       return text.includes(${JSON.stringify(marker)});`, "open"));
    openScript.push(Number(await ask(`open ${folder} ${uid}`)));
  }
  for (let i = 0; i < rounds; i++) {
    const [uid] = rows[i % rows.length];
    openBridge.push(await timed(`window.__benchDone = false; window.__LUMENPOST__.invoke("message_get", { accountId: ${JSON.stringify(accountId)},
      mailbox: ${JSON.stringify(folder)}, uid: ${uid}, expectedUidValidity: ${validity} }).then(() => (window.__benchDone = true));`, "return window.__benchDone;"));
  }
  show("open (click → body drawn)", openWindow, openScript, `; of it the message_get call alone p50 ${stats(openBridge).p50.toFixed(0)} ms${phaseLine("open")}`);

  // 2. The last keystroke of a search until its rows are drawn.
  const searchWindow = [], searchScript = [];
  const expected = Math.ceil(rounds / 2);
  const typeInto = (text) => `const f = document.querySelector('input[aria-label="Search mail"]');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set; set.call(f, ${JSON.stringify(text)});
    f.dispatchEvent(new InputEvent('input', { bubbles: true, data: ${JSON.stringify(text.slice(-1))}, inputType: 'insertText' }));`;
  const rowsDrawn = (n) => `if (document.querySelector('[aria-label="Loading messages"]')) return false; ${listed(n)}`;
  for (let i = 0; i < rounds; i++) {
    await timed(typeInto(""), rowsDrawn(rounds));
    searchWindow.push(await timed(typeInto("quarterly"), rowsDrawn(expected), "search"));
    searchScript.push(Number(await ask(`search ${folder} quarterly`)));
  }
  await timed(typeInto(""), rowsDrawn(rounds));
  show("search (last keystroke → rows drawn)", searchWindow, searchScript, phaseLine("search"));

  // 3. Send with no undo delay until the send report is drawn.
  const sendWindow = [], sendScript = [];
  const fill = (label, text) => `{ const f = document.querySelector('[role=dialog] [aria-label="${label}"]');
    const proto = f.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(f, ${JSON.stringify(text)}); f.dispatchEvent(new Event('input', { bubbles: true })); }`;
  for (let i = 0; i < rounds; i++) {
    await s.clickCss("button", " Compose", { contains: true });
    await until(() => s.find('[role=dialog] textarea[aria-label="Message"]'), 30000);
    // Sent clear, as the script sends it (and with no question about the recipient's key).
    await s.sync(fill("To (comma-separated)", `peer-${tag}@example.org`) + fill("Subject", `Bench send ${tag} ${i}`) + fill("Message", "Sent by the bench.")
      + `{ const p = document.querySelector('[role=dialog] select[aria-label="Protection"]'); p.value = "clear"; p.dispatchEvent(new Event('change', { bubbles: true })); }`);
    sendWindow.push(await timed(`document.querySelector('[role=dialog] button[type=submit]').click();`,
      `return !!document.querySelector('[aria-label="Send report"]');`, "send"));
    await s.clickCss("[role=dialog] button", "Done");
    await until(async () => !(await s.find("[role=dialog]")), 30000);
    sendScript.push(Number(await ask(`send peer-${tag}@example.org ${tag}`)));
  }
  show("send (Send → send report drawn)", sendWindow, sendScript, phaseLine("send"));
} finally {
  await session?.close();
  driver.stop();
  await ask(`drop ${folder}`).catch(() => undefined);
  peer.stdin.end();
}

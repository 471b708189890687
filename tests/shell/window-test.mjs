// Window checks through WebKitWebDriver, the program started with --automation.
// Usage: node window-test.mjs <program> <artefact folder>
// HOME holds a recording handler for the opener's schemes (run-window.sh --record-opener): it
// appends each address it is given to $HOME/opened.txt.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { check, finish, sleep, startDriver, until } from "./webdriver.mjs";

const program = process.argv[2];
const artefacts = process.argv[3];
const openedFile = path.join(process.env.HOME, "opened.txt");
const openedAddresses = () => (existsSync(openedFile) ? readFileSync(openedFile, "utf8").split("\n").filter(Boolean) : []);

// A loopback server that counts every request the page might make.
let loopbackRequests = 0;
const loopback = http.createServer((req, res) => { loopbackRequests++; res.end("x"); });
await new Promise((resolve) => loopback.listen(0, "127.0.0.1", resolve));
const loopbackUrl = `http://127.0.0.1:${loopback.address().port}/`;

const driver = await startDriver();
const call = driver.call;
try {
  check("driver started", driver.ready, null);
  const s = await driver.session(program);
  const session = s.id;
  check("session created", !!session, null);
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
  check("front end shows its first-run page", await until(async () =>
    (await script(`${done} done(document.body.innerText);`)).includes("Add a mail account"), 15000), null);
  const listenerId = await script(`${done} window.__LUMENPOST__.invoke("plugin:event|listen", { event: "lumenpost://outbox-changed" }).then(done, (e) => done({ e }));`);
  check("event listen gives a listener id", Number.isInteger(listenerId), listenerId);
  const identity = await script(`${done} Promise.all(["name", "version", "identifier"].map((k) => window.__LUMENPOST__.invoke("plugin:app|" + k))).then(done, (e) => done({ e }));`);
  check("app identity", JSON.stringify(identity) === JSON.stringify(["LumenPost", "0.4.0", "com.lumenpost.app"]), identity);
  const unbuilt = await script(`${done} window.__LUMENPOST__.invoke("plugin:window|current_monitor", {}).then((v) => done({ v }), (e) => done({ e }));`);
  check("allowed key without an operation answers not found", String(unbuilt.e).endsWith("not found"), unbuilt);
  const outside = await script(`${done} window.__LUMENPOST__.invoke("plugin:fs|read_file", {}).then((v) => done({ v }), (e) => done({ e }));`);
  check("key outside the grant refused", String(outside.e).endsWith("not allowed"), outside);

  // The bridge under load: rounds of 300 parallel calls of four kinds (two commands, an app
  // facility, an unknown command) for 25 s, each answered with its own result, the window alive.
  await call("POST", `${session}/timeouts`, { script: 240000 });
  const stress = await call("POST", `${session}/execute/async`, { script: `${done}
    const i = window.__LUMENPOST__.invoke;
    const kinds = [() => i("accounts_list"), () => i("settings_get"), () => i("plugin:app|name"), () => i("no_such_command")];
    const good = [(r) => r.status === "fulfilled" && Array.isArray(r.value),
      (r) => r.status === "fulfilled" && r.value !== null && typeof r.value === "object" && "undo_send_secs" in r.value,
      (r) => r.status === "fulfilled" && r.value === "LumenPost",
      (r) => r.status === "rejected" && String(r.reason).includes("no_such_command")];
    (async () => {
      const wrong = [];
      let answered = 0;
      const began = performance.now();
      for (let round = 0; round < 12 || performance.now() - began < 25000; round++) {
        const results = await Promise.allSettled(Array.from({ length: 300 }, (_, k) => kinds[k % 4]()));
        results.forEach((r, k) => {
          if (good[k % 4](r)) answered++;
          else if (wrong.length < 5) wrong.push({ round, k, r: String(r.value ?? r.reason) });
        });
      }
      return { answered, wrong, rounds: Math.round(answered / 300) };
    })().then(done, (e) => done({ e: String(e) }));`, args: [] }, 250000);
  check("rounds of 300 parallel bridge calls for 25 s, each answered with its own result",
    stress && stress.wrong && stress.wrong.length === 0 && stress.answered >= 3600, stress);
  console.log(`bridge stress: ${stress && stress.answered} calls answered`);

  // Answers held past WebKit's idle renewal of its script context: two account set-ups meet a
  // server that accepts and stays silent for 20 s, then closes; the page is idle meanwhile.
  const heldSockets = [];
  const silent = net.createServer((socket) => heldSockets.push(socket));
  await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
  const silentPort = silent.address().port;
  await call("POST", `${session}/execute/sync`, { script: `
    const input = (n) => ({ display_name: "Held " + n, email_address: "held" + n + "@example.org", imap_host: "127.0.0.1",
      imap_port: arguments[0], imap_tls: "plaintext_localhost_only", smtp_host: "127.0.0.1", smtp_port: arguments[0],
      smtp_tls: "plaintext_localhost_only", username: "held" + n, password: "x" });
    window.__held = null;
    Promise.allSettled([1, 2].map((n) => window.__LUMENPOST__.invoke("account_add", { input: input(n) })))
      .then((r) => { window.__held = r.map((x) => x.status === "rejected" && x.reason !== null && typeof x.reason === "object" && "code" in x.reason); });
    return 1;`, args: [silentPort] });
  check("held calls reached the silent server", await until(() => heldSockets.length >= 2, 30000), heldSockets.length);
  await sleep(20000);
  for (const socket of heldSockets) socket.destroy();
  silent.close();
  check("answers held 20 s arrive as errors", await until(async () =>
    JSON.stringify(await call("POST", `${session}/execute/sync`, { script: "return window.__held;", args: [] })) === "[true,true]", 60000),
    await call("POST", `${session}/execute/sync`, { script: "return window.__held;", args: [] }));
  const after = await script(`${done} window.__LUMENPOST__.invoke("settings_get").then((v) => done({ v }), (e) => done({ e }));`);
  check("window answers after the held calls", after && after.v && "undo_send_secs" in after.v, after);

  // The page's confirm is WebKit's own dialog under automation: WebDriver answers it.
  await script(`${done} setTimeout(() => { window.__answer = window.confirm("Erase?"); }, 0); done(1);`);
  check("confirm reaches WebDriver", await until(async () => (await call("GET", `${session}/alert/text`)) === "Erase?"), null);
  await call("POST", `${session}/alert/accept`, {});
  check("confirm answered yes", (await script(`${done} done(window.__answer);`)) === true, null);

  // Ctrl-click on links: the opener's schemes reach the system's handler, others never.
  const links = [loopbackUrl + "web", "mailto:someone@example.org", "file:///etc/hostname", "javascript:void(document.title='x')"];
  for (const [i, href] of links.entries()) {
    const element = await call("POST", `${session}/execute/sync`, {
      script: `const a = document.createElement("a"); a.id = "lp-link-${i}"; a.href = arguments[0]; a.textContent = "link ${i}";
               a.style = "position:fixed;left:10px;top:${10 + i * 30}px;z-index:99999;font-size:20px;background:#fff";
               document.body.append(a); return a;`,
      args: [href],
    });
    const ref = Object.values(element)[0];
    await call("POST", `${session}/actions`, { actions: [
      { type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE009" }, { type: "pause", duration: 0 }, { type: "pause", duration: 0 }, { type: "keyUp", value: "\uE009" }] },
      { type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
        { type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": ref }, x: 0, y: 0 },
        { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }, { type: "pause", duration: 0 }] },
    ] });
    await call("DELETE", `${session}/actions`);
  }
  check("Ctrl-click opened web and mail addresses", await until(() => openedAddresses().length >= 2, 10000), openedAddresses());
  await sleep(1000);
  const handled = openedAddresses();
  check("handler got exactly the two allowed addresses",
    handled.length === 2 && handled.includes(links[0]) && handled.includes(links[1]), handled);
  check("javascript: link did not run", (await call("GET", `${session}/title`)) === "Penumbrix Mail", null);
  const fileOpen = await script(`${done} window.__LUMENPOST__.invoke("plugin:opener|open_url", { url: "file:///etc/hostname" }).then((v) => done({ v }), (e) => done({ e }));`);
  check("opener refuses file:", typeof fileOpen.e === "string", fileOpen);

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

  const png = await s.screenshot(artefacts, "window.png");
  check("screenshot is a PNG", png.subarray(1, 4).toString() === "PNG" && png.length > 1000, png.length);

  await call("DELETE", session);

  // Scripted file-dialog answers, used in order; null is a cancelled dialog, and none are left after.
  const answersFile = path.join(process.env.HOME, "answers.json");
  writeFileSync(answersFile, JSON.stringify(["/tmp/chosen.eml", null]));
  const second = (await driver.session(program, [`--dialog-answers=${answersFile}`])).id;
  await call("POST", `${second}/url`, { url: "lumenpost://app/" });
  const answers = await call("POST", `${second}/execute/async`, {
    script: `${done} const i = window.__LUMENPOST__.invoke;
      (async () => [await i("plugin:dialog|open", { options: { multiple: true } }), await i("plugin:dialog|save", { options: {} }),
                    await i("plugin:dialog|open", { options: {} })])().then(done, (e) => done({ e }));`, args: [] });
  check("dialog answers in order", JSON.stringify(answers) === JSON.stringify([["/tmp/chosen.eml"], null, null]), answers);
  await call("DELETE", second);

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
  driver.stop();
  loopback.close();
}
finish();

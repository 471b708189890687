// What the window suites share: a small W3C WebDriver client (fetch over HTTP) for
// WebKitWebDriver, the program started with --automation, waits for a condition, the checks and
// the test's exit status, and a look at the program's processes.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, openSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

export const W3C_ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export { sleep };

let failures = 0;

/** Prints one check's outcome; a failure is counted for the exit status. */
export function check(name, ok, detail) {
  console.log(`${ok ? "ok" : "FAIL"} ${name}${ok ? "" : " " + JSON.stringify(detail)}`);
  if (!ok) failures++;
  return ok;
}

/** Ends the test: status 0 when every check passed. */
export function finish() {
  process.exit(failures === 0 ? 0 : 1);
}

/** Waits until test() gives a true value (exceptions count as "not yet"), at most ms. */
export async function until(test, ms = 15000, step = 150) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try { if (await test()) return true; } catch { /* not there yet */ }
    await sleep(step);
  }
  return false;
}

/** A TCP port on the loopback that nothing listens on at the moment. */
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** A WebKitWebDriver on its own port; env, when given, is the environment of the programs it starts.
 * The program's log (its standard output) is dropped unless LP_WINDOW_LOG names a file for it. */
export async function startDriver({ env } = {}) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const out = process.env.LP_WINDOW_LOG ? openSync(process.env.LP_WINDOW_LOG, "a") : "ignore";
  const child = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", out, "inherit"], ...(env ? { env } : {}) });
  const call = async (method, route, body, ms = 60000) => {
    const response = await fetch(base + route, {
      method, signal: AbortSignal.timeout(ms), headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return (await response.json()).value;
  };
  const ready = await until(async () => (await call("GET", "/status", undefined, 1000)).ready !== undefined, 30000, 100);
  const driver = {
    pid: child.pid,
    ready,
    call,
    /** A session with the program; args are its arguments besides --automation. */
    session: async (program, args = []) => {
      // Starting the program (a sanitizer build on a busy machine) can take minutes: this
      // deadline only bounds a hang.
      const created = await call("POST", "/session", {
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation", ...args] } } },
      }, 600000);
      if (!created || !created.sessionId) throw new Error(`no session: ${JSON.stringify(created)}`);
      return makeSession(call, `/session/${created.sessionId}`);
    },
    stop: () => child.kill("SIGTERM"),
  };
  return driver;
}

function makeSession(call, route) {
  const s = {
    id: route,
    call: (method, sub, body, ms) => call(method, route + sub, body, ms),
    open: (url = "lumenpost://app/") => call("POST", `${route}/url`, { url }),
    sync: (script, args = [], ms) => call("POST", `${route}/execute/sync`, { script, args }, ms),
    async: (script, args = [], ms = 120000) => call("POST", `${route}/execute/async`, { script, args }, ms),
    /** A command through the page's bridge: { v } with the value or { e } with the error. */
    invoke: (cmd, args = {}, ms = 120000) => call("POST", `${route}/execute/async`, {
      script: "const done = arguments[arguments.length - 1]; window.__LUMENPOST__.invoke(arguments[0], arguments[1]).then((v) => done({ v }), (e) => done({ e }));",
      args: [cmd, args],
    }, ms),
    find: async (css) => {
      const e = await call("POST", `${route}/element`, { using: "css selector", value: css });
      return e && e[W3C_ELEMENT];
    },
    /** The first element under css whose text is text (trimmed; contains: a part of it). */
    findText: async (css, text, { contains = false } = {}) => {
      const e = await s.sync(`return [...document.querySelectorAll(arguments[0])].find((n) => arguments[1] === null ||
        (arguments[2] ? n.textContent.includes(arguments[1]) : n.textContent.trim() === arguments[1])) || null;`, [css, text, contains]);
      return e && e[W3C_ELEMENT];
    },
    /** Clicks an element; a toast or a closing window may still cover it for a moment. */
    click: async (ref) => {
      if (!ref) throw new Error("no element to click");
      for (let tries = 0; ; tries += 1) {
        const answer = await call("POST", `${route}/element/${ref}/click`, {});
        if (!answer || !answer.error) return;
        if (answer.error !== "element click intercepted" || tries >= 50) throw new Error(`click: ${answer.error} ${answer.message}`);
        await sleep(200);
      }
    },
    /** Clicks the first element under css with that text (null: any). */
    clickCss: async (css, text = null, options) => {
      const ref = await s.findText(css, text, options);
      if (!ref) throw new Error(`nothing to click: ${css} ${text ?? ""}`);
      await s.click(ref);
    },
    type: async (css, text, { clear = true } = {}) => {
      const ref = await s.find(css);
      if (!ref) throw new Error(`nothing to type into: ${css}`);
      if (clear) await call("POST", `${route}/element/${ref}/clear`, {});
      await call("POST", `${route}/element/${ref}/value`, { text });
    },
    text: () => s.sync("return document.body.innerText;"),
    /** Writes the window's screenshot under folder and gives its bytes. */
    screenshot: async (folder, name) => {
      const png = Buffer.from(String(await call("GET", `${route}/screenshot`)), "base64");
      mkdirSync(folder, { recursive: true });
      writeFileSync(path.join(folder, name), png);
      return png;
    },
    close: () => call("DELETE", route).catch(() => undefined),
  };
  return s;
}

/** The processes whose parent is pid, with their names. */
export function children(pid) {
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

/** The program the driver started (by its file name) and a way to find its web process. */
export function programProcess(driver, program) {
  const name = path.basename(program).slice(0, 15);
  const app = children(driver.pid).find((c) => c.comm === name);
  if (!app) return null;
  return { ...app, web: () => children(app.pid).find((c) => c.comm.startsWith("WebKitWebProces")) || null };
}

export const rssKb = (pid) => Number((readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+)/m) || [0, 0])[1]);
export const alive = (pid) => { try { return !readFileSync(`/proc/${pid}/stat`, "utf8").includes(") Z "); } catch { return false; } };

/** A date as mail headers write it. */
export const mailDate = (date = new Date()) => date.toUTCString().replace("GMT", "+0000");

/**
 * Creates this run's own folder with doveadm. The shared Dovecot has answered "Mailbox already
 * exists" for a name no one had used while other sessions of the same user were busy; a name
 * that carries the run's tag is ours, so that answer counts when the folder is there and empty.
 */
export function createOwnFolder(conf, user, folder) {
  const doveadm = (...args) => execFileSync("doveadm", ["-c", conf, ...args], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  try {
    doveadm("mailbox", "create", "-u", user, folder);
  } catch (error) {
    if (!/already exists/i.test(String(error.stderr || error.message))) throw error;
    const status = doveadm("mailbox", "status", "-u", user, "messages", folder);
    if (!/messages=0\b/.test(status)) throw error;
  }
}

// Test bridge: the page's command channel, answered by the test from fixtures with chosen delays.
import { test as base, expect, type Page } from "@playwright/test";
import { readFileSync } from "node:fs";
import path from "node:path";
import { startPageServer, type PageServer } from "./server";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  keys: string[];
  at: number;
}

export type Answer =
  | { ok: true; value: unknown; delay?: number }
  | { ok: false; error: unknown; delay?: number };

export type Responder = (args: Record<string, unknown>, call: Call) => Answer | Promise<Answer>;

export function fixture<T = unknown>(name: string): T {
  return JSON.parse(readFileSync(path.join(__dirname, "..", "fixtures", name), "utf8")) as T;
}

export const ok = (value: unknown, delay?: number): Answer => ({ ok: true, value, delay });
export const fail = (error: unknown, delay?: number): Answer => ({ ok: false, error, delay });

export class Bridge {
  calls: Call[] = [];
  private responders = new Map<string, Responder>();
  private started = Date.now();

  on(cmd: string, responder: Responder | Answer): this {
    this.responders.set(cmd, typeof responder === "function" ? responder : () => responder);
    return this;
  }

  /// Answers this command only once the returned function is called, so that a test can see the
  /// page waiting however slow the machine is; later calls are answered at once.
  hold(cmd: string, answer: Responder | Answer): () => void {
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    const respond: Responder = typeof answer === "function" ? answer : () => answer;
    this.on(cmd, async (args, call) => {
      await released;
      return respond(args, call);
    });
    return release;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async handle(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown> {
    const call: Call = { cmd: message.cmd, args: message.args, keys: Object.keys(message.args ?? {}), at: Date.now() - this.started };
    this.calls.push(call);
    const responder = this.responders.get(message.cmd);
    const answer: Answer = responder ? await responder(message.args ?? {}, call) : fail(`command ${message.cmd} not found`);
    if (answer.delay) await new Promise((r) => setTimeout(r, answer.delay));
    return answer.ok ? { ok: true, value: answer.value } : { ok: false, error: answer.error };
  }

  async install(page: Page): Promise<void> {
    await page.exposeBinding("__lumenpostTestBridge", (_source, message) => this.handle(message));
    await page.addInitScript(() => {
      const w = window as unknown as {
        webkit: unknown;
        __lumenpostTestBridge: (m: unknown) => Promise<unknown>;
      };
      w.webkit = { messageHandlers: { lumenpost: { postMessage: (m: unknown) => w.__lumenpostTestBridge(m) } } };
      // The shell's `invoke` over the recorded handler: the value, or the error rejected.
      const handler = (w.webkit as { messageHandlers: { lumenpost: { postMessage: (m: unknown) => Promise<unknown> } } }).messageHandlers.lumenpost;
      (window as unknown as { __LUMENPOST__: unknown }).__LUMENPOST__ = Object.freeze({
        invoke: (cmd: string, args?: Record<string, unknown>) =>
          handler.postMessage({ cmd, args: args ?? {} }).then((reply) => {
            const envelope = reply as { ok?: boolean; value?: unknown; error?: unknown } | null;
            if (envelope && envelope.ok === true) return envelope.value ?? null;
            throw envelope && envelope.ok === false ? envelope.error : "The shell sent an answer without an envelope.";
          }),
      });
    });
  }
}

export const test = base.extend<{ bridge: Bridge }, { server: PageServer }>({
  server: [
    async ({}, use) => {
      const server = await startPageServer();
      await use(server);
      await server.close();
    },
    { scope: "worker" },
  ],
  bridge: [
    async ({ page }, use) => {
      const bridge = new Bridge();
      await bridge.install(page);
      await use(bridge);
    },
    { auto: true },
  ],
});

export { expect };

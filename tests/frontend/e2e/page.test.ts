import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { test, expect, ok } from "../support/bridge";
import { DIST } from "../support/server";

test.describe("page under the shell's policy", () => {
  test("built page: hashed assets with crossorigin, no inline script, dark root, title", async () => {
    const html = readFileSync(path.join(DIST, "index.html"), "utf8");
    const assets = readdirSync(path.join(DIST, "assets"));
    expect(assets.filter((f) => /^index-[A-Za-z0-9_-]{8}\.js$/.test(f))).toHaveLength(1);
    expect(assets.filter((f) => /^index-[A-Za-z0-9_-]{8}\.css$/.test(f))).toHaveLength(1);
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/index-[^"]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/index-[^"]+\.css">/);
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).toContain('<html lang="en" class="dark">');
    expect(html).toContain("<title>Penumbrix Mail</title>");
  });

  test("page mounts under the policy and reaches the bridge; remote loads are refused", async ({ page, server, bridge }) => {
    bridge.on("accounts_list", ok([]));
    bridge.on("applock_status", ok({ armed: false, unlocked: true }));
    bridge.on("settings_get", ok({}));
    const violations: string[] = [];
    page.on("console", (m) => {
      if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
    });
    const response = await page.goto(server.origin + "/");
    expect(response?.headers()["content-security-policy"]).toBe(server.policy);
    expect(response?.headers()["access-control-allow-origin"]).toBe(server.origin);
    await expect(page.locator("#root > *")).not.toHaveCount(0);
    await expect.poll(() => bridge.callsOf("accounts_list").length + bridge.callsOf("applock_status").length).toBeGreaterThan(0);
    const blocked = await page.evaluate(async () => {
      const r: string[] = [];
      try {
        await fetch("http://127.0.0.2:9/x");
        r.push("fetch ran");
      } catch {
        r.push("fetch refused");
      }
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
      r.push((window as unknown as { __inlineRan?: boolean }).__inlineRan ? "inline ran" : "inline refused");
      return r;
    });
    expect(blocked).toEqual(["fetch refused", "inline refused"]);
    expect(violations.length).toBeGreaterThan(0);
  });
});

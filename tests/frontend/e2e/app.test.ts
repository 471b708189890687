import { test, expect, ok, fail, fixture } from "../support/bridge";
import type { Bridge } from "../support/bridge";

const ACCOUNTS = fixture<{ id: string; email_address: string; imap_host: string }[]>("accounts.json");

function unlockedWith(bridge: Bridge, accounts: unknown[], autoLock = 0) {
  bridge.on("applock_status", ok({ armed: true, unlocked: true }));
  bridge.on("accounts_list", ok(accounts));
  bridge.on("settings_get", ok({ auto_lock_after_secs: autoLock }));
  bridge.on("provider_preset", ok(null));
  bridge.on("applock_lock", () => {
    bridge.on("applock_status", ok({ armed: true, unlocked: false }));
    return ok(null);
  });
}

test.describe("application screen", () => {
  test("start-up failure is logged and leads to the first-run page", async ({ page, server, bridge }) => {
    bridge.on("applock_status", fail("applock_status refused"));
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await page.goto(server.origin);
    await expect(page.locator(".page-scroll")).toBeVisible();
    expect(logged.some((t) => t.includes("failed to start"))).toBe(true);
  });

  test("one account: address as text; two: a drop-down of addresses", async ({ page, server, bridge }) => {
    unlockedWith(bridge, ACCOUNTS.slice(0, 1));
    await page.goto(server.origin);
    await expect(page.locator(".account-address")).toHaveText("ada@example.org");
    await expect(page.getByRole("combobox", { name: "Account" })).toHaveCount(0);
    for (const title of ["Refresh", "Accounts", "Contacts and keys", "Rules", "Settings", "Keys"]) {
      await expect(page.getByTitle(title, { exact: true })).toBeVisible();
    }
    await expect(page.getByRole("button", { name: "Compose" })).toBeVisible();

    unlockedWith(bridge, ACCOUNTS);
    await page.reload();
    const chooser = page.getByRole("combobox", { name: "Account" });
    await expect(chooser).toHaveValue("acc-1");
    await expect(chooser.locator("option")).toHaveText(["ada@example.org", "ada@work.example"]);
  });

  const presets: [string, unknown, boolean][] = [
    ["no preset", null, false],
    ["preset without a mailbox", { has_mailbox: false, imap_host: "imap.other.example" }, false],
    ["preset with no host", { has_mailbox: true, imap_host: null }, false],
    ["same host in another case", { has_mailbox: true, imap_host: "IMAP.Example.ORG" }, false],
    ["same host with a trailing dot", { has_mailbox: true, imap_host: "imap.example.org." }, false],
    ["another host", { has_mailbox: true, imap_host: "imap.new.example" }, true],
  ];
  for (const [name, preset, warns] of presets) {
    test(`stale-server warning: ${name}`, async ({ page, server, bridge }) => {
      unlockedWith(bridge, ACCOUNTS.slice(0, 1));
      bridge.on("provider_preset", ok(preset));
      await page.goto(server.origin);
      await expect(page.locator(".account-address")).toBeVisible();
      await expect.poll(() => bridge.callsOf("provider_preset").length).toBe(1);
      expect(bridge.callsOf("provider_preset")[0].args).toEqual({ address: "ada@example.org" });
      const warning = page.locator(".stale-warning");
      if (warns) {
        await expect(warning).toHaveText(
          "ada@example.org is still set to imap.example.org, but this domain's mail now lives at imap.new.example. Remove the account and add it again with the current server settings.",
        );
      } else {
        await page.waitForTimeout(100);
        await expect(warning).toHaveCount(0);
      }
    });
  }

  test("stale-server warning: a late answer for the previous account is dropped", async ({ page, server, bridge }) => {
    unlockedWith(bridge, ACCOUNTS);
    bridge.on("provider_preset", (args) =>
      args.address === "ada@example.org" ? ok({ has_mailbox: true, imap_host: "imap.new.example" }, 600) : ok(null, 10),
    );
    await page.goto(server.origin);
    await page.getByRole("combobox", { name: "Account" }).selectOption("acc-2");
    await page.waitForTimeout(900);
    await expect(page.locator(".stale-warning")).toHaveCount(0);
  });

  test("idle lock: first tick after the idle time; a key press postpones it", async ({ page, server, bridge }) => {
    // Some 120 ticks, each moved and settled one by one: on a busy machine that outlasts the usual budget.
    test.slow();
    await page.clock.install({ time: new Date("2026-03-02T09:00:00Z") });
    unlockedWith(bridge, ACCOUNTS.slice(0, 1), 900);
    await page.goto(server.origin);
    await expect(page.locator(".account-address")).toBeVisible();
    // Time stands still except when the test moves it: paused just ahead of the page's clock, which
    // ran on while the page loaded (for seconds on a busy machine).
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(new Date(now + 1_000));
    const settle = () => page.waitForTimeout(150);
    const advance = async (ms: number) => {
      for (let t = 0; t < ms; t += 15_000) {
        await page.clock.runFor(Math.min(15_000, ms - t));
        await settle();
      }
    };
    await advance(890_000);
    await page.keyboard.press("Shift");
    await advance(885_000);
    expect(bridge.callsOf("applock_lock")).toHaveLength(0);
    await advance(30_000);
    await expect(page.getByRole("heading", { name: "LumenPost is locked" })).toBeVisible();
    expect(bridge.callsOf("applock_lock")).toHaveLength(1);
  });

  const neverLocks: [string, boolean, number][] = [
    ["auto-lock off", true, 0],
    ["lock not armed", false, 60],
  ];
  for (const [name, armed, secs] of neverLocks) {
    test(`idle lock: ${name} never locks`, async ({ page, server, bridge }) => {
      await page.clock.install();
      unlockedWith(bridge, ACCOUNTS.slice(0, 1), secs);
      bridge.on("applock_status", ok({ armed, unlocked: true }));
      await page.goto(server.origin);
      await expect(page.locator(".account-address")).toBeVisible();
      await page.clock.runFor(3_600_000);
      expect(bridge.callsOf("applock_lock")).toHaveLength(0);
      await expect(page.locator(".account-address")).toBeVisible();
    });
  }
});

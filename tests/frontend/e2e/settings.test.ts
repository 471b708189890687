import { test, expect, ok, fail } from "../support/bridge";
import { expectNoSeriousViolations } from "../support/axe";
import { openDialog, readyScreen } from "../support/screens";
import type { Bridge } from "../support/bridge";

const SETTINGS = {
  background_sync_enabled: false,
  sync_interval_secs: 300,
  new_mail_notifications: true,
  show_account_in_notifications: true,
  message_fetch_limit: 50,
  auto_lock_after_secs: 900,
  undo_send_secs: 10,
  save_recipients_as_contacts: true,
};

function withSettings(bridge: Bridge, armed: boolean, settings: Record<string, unknown> = SETTINGS) {
  readyScreen(bridge);
  bridge.on("settings_get", ok(settings));
  bridge.on("applock_status", ok({ armed, unlocked: true }));
  bridge.on("settings_set", (a) => ok(a.settings));
  bridge.on("backup_can_restore", ok(false));
}

test.describe("settings dialog", () => {
  test("sections in order; the auto-lock choice only while armed, the interval only while background sync is on", async ({ page, server, bridge }) => {
    withSettings(bridge, false);
    await openDialog(page, server.origin, "Settings");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await expect(dialog.locator("h3")).toHaveText(["App lock", "Sending", "Backup", "Notifications", "Sync and network"]);
    await expect(dialog.locator(".applock-status")).toHaveText("Off. Your OpenPGP key is protected only by this computer’s own login and its keychain.");
    await expect(page.getByRole("combobox", { name: "Lock automatically when idle" })).toHaveCount(0);
    await expect(page.getByRole("combobox", { name: "How often" })).toHaveCount(0);
    await expect(page.getByRole("combobox", { name: "Messages to load" }).locator("option")).toHaveText(["25 most recent", "50 most recent", "100 most recent", "200 most recent"]);
    await page.getByRole("checkbox", { name: /Check for mail in the background/ }).check();
    await expect(page.getByRole("combobox", { name: "How often" })).toHaveValue("300");
    await expect.poll(() => bridge.callsOf("settings_set").length).toBeGreaterThan(0);
    expect(bridge.callsOf("settings_set").at(-1)?.args).toEqual({ settings: { ...SETTINGS, background_sync_enabled: true } });
  });

  const picks: [string, string, string, Record<string, unknown>][] = [
    ["Never stores 0", "Lock automatically when idle", "Never", { auto_lock_after_secs: 0 }],
    ["Off — send immediately stores 0", "Undo send", "Off — send immediately", { undo_send_secs: 0 }],
    ["an hour stores 3600", "Lock automatically when idle", "After an hour", { auto_lock_after_secs: 3600 }],
    ["200 most recent", "Messages to load", "200 most recent", { message_fetch_limit: 200 }],
  ];
  for (const [name, label, option, patch] of picks) {
    test(`picking ${name}; the whole settings object is sent`, async ({ page, server, bridge }) => {
      withSettings(bridge, true);
      await openDialog(page, server.origin, "Settings");
      await page.getByRole("combobox", { name: label }).selectOption({ label: option });
      await expect.poll(() => bridge.callsOf("settings_set").length).toBe(1);
      expect(bridge.callsOf("settings_set")[0].args).toEqual({ settings: { ...SETTINGS, ...patch } });
    });
  }

  test("the core's clamped answer is shown; a failure keeps the picked value and shows the error", async ({ page, server, bridge }) => {
    withSettings(bridge, true);
    bridge.on("settings_set", (a) => ok({ ...(a.settings as object), undo_send_secs: 5 }));
    await openDialog(page, server.origin, "Settings");
    const undo = page.getByRole("combobox", { name: "Undo send" });
    await undo.selectOption({ label: "20 seconds" });
    await expect(undo).toHaveValue("5");
    bridge.on("settings_set", fail({ code: "VaultLocked", message: "LumenPost is locked. Enter your PIN to continue.", recommended_action: "" }));
    await undo.selectOption({ label: "30 seconds" });
    await expect(page.locator(".settings-error")).toHaveText("LumenPost is locked. Enter your PIN to continue.");
    await expect(undo).toHaveValue("30");
  });

  test("a failed load shows the error and Close instead of an endless loading text", async ({ page, server, bridge }) => {
    withSettings(bridge, false);
    bridge.on("settings_get", ok({ auto_lock_after_secs: 0 }));
    bridge.on("applock_status", (_a, call) => (call.at > 0 && bridge.callsOf("applock_status").length > 1 ? fail("applock_status refused") : ok({ armed: false, unlocked: true })));
    await openDialog(page, server.origin, "Settings");
    await expect(page.locator(".settings-error")).toHaveText("applock_status refused");
    await expect(page.getByText("Loading settings…")).toHaveCount(0);
    await expect(page.getByRole("dialog").locator("h3")).toHaveCount(0);
    await page.getByRole("button", { name: "Close" }).click();
    await expect(page.getByRole("dialog")).toHaveCount(0);
  });

  const pins: [string, string, string][] = [
    ["12345", "12345", "Use at least 6 characters."],
    ["123456", "123457", "The two entries do not match."],
  ];
  for (const [pin, again, message] of pins) {
    test(`PIN "${pin}"/"${again}" is refused before any command`, async ({ page, server, bridge }) => {
      withSettings(bridge, false);
      await openDialog(page, server.origin, "Settings");
      await page.getByRole("button", { name: "Turn the app lock on" }).click();
      await expect(page.getByText("The PIN encrypts the private key LumenPost uses to read your encrypted mail.")).toBeVisible();
      await page.getByPlaceholder("New PIN (at least 6 characters)").fill(pin);
      await page.getByPlaceholder("Repeat it").fill(again);
      await page.getByRole("button", { name: "Set PIN" }).click();
      await expect(page.locator(".settings-error")).toHaveText(message);
      expect(bridge.callsOf("applock_arm")).toHaveLength(0);
    });
  }

  test("arming shows the recovery code in groups; Done waits for the tick; the screen asks the lock state", async ({ page, server, bridge }) => {
    withSettings(bridge, false);
    const release = bridge.hold("applock_arm", ok("ABCDEFGHIJKLMNOPQRST"));
    await openDialog(page, server.origin, "Settings");
    await page.getByRole("button", { name: "Turn the app lock on" }).click();
    await page.getByPlaceholder("New PIN (at least 6 characters)").fill("246810");
    await page.getByPlaceholder("Repeat it").fill("246810");
    const statusCalls = bridge.callsOf("applock_status").length;
    await page.getByRole("button", { name: "Set PIN" }).click();
    await expect(page.getByRole("button", { name: "Setting up…" })).toBeDisabled();
    release();
    await expect(page.locator(".recovery-code")).toHaveText("ABCDE-FGHIJ-KLMNO-PQRST");
    expect(bridge.callsOf("applock_arm")[0].args).toEqual({ pin: "246810" });
    await expect.poll(() => bridge.callsOf("applock_status").length).toBe(statusCalls + 1);
    const done = page.getByRole("button", { name: "Done" });
    await expect(done).toBeDisabled();
    await page.getByRole("checkbox", { name: "I have saved it" }).check();
    await done.click();
    await expect(page.locator(".recovery-code")).toHaveCount(0);
    await expect(page.locator(".applock-status")).toHaveText(/^On\. /);
    await expect(page.getByRole("combobox", { name: "Lock automatically when idle" })).toHaveValue("900");
  });

  test("armed: show recovery code comes ticked; turn off; lock now leads to the lock screen", async ({ page, server, bridge }) => {
    withSettings(bridge, true);
    bridge.on("applock_recovery_code", ok("ABCDEFGHIJKL"));
    bridge.on("applock_disarm", ok(null));
    await openDialog(page, server.origin, "Settings");
    await page.getByRole("button", { name: "Show recovery code" }).click();
    await expect(page.locator(".recovery-code")).toHaveText("ABCDE-FGHIJ-KL");
    await expect(page.getByRole("checkbox", { name: "I have saved it" })).toBeChecked();
    await page.getByRole("button", { name: "Done" }).click();
    await page.getByRole("button", { name: "Turn the app lock off" }).click();
    await expect(page.getByRole("button", { name: "Turn the app lock on" })).toBeVisible();
    await expect(page.getByRole("combobox", { name: "Lock automatically when idle" })).toHaveCount(0);

    bridge.on("applock_status", ok({ armed: true, unlocked: true }));
    await page.getByRole("button", { name: "Close" }).click();
    await page.getByTitle("Settings", { exact: true }).click();
    bridge.on("applock_lock", () => {
      bridge.on("applock_status", ok({ armed: true, unlocked: false }));
      return ok(null);
    });
    await page.getByRole("button", { name: "Lock now" }).click();
    await expect(page.getByRole("heading", { name: "LumenPost is locked" })).toBeVisible();
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("armed with a recovery code on show: no serious violations", async ({ page, server, bridge }) => {
      withSettings(bridge, true, { ...SETTINGS, background_sync_enabled: true });
      bridge.on("applock_recovery_code", ok("ABCDEFGHIJKLMNOPQRST"));
      await openDialog(page, server.origin, "Settings");
      await page.getByRole("button", { name: "Show recovery code" }).click();
      await expectNoSeriousViolations(page, "settings");
    });
  });
});

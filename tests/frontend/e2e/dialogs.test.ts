import { test, expect, ok } from "../support/bridge";
import { readyScreen } from "../support/screens";

const SETTINGS = {
  background_sync_enabled: false, sync_interval_secs: 300, new_mail_notifications: true, show_account_in_notifications: true,
  message_fetch_limit: 50, auto_lock_after_secs: 900, undo_send_secs: 10, save_recipients_as_contacts: true,
};

test.describe("dialogs and the keyboard", () => {
  test("keyboard only: open settings, change a setting, Tab stays inside, Escape closes and focus returns", async ({ page, server, bridge }) => {
    readyScreen(bridge);
    bridge.on("settings_get", ok(SETTINGS));
    bridge.on("settings_set", (a) => ok(a.settings));
    bridge.on("backup_can_restore", ok(false));
    let pointer = 0;
    await page.exposeFunction("__pointerSeen", () => pointer++);
    await page.addInitScript(() => window.addEventListener("pointerdown", () => (window as any).__pointerSeen(), true));
    await page.goto(server.origin);
    await expect(page.locator(".message-row").first()).toBeVisible();
    const settingsButton = page.getByTitle("Settings", { exact: true });
    await settingsButton.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await expect(dialog).toBeVisible();
    // The sections arrive after the dialog opened, so focus starts on the dialog itself.
    await expect(dialog.getByRole("button", { name: "Turn the app lock on" })).toBeVisible();
    expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);

    // Forward through every control comes back round to the first; nothing outside gets focus.
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
    }
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);

    const toggle = dialog.getByRole("checkbox", { name: /Tell me when new mail arrives/ });
    await toggle.focus();
    await page.keyboard.press("Space");
    await expect.poll(() => bridge.callsOf("settings_set").length).toBe(1);
    expect(bridge.callsOf("settings_set")[0].args).toEqual({ settings: { ...SETTINGS, new_mail_notifications: false } });

    // Single-key shortcuts of the screen do not act through the dialog.
    await dialog.getByRole("button", { name: "Turn the app lock on" }).focus();
    await page.keyboard.press("j");
    await expect(page.locator(".message-row.selected")).toHaveCount(0);

    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
    await expect(settingsButton).toBeFocused();
    expect(pointer).toBe(0);
  });

  const dialogs: [string, string, string][] = [
    ["Rules", "Rules", "rules_get"],
    ["Contacts and keys", "Contacts and keys", "contacts_list"],
    ["Keys", "PGP keys", ""],
    ["Accounts", "Mail accounts", ""],
  ];
  for (const [button, title, command] of dialogs) {
    test(`${button}: a modal dialog that closes on Escape and on Close, the screen behind it inert`, async ({ page, server, bridge }) => {
      readyScreen(bridge);
      bridge.on("rules_get", ok({ rules: [] }));
      bridge.on("rules_folders", ok([]));
      bridge.on("contacts_list", ok([]));
      bridge.on("pgp_peer_keys", ok([]));
      await page.goto(server.origin);
      await expect(page.locator(".message-row").first()).toBeVisible();
      const opener = page.getByTitle(button, { exact: true });
      await opener.click();
      const dialog = page.getByRole("dialog", { name: title });
      await expect(dialog).toHaveAttribute("aria-modal", "true");
      if (command) await expect.poll(() => bridge.callsOf(command).length).toBe(1);
      expect(await page.locator(".app-header").evaluate((e) => (e as HTMLElement).inert)).toBe(true);
      expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
      await page.keyboard.press("Escape");
      await expect(dialog).toHaveCount(0);
      await expect(opener).toBeFocused();
      expect(await page.locator(".app-header").evaluate((e) => (e as HTMLElement).inert)).toBe(false);
      await opener.click();
      await dialog.getByRole("button", { name: "Close" }).first().click();
      await expect(dialog).toHaveCount(0);
    });
  }
});

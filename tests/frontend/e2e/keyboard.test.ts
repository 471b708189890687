import { test, expect, ok, fixture } from "../support/bridge";

const ACCOUNTS = fixture<unknown[]>("accounts.json");
const FOLDERS = fixture<unknown[]>("folders.json");
const MESSAGES = fixture<Record<string, unknown>[]>("messages.json");

test("keyboard only: unlock, move in the list, open, search, bulk-star", async ({ page, server, bridge }) => {
  bridge.on("applock_status", ok({ armed: true, unlocked: false }));
  bridge.on("applock_unlock", () => {
    bridge.on("applock_status", ok({ armed: true, unlocked: true }));
    return ok(null);
  });
  bridge.on("accounts_list", ok(ACCOUNTS.slice(0, 1)));
  bridge.on("settings_get", ok({ auto_lock_after_secs: 0 }));
  bridge.on("provider_preset", ok(null));
  bridge.on("mailboxes_list", ok(FOLDERS));
  bridge.on("mailbox_archive_name", ok("Archive"));
  bridge.on("messages_list", ok(MESSAGES));
  bridge.on("messages_search", ok(MESSAGES.slice(0, 2)));
  bridge.on("messages_set_flags_bulk", (a) => ok((a.updates as unknown[]).length));
  bridge.on("message_get", (a) => ok({ uid: a.uid, uid_validity: 7, subject: `Opened ${a.uid}`, text: "" }));
  let pointer = 0;
  await page.exposeFunction("__pointerSeen", () => pointer++);
  await page.addInitScript(() => window.addEventListener("pointerdown", () => (window as any).__pointerSeen(), true));

  await page.goto(server.origin);
  await page.keyboard.type("123456");
  await page.keyboard.press("Enter");
  await expect(page.locator(".message-row")).toHaveCount(5);
  await expect(page.locator(".folder-btn")).toHaveCount(7);
  const highlighted = page.locator(".message-row.selected");
  for (const [key, uid] of [["j", "100"], ["j", "99"], ["k", "100"], ["ArrowDown", "99"], ["ArrowDown", "98"]]) {
    await page.keyboard.press(key);
    await expect(highlighted).toHaveAttribute("data-uid", uid);
  }
  await page.keyboard.press("Enter");
  await expect(page.locator(".reader-subject")).toHaveText("Opened 98");
  await page.keyboard.press("/");
  await expect(page.getByRole("searchbox", { name: "Search mail" })).toBeFocused();
  await page.keyboard.type("ada");
  await expect(page.locator(".message-row")).toHaveCount(2);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await expect(page.getByRole("checkbox", { name: "Select Subject 0" })).toBeFocused();
  await page.keyboard.press("Space");
  await expect(page.getByRole("toolbar", { name: "Selection" })).toBeVisible();
  // The selection bar sits just before the list: walk back to its Star button.
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Shift+Tab");
    const label = await page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    if (label === "Star selected messages") break;
  }
  await expect(page.getByRole("button", { name: "Star selected messages" })).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(page.locator(".list-notice")).toHaveText("1 message updated.");
  expect(pointer).toBe(0);
});

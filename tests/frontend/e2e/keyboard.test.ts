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
  // The lock screen focuses its field after its first paint: type only once it has.
  await expect(page.getByRole("textbox", { name: "PIN" })).toBeFocused();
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
  // The selection bar floats after the list: walk on to its Star button.
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press("Tab");
    const label = await page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    if (label === "Star selected messages") break;
  }
  await expect(page.getByRole("button", { name: "Star selected messages" })).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(page.locator(".list-notice")).toHaveText("1 message updated.");
  expect(pointer).toBe(0);
});

test("keyboard only: open a message, reply, send with an undo delay, undo, send again", async ({ page, server, bridge }) => {
  bridge.on("applock_status", ok({ armed: false, unlocked: true }));
  bridge.on("accounts_list", ok(ACCOUNTS.slice(0, 1)));
  bridge.on("settings_get", ok({ auto_lock_after_secs: 0, undo_send_secs: 30 }));
  bridge.on("provider_preset", ok(null));
  bridge.on("mailboxes_list", ok(FOLDERS));
  bridge.on("mailbox_archive_name", ok("Archive"));
  bridge.on("messages_list", ok(MESSAGES));
  bridge.on("identities_list", ok([]));
  bridge.on("contacts_autocomplete", ok([]));
  bridge.on("message_get", (a) => ok({ uid: a.uid, uid_validity: 7, subject: "Lunch?", from: "Bo <bo@example.org>", to: ["ada@example.org"], cc: [], text: "Noon?" }));
  const release = bridge.hold("message_send_later", () => ok({ outboxId: "o1", sendAt: Math.floor(Date.now() / 1000) + 30, warnings: [] }));
  bridge.on("outbox_withdraw", ok(null));
  let pointer = 0;
  await page.exposeFunction("__pointerSeen", () => pointer++);
  await page.addInitScript(() => window.addEventListener("pointerdown", () => (window as any).__pointerSeen(), true));

  await page.goto(server.origin);
  await expect(page.locator(".message-row")).toHaveCount(5);
  await page.keyboard.press("j");
  await page.keyboard.press("Enter");
  await expect(page.locator(".reader-subject")).toHaveText("Lunch?");
  await page.keyboard.press("r");
  const dialog = page.getByRole("dialog");
  // A reply has its recipient: the focus starts in the text, at its start.
  await expect(dialog.getByPlaceholder("Write your message…")).toBeFocused();
  expect(await dialog.getByPlaceholder("Write your message…").evaluate((t: HTMLTextAreaElement) => t.selectionStart)).toBe(0);
  await expect(dialog.getByPlaceholder("Subject")).toHaveValue("Re: Lunch?");
  await page.keyboard.type("Yes, noon works.");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  await expect(dialog.getByPlaceholder("Subject")).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(dialog.getByRole("progressbar")).toBeVisible();
  release();
  await expect(dialog).toHaveCount(0);
  const undo = page.locator(".toast").getByRole("button", { name: "Undo" });
  for (let i = 0; i < 80 && !(await undo.evaluate((b) => b === document.activeElement)); i++) await page.keyboard.press("Tab");
  await expect(undo).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(dialog.getByPlaceholder("Write your message…")).toHaveValue("Yes, noon works.");
  await expect(dialog.getByPlaceholder("To (comma-separated)")).toHaveValue("Bo <bo@example.org>");
  await expect(dialog.getByPlaceholder("Write your message…")).toBeFocused();
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  await expect(dialog.getByPlaceholder("Subject")).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(dialog).toHaveCount(0);
  expect(bridge.callsOf("message_send_later")).toHaveLength(2);
  expect(bridge.callsOf("message_send_later")[1].args.compose).toEqual(bridge.callsOf("message_send_later")[0].args.compose);
  expect(pointer).toBe(0);
});

test("keyboard: ? lists the shortcuts, s stars the open message, Delete deletes it", async ({ page, server, bridge }) => {
  bridge.on("applock_status", ok({ armed: false, unlocked: true }));
  bridge.on("accounts_list", ok(ACCOUNTS.slice(0, 1)));
  bridge.on("settings_get", ok({ auto_lock_after_secs: 0 }));
  bridge.on("provider_preset", ok(null));
  bridge.on("mailboxes_list", ok(FOLDERS));
  bridge.on("mailbox_archive_name", ok("Archive"));
  bridge.on("messages_list", ok(MESSAGES));
  bridge.on("message_get", (a) => ok({ uid: a.uid, uid_validity: 7, subject: `Opened ${a.uid}`, text: "", flagged: false }));
  bridge.on("message_set_flags", ok(null));
  bridge.on("message_delete", ok(true));
  await page.goto(server.origin);
  await expect(page.locator(".message-row")).toHaveCount(5);
  await page.keyboard.press("s");
  await page.keyboard.press("Delete");
  await page.waitForTimeout(100);
  expect(bridge.callsOf("message_set_flags")).toHaveLength(0);
  expect(bridge.callsOf("message_delete")).toHaveLength(0);

  await page.keyboard.press("?");
  const dialog = page.getByRole("dialog", { name: "Keyboard shortcuts" });
  await expect(dialog).toBeVisible();
  await expect(dialog.locator("kbd")).toContainText(["/", "c", "j or ↓", "k or ↑", "Enter", "r", "a", "f", "s", "Delete", "?"]);
  await page.keyboard.press("s");
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);

  await page.keyboard.press("j");
  await page.keyboard.press("Enter");
  await expect(page.locator(".reader-subject")).toHaveText("Opened 100");
  await page.keyboard.press("s");
  await expect(page.getByRole("button", { name: "Remove star" })).toBeVisible();
  await expect.poll(() => bridge.callsOf("message_set_flags").length).toBe(1);
  expect(bridge.callsOf("message_set_flags")[0].args).toMatchObject({ uid: 100, flagged: true });
  await page.keyboard.press("Delete");
  await expect(page.locator('.message-row[data-uid="100"]')).toHaveCount(0);
  expect(bridge.callsOf("message_delete")[0].args).toMatchObject({ uid: 100, mailbox: "INBOX" });
});

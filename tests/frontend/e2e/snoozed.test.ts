import { test, expect, ok, fail } from "../support/bridge";
import { openMessage, plainView, readyMailbox } from "../support/mailbox";
import { expectNoSeriousViolations } from "../support/axe";
import type { Page } from "@playwright/test";

// Wednesday 4 March 2026, 10:00 in Berlin.
const T0 = new Date("2026-03-04T09:00:00Z");
const S = T0.getTime() / 1000;

const ENTRIES = [
  { mailbox: "inbox", uidValidity: 7, uid: 99, until: S + 3 * 3600, snoozedAt: S - 10, subject: "Subject 1", from: "Sender 1 <s1@example.org>" },
  { mailbox: "Projects", uidValidity: 8, uid: 12, until: S + 22 * 3600, snoozedAt: S - 10, subject: null, from: null },
  { mailbox: "INBOX", uidValidity: 7, uid: 50, until: S + 2 * 86400, snoozedAt: S - 10, subject: "Later", from: "x@example.org" },
];

async function ready(page: Page, origin: string) {
  await page.clock.setFixedTime(T0);
  await page.goto(origin);
  await expect(page.locator(".message-row")).toHaveCount(5);
}

test.describe("snoozed view and snoozing", () => {
  test.use({ timezoneId: "Europe/Berlin", locale: "en-GB" });

  test("entries: folder names, missing subject and sender, times; unsnooze reloads the view and the folder", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("snoozed_list", ok(ENTRIES));
    bridge.on("message_unsnooze", ok(true));
    await ready(page, server.origin);
    await openMessage(page);
    await page.getByRole("button", { name: "Snoozed" }).click();
    await expect(page.getByText("Kept on this computer only. The messages stay in their folders on the server, so other mail apps still show them.")).toBeVisible();
    await expect(page.locator(".reader-pane")).toHaveCount(0);
    await expect.poll(() => bridge.callsOf("snoozed_list")[0]?.args).toEqual({ accountId: "acc-1" });
    const items = page.locator(".local-item");
    await expect(items.locator(".snoozed-subject")).toHaveText(["Subject 1", "(no subject)", "Later"]);
    await expect(items.locator(".snoozed-from")).toHaveText(["Sender 1 <s1@example.org>", "", "x@example.org"]);
    await expect(items.locator(".snoozed-when")).toHaveText([" Back in Inbox Today 13:00", " Back in Projects Tomorrow 08:00", /^ Back in Inbox Fri,? 6 Mar 10:00$/]);
    bridge.on("snoozed_list", ok(ENTRIES.slice(1)));
    const lists = bridge.callsOf("messages_list").length;
    await items.first().getByRole("button", { name: "Unsnooze" }).click();
    await expect(items).toHaveCount(2);
    expect(bridge.callsOf("message_unsnooze")[0].args).toEqual({ accountId: "acc-1", mailbox: "inbox", uidValidity: 7, uid: 99 });
    await expect.poll(() => bridge.callsOf("messages_list").length).toBe(lists + 1);
    bridge.on("message_unsnooze", fail({ code: "VaultLocked", message: "Unlock LumenPost first.", recommended_action: "" }));
    await items.first().getByRole("button", { name: "Unsnooze" }).click();
    await expect(page.locator(".snoozed-error")).toHaveText("Unlock LumenPost first.");
    await expect(items).toHaveCount(2);
    bridge.on("snoozed_list", ok([]));
    await page.getByRole("button", { name: "Outbox" }).click();
    bridge.on("outbox_list", ok([]));
    await page.getByRole("button", { name: "Snoozed" }).click();
    await expect(page.getByText("Nothing is snoozed.")).toBeVisible();
  });

  test("selection bar: snooze the selected messages until a preset; refusal keeps the list", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("messages_snooze", (a) => ok((a.targets as unknown[]).length));
    await ready(page, server.origin);
    await openMessage(page, 99);
    await page.getByRole("checkbox", { name: "Select Subject 1" }).check();
    await page.getByRole("checkbox", { name: "Select message" }).check();
    const picker = page.getByRole("toolbar", { name: "Selection" }).getByRole("button", { name: "Snooze selected until" });
    await picker.click();
    await expect(page.getByRole("menuitem")).toHaveText([/^In 3 hours/, /^This evening/, /^Tomorrow morning/, /^Monday morning/, /^In a week/]);
    await page.getByRole("menuitem", { name: /In 3 hours/ }).click();
    await expect(page.locator(".list-notice")).toHaveText("2 messages snoozed until Today 13:00.");
    expect(bridge.callsOf("messages_snooze")[0].args).toEqual({
      accountId: "acc-1", mailbox: "INBOX", uidValidity: 7,
      targets: [{ uid: 99, subject: "Subject 1", from: "Sender 1 <s1@example.org>" }, { uid: 97, subject: "", from: "Sender 3 <s3@example.org>" }],
      until: S + 10800,
    });
    await expect(page.locator(".message-row")).toHaveCount(3);
    await expect(page.locator(".reader-pane")).toHaveCount(0);
    await expect(page.getByRole("toolbar", { name: "Selection" })).toHaveCount(0);

    bridge.on("messages_snooze", fail({ code: "PolicyViolation", message: "A message can be snoozed for at most a year.", recommended_action: "" }));
    await page.getByRole("checkbox", { name: "Select Subject 0" }).check();
    await picker.click();
    await page.getByRole("menuitem", { name: /In a week/ }).click();
    await expect(page.locator(".list-error")).toHaveText("A message can be snoozed for at most a year.");
    await expect(page.locator(".message-row")).toHaveCount(3);
    await expect(page.getByRole("checkbox", { name: "Select Subject 0" })).toBeChecked();
  });

  test("reader: snooze the open message; no snooze button without a folder validity", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("messages_snooze", ok(1));
    await ready(page, server.origin);
    await openMessage(page, 98);
    await page.getByRole("button", { name: "Snooze until" }).click();
    await page.getByRole("menuitem", { name: /Tomorrow morning/ }).click();
    await expect(page.locator(".list-notice")).toHaveText("1 message snoozed until Tomorrow 08:00.");
    expect(bridge.callsOf("messages_snooze")[0].args).toMatchObject({ mailbox: "INBOX", uidValidity: 7, targets: [{ uid: 98, subject: "Subject 2", from: "Sender 2 <s2@example.org>" }] });
    await expect(page.locator('.message-row[data-uid="98"]')).toHaveCount(0);
    bridge.on("message_get", (a) => ok(plainView(a.uid, { uid_validity: null })));
    await openMessage(page, 100);
    await expect(page.getByRole("button", { name: "Reply", exact: true })).toBeVisible();
    await expect(page.getByRole("button", { name: "Snooze until" })).toHaveCount(0);
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("snoozed view and the open snooze menu: no serious violation", async ({ page, server, bridge }) => {
      readyMailbox(bridge);
      bridge.on("snoozed_list", ok(ENTRIES));
      await ready(page, server.origin);
      await openMessage(page, 99);
      await page.getByRole("button", { name: "Snooze until" }).click();
      await expect(page.getByRole("menu")).toBeVisible();
      await expectNoSeriousViolations(page, "snooze-menu");
      await page.getByRole("button", { name: "Snoozed" }).click();
      await expect(page.locator(".local-item")).toHaveCount(3);
      await expectNoSeriousViolations(page, "snoozed");
    });
  });
});

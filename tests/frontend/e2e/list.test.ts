import { test, expect, ok, fail, fixture } from "../support/bridge";
import type { Bridge } from "../support/bridge";
import { expectNoSeriousViolations } from "../support/axe";

const ACCOUNTS = fixture<unknown[]>("accounts.json");
const FOLDERS = fixture<{ name: string; special_use: string }[]>("folders.json");
const MESSAGES = fixture<Record<string, unknown>[]>("messages.json");

function ready(bridge: Bridge, folders: unknown = FOLDERS) {
  bridge.on("applock_status", ok({ armed: false, unlocked: true }));
  bridge.on("accounts_list", ok(ACCOUNTS.slice(0, 1)));
  bridge.on("settings_get", ok({ auto_lock_after_secs: 0 }));
  bridge.on("provider_preset", ok(null));
  bridge.on("mailboxes_list", ok(folders));
  bridge.on("messages_list", ok(MESSAGES));
  bridge.on("message_get", (a) => ok({ uid: a.uid, subject: `Opened ${a.uid}` }));
}

test.describe("folder list and message list", () => {
  test("folders labelled by special use; list loaded with the page size", async ({ page, server, bridge }) => {
    ready(bridge);
    await page.goto(server.origin);
    const buttons = page.locator(".folder-btn");
    await expect(buttons).toHaveText(["Inbox", "Sent", "Drafts", "Archive", "Spam", "All Mail", "Projects"]);
    expect(bridge.callsOf("mailboxes_list")[0].args).toEqual({ accountId: "acc-1" });
    await expect(page.locator(".message-row")).toHaveCount(5);
    expect(bridge.callsOf("messages_list")[0].args).toEqual({ accountId: "acc-1", mailbox: "INBOX", limit: 50 });
    await expect(page.locator(".unread-count")).toHaveText("2 unread of 5 shown");
    await expect(page.locator(".row-subject")).toHaveText(["Subject 0", "Subject 1", "Subject 2", "(no subject)", "(could not be read)"]);
    await expect(page.getByRole("checkbox", { name: "Select message" })).toHaveCount(1);
    await expect(page.locator('.message-row[data-uid="99"]').getByRole("img", { name: "Starred" })).toBeVisible();
    await expect(page.locator('.message-row[data-uid="98"]').getByRole("img", { name: "Has attachments" })).toBeVisible();
  });

  test("no folders: the folder error, and Retry folders loads again", async ({ page, server, bridge }) => {
    ready(bridge, []);
    await page.goto(server.origin);
    await expect(page.locator(".folder-error")).toContainText("The mail server returned no folders. Try Refresh or Retry folders.");
    bridge.on("mailboxes_list", ok(FOLDERS));
    await page.getByRole("button", { name: "Retry folders" }).click();
    await expect(page.locator(".folder-btn")).toHaveCount(7);
  });

  test("refresh after the current folder vanished: inbox by special use, else the first", async ({ page, server, bridge }) => {
    ready(bridge);
    await page.goto(server.origin);
    await page.locator(".folder-btn", { hasText: "Projects" }).click();
    await expect(page.locator(".folder-title")).toHaveText("Projects");
    bridge.on("mailboxes_list", ok([{ name: "Zeta", special_use: "Custom" }, { name: "Posteingang", special_use: "Inbox" }]));
    await page.getByTitle("Refresh").click();
    await expect(page.locator(".folder-title")).toHaveText("Inbox");
    await expect.poll(() => bridge.callsOf("messages_list").at(-1)?.args.mailbox).toBe("Posteingang");
  });

  test("stale list answers: folder A slow then B fast shows B", async ({ page, server, bridge }) => {
    ready(bridge);
    bridge.on("messages_list", (a) =>
      a.mailbox === "Projects" ? ok([{ ...MESSAGES[0], uid: 1, subject: "from Projects" }], 600) :
      a.mailbox === "Drafts" ? ok([{ ...MESSAGES[0], uid: 2, subject: "from Drafts" }], 20) : ok(MESSAGES));
    await page.goto(server.origin);
    await expect(page.locator(".message-row")).toHaveCount(5);
    await page.locator(".folder-btn", { hasText: "Projects" }).click();
    await page.locator(".folder-btn", { hasText: "Drafts" }).click();
    await page.waitForTimeout(900);
    await expect(page.locator(".row-subject")).toHaveText(["from Drafts"]);
  });

  test("a search starts at once; keys typed while it runs wait, and only the latest text runs next; blanks list the folder; clear button", async ({ page, server, bridge }) => {
    ready(bridge);
    const held: (() => void)[] = [];
    bridge.on("messages_search", (a) => new Promise((resolve) => {
      held.push(() => resolve(ok([{ ...MESSAGES[0], uid: 5, subject: `hit ${a.query}` }])));
    }));
    await page.goto(server.origin);
    await expect(page.locator(".message-row")).toHaveCount(5);
    const box = page.getByRole("searchbox", { name: "Search mail" });
    await box.pressSequentially("abc", { delay: 40 });
    await expect(box).toHaveValue("abc");
    // "a" went out with the first key; "ab" and "abc" wait for its answer, which is not shown.
    await expect.poll(() => bridge.callsOf("messages_search").length).toBe(1);
    expect(bridge.callsOf("messages_search").map((c) => c.args.query)).toEqual(["a"]);
    held.shift()!();
    await expect.poll(() => bridge.callsOf("messages_search").length).toBe(2);
    expect(bridge.callsOf("messages_search").map((c) => c.args)).toEqual([
      { accountId: "acc-1", mailbox: "INBOX", query: "a", limit: 50 },
      { accountId: "acc-1", mailbox: "INBOX", query: "abc", limit: 50 },
    ]);
    await expect(page.getByRole("progressbar", { name: "Loading messages" })).toBeVisible();
    await expect(page.locator(".row-subject", { hasText: "hit a" })).toHaveCount(0);
    held.shift()!();
    await expect(page.locator(".row-subject")).toHaveText(["hit abc"]);
    const lists = bridge.callsOf("messages_list").length;
    await box.fill("   ");
    await expect(page.locator(".message-row")).toHaveCount(5);
    expect(bridge.callsOf("messages_list").length).toBe(lists + 1);
    expect(bridge.callsOf("messages_search")).toHaveLength(2);
    await page.getByRole("button", { name: "Clear search" }).click();
    await expect(box).toHaveValue("");
  });

  test("list time-out shows its text and an empty list", async ({ page, server, bridge }) => {
    await page.clock.install();
    ready(bridge);
    bridge.on("messages_list", () => new Promise(() => {}));
    await page.goto(server.origin);
    await expect(page.getByText("Loading inbox…")).toBeVisible();
    await page.clock.runFor(45_100);
    await expect(page.locator(".list-error")).toHaveText("Mail server did not respond. Check the account settings and try Refresh.");
    await expect(page.getByText("No messages.")).toBeVisible();
  });

  test("opening: latest request wins; sends the row's UIDVALIDITY; marks the row seen", async ({ page, server, bridge }) => {
    ready(bridge);
    // The first open is answered only after the second one is shown, however slow the machine.
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    let lateAnswered = false;
    bridge.on("message_get", async (a) => {
      if (a.uid === 99) {
        await released;
        lateAnswered = true;
      }
      return ok({ uid: a.uid, subject: `Opened ${a.uid}` });
    });
    await page.goto(server.origin);
    await page.locator('.message-row[data-uid="99"] .row-open').click();
    await page.locator('.message-row[data-uid="97"] .row-open').click();
    await expect(page.locator(".reader-subject")).toHaveText("Opened 97");
    release();
    await expect.poll(() => lateAnswered).toBe(true);
    // One turn of the page's event loop for the late answer to arrive.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    await expect(page.locator(".reader-subject")).toHaveText("Opened 97");
    expect(bridge.callsOf("message_get")[1].args).toEqual({ accountId: "acc-1", mailbox: "INBOX", uid: 97, expectedUidValidity: 7 });
    await expect(page.locator('.message-row[data-uid="97"]')).not.toHaveClass(/unseen/);
    await expect(page.locator(".unread-count")).toHaveText("1 unread of 5 shown");
  });

  test("mark read keeps answered and flagged; notice counts", async ({ page, server, bridge }) => {
    ready(bridge);
    bridge.on("messages_set_flags_bulk", (a) => ok((a.updates as unknown[]).length));
    await page.goto(server.origin);
    await page.getByRole("checkbox", { name: "Select Subject 1" }).check();
    await page.getByRole("button", { name: "Mark selected messages read" }).click();
    await expect(page.locator(".list-notice")).toHaveText("1 message updated.");
    expect(bridge.callsOf("messages_set_flags_bulk")[0].args).toEqual({
      accountId: "acc-1", mailbox: "INBOX", updates: [{ uid: 99, seen: true, flagged: true, answered: true }], expectedUidValidity: 7,
    });
    await expect(page.locator(".selection-bar")).toHaveCount(0);
    await page.getByRole("checkbox", { name: "Select Subject 0" }).check();
    await page.getByRole("checkbox", { name: "Select Subject 2" }).check();
    await page.getByRole("button", { name: "Star selected messages" }).click();
    await expect(page.locator(".list-notice")).toHaveText("2 messages updated.");
    expect(bridge.callsOf("messages_set_flags_bulk")[1].args.updates).toEqual([
      { uid: 100, seen: true, flagged: true, answered: false },
      { uid: 98, seen: true, flagged: true, answered: false },
    ]);
  });

  const deletes: [boolean, number, string][] = [
    [false, 1, "1 message permanently deleted; this account has no Trash folder."],
    [true, 2, "2 messages moved to Trash."],
  ];
  for (const [recoverable, changed, text] of deletes) {
    test(`bulk delete: ${text}`, async ({ page, server, bridge }) => {
      ready(bridge);
      bridge.on("messages_delete_bulk", ok({ changed, recoverable }));
      await page.goto(server.origin);
      await page.locator('.message-row[data-uid="100"] .row-open').click();
      await expect(page.locator(".reader-subject")).toBeVisible();
      await page.getByRole("checkbox", { name: "Select Subject 0" }).check();
      if (changed === 2) await page.getByRole("checkbox", { name: "Select Subject 1" }).check();
      await page.getByRole("button", { name: "Delete selected messages" }).click();
      await expect(page.locator(".list-notice")).toHaveText(text);
      await expect(page.locator(".message-row")).toHaveCount(5 - changed);
      await expect(page.locator(".reader-subject")).toHaveCount(0);
    });
  }

  test("failed bulk action keeps list and selection; archive hidden in the archive folder", async ({ page, server, bridge }) => {
    ready(bridge);
    bridge.on("messages_move_bulk", fail("move refused"));
    await page.goto(server.origin);
    await page.getByRole("checkbox", { name: "Select Subject 0" }).check();
    await page.getByRole("button", { name: "Archive selected messages" }).click();
    await expect(page.locator(".list-error")).toHaveText("move refused");
    await expect(page.locator(".message-row")).toHaveCount(5);
    await expect(page.getByRole("checkbox", { name: "Select Subject 0" })).toBeChecked();
    expect(bridge.callsOf("messages_move_bulk")[0].args.toMailbox).toBe("Archive");
    await page.locator(".folder-btn", { hasText: "Archive" }).click();
    await page.getByRole("checkbox", { name: "Select Subject 0" }).check();
    await expect(page.getByRole("button", { name: "Delete selected messages" })).toBeVisible();
    await expect(page.getByRole("button", { name: "Archive selected messages" })).toHaveCount(0);
  });

  test("virtualised: 10,000 rows keep at most 100 in the document", async ({ page, server, bridge }) => {
    // Building and answering 10,000 rows takes its time on a small or busy machine: the waits
    // are for the rows, under a generous deadline, not for a fixed time.
    test.setTimeout(180_000);
    const rows = { timeout: 120_000 };
    ready(bridge);
    const many = Array.from({ length: 10_000 }, (_, i) => ({ ...MESSAGES[0], uid: 20_000 - i, subject: `Row ${i}` }));
    bridge.on("messages_list", ok(many));
    await page.goto(server.origin);
    await expect(page.locator(".row-subject").first()).toHaveText("Row 0", rows);
    expect(await page.locator(".message-row").count()).toBeLessThanOrEqual(100);
    await page.locator(".message-scroll").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await expect(page.locator(".row-subject", { hasText: "Row 9999" })).toBeVisible(rows);
    expect(await page.locator(".message-row").count()).toBeLessThanOrEqual(100);
    // The drawn rows still tell their place in the whole list.
    await expect(page.locator(".message-row").last()).toHaveAttribute("aria-posinset", "10000");
    await expect(page.locator(".message-row").last()).toHaveAttribute("aria-setsize", "10000");
    const height = await page.locator(".message-row").first().evaluate((el) => el.getBoundingClientRect().height);
    expect(height).toBeGreaterThanOrEqual(78);
  });

  test("Refresh with the list scrolled down draws the rows from the top again", async ({ page, server, bridge }) => {
    ready(bridge);
    const many = Array.from({ length: 50 }, (_, i) => ({ ...MESSAGES[0], uid: 5000 - i, subject: `Row ${i}` }));
    bridge.on("messages_list", ok(many));
    await page.goto(server.origin);
    await expect(page.locator(".row-subject").first()).toHaveText("Row 0");
    await page.locator(".message-scroll").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await expect(page.locator(".row-subject", { hasText: "Row 49" })).toBeVisible();
    await page.getByRole("button", { name: "Refresh" }).click();
    await expect(page.locator(".row-subject", { hasText: /^Row 0$/ })).toBeVisible();
  });

  test("dates: the time today, month and day this year, the year for any other year", async ({ page, server, bridge }) => {
    ready(bridge);
    const now = new Date();
    const at = (y: number, m: number, d: number) => Math.floor(new Date(y, m, d, 12).getTime() / 1000);
    const thisYear = now.getMonth() === 0 && now.getDate() === 1 ? at(now.getFullYear(), 0, 2) : at(now.getFullYear(), 0, 1);
    const rows = [[1, at(9999, 11, 31)], [2, at(1900, 11, 31)], [3, at(2019, 11, 31)], [4, thisYear]]
      .map(([uid, date_unix]) => ({ ...MESSAGES[0], uid, subject: `D${uid}`, date_unix }));
    bridge.on("messages_list", ok(rows));
    await page.goto(server.origin);
    await expect(page.locator(".row-date")).toHaveCount(4);
    const dates = await page.locator(".row-date").allTextContents();
    expect(dates.slice(0, 3).map((d) => /9999|1900|2019/.exec(d)?.[0])).toEqual(["9999", "1900", "2019"]);
    expect(dates[3]).not.toContain(String(now.getFullYear()));
  });

  test("Escape leaves the search field, so the next key is a shortcut again", async ({ page, server, bridge }) => {
    ready(bridge);
    bridge.on("messages_search", ok([]));
    bridge.on("identities_list", ok([]));
    bridge.on("contacts_autocomplete", ok([]));
    await page.goto(server.origin);
    const field = page.getByRole("searchbox", { name: "Search mail" });
    await field.click();
    await field.pressSequentially("ab");
    await page.keyboard.press("Escape");
    await expect(field).not.toBeFocused();
    await page.keyboard.press("c");
    await expect(page.getByRole("dialog")).toBeVisible();
    await expect(field).toHaveValue("ab");
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("ready screen with an open message and a selection", async ({ page, server, bridge }) => {
      ready(bridge);
      await page.goto(server.origin);
      await page.locator('.message-row[data-uid="100"] .row-open').click();
      await page.getByRole("checkbox", { name: "Select Subject 1" }).check();
      await expect(page.locator(".reader-subject")).toBeVisible();
      await expectNoSeriousViolations(page, "ready");
    });
  });
});

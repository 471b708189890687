// The window as used day to day: folder order, rows that stay put, the restore page, focus, links.
import { test, expect, ok } from "../support/bridge";
import type { Page } from "@playwright/test";
import { readyMailbox, plainView, MESSAGES } from "../support/mailbox";
import { readyScreen } from "../support/screens";

type FolderRow = { name: string; special_use: string; delimiter: string | null };

const FOLDERS: FolderRow[] = [
  { name: "INBOX", special_use: "Inbox", delimiter: "/" },
  { name: "Sent Items", special_use: "Sent", delimiter: "/" },
  { name: "Drafts", special_use: "Drafts", delimiter: "/" },
  { name: "Archive", special_use: "Archive", delimiter: "/" },
  { name: "Bulk", special_use: "Junk", delimiter: "/" },
  { name: "Bin", special_use: "Trash", delimiter: "/" },
  { name: "All Mail", special_use: "AllMail", delimiter: "/" },
  { name: "alpha", special_use: "Custom", delimiter: "/" },
  { name: "Beta", special_use: "Custom", delimiter: "/" },
  { name: "Beta/Child", special_use: "Custom", delimiter: "/" },
  { name: "zeta 10", special_use: "Custom", delimiter: "/" },
  { name: "zeta 9", special_use: "Custom", delimiter: "/" },
];
const SHOWN = ["Inbox", "Sent", "Drafts", "Archive", "Spam", "Trash", "All Mail", "alpha", "Beta", "Beta/Child", "zeta 9", "zeta 10"];

// A few fixed shuffles of the list, Inbox last among them, so that the order shown cannot come from the server's.
function shuffles(): FolderRow[][] {
  const out: FolderRow[][] = [[...FOLDERS].reverse()];
  let seed = 7;
  for (let n = 0; n < 3; n++) {
    const list = [...FOLDERS];
    for (let i = list.length - 1; i > 0; i--) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      const j = seed % (i + 1);
      [list[i], list[j]] = [list[j], list[i]];
    }
    out.push(list);
  }
  return out;
}

const rowTop = (page: Page, uid: number) =>
  page.locator(`.message-row[data-uid="${uid}"]`).evaluate((el) => Math.round(el.getBoundingClientRect().top));

test.describe("the window, day to day", () => {
  for (const [i, order] of shuffles().entries()) {
    test(`folder order ${i}: Inbox first, special folders in a fixed order, the rest by name; the rules menu alike`, async ({ page, server, bridge }) => {
      readyMailbox(bridge);
      bridge.on("mailboxes_list", ok(order));
      bridge.on("rules_get", ok({ rules: [] }));
      bridge.on("rules_folders", ok(order.map((f, k) => ({ id: `f${k}`, name: f.name }))));
      await page.goto(server.origin);
      await expect(page.locator(".folder-btn")).toHaveText(SHOWN);
      await page.getByTitle("Rules", { exact: true }).click();
      await page.getByRole("button", { name: "New rule" }).click();
      const menu = page.getByRole("combobox", { name: "Folder to move to" });
      const names = await menu.locator("option").evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value === "" ? null : o.textContent).filter((t) => t !== null));
      expect(names).toEqual(["INBOX", "Sent Items", "Drafts", "Archive", "Bulk", "Bin", "All Mail", "alpha", "Beta", "Beta/Child", "zeta 9", "zeta 10"]);
    });
  }

  // Every banner and bar that comes and goes over the list leaves the rows where they were.
  const appearing: [string, (page: Page, bridge: import("../support/bridge").Bridge) => Promise<void>][] = [
    ["a notice after a bulk action", async (page, bridge) => {
      bridge.on("messages_set_flags_bulk", ok(1));
      await page.getByRole("checkbox", { name: "Select Subject 0" }).check();
      await page.getByRole("button", { name: "Mark selected messages read" }).click();
      await expect(page.locator(".list-notice")).toHaveText("1 message updated.");
    }],
    ["a notice from the reader", async (page, bridge) => {
      bridge.on("message_move", ok({ queued: false }));
      await page.locator('.message-row[data-uid="99"] .row-open').click();
      await page.getByRole("button", { name: "Move to Archive" }).click();
      await expect(page.locator(".list-notice")).toBeVisible();
    }],
    ["an error after a failed bulk action", async (page, bridge) => {
      bridge.on("messages_set_flags_bulk", { ok: false, error: { code: "ServerUnavailable", message: "no server", recommended_action: "" } });
      await page.getByRole("checkbox", { name: "Select Subject 0" }).check();
      await page.getByRole("button", { name: "Star selected messages" }).click();
      await expect(page.locator(".list-error")).toHaveText("no server");
    }],
    ["the selection bar", async (page) => {
      await page.getByRole("checkbox", { name: "Select Subject 0" }).check();
      await expect(page.getByRole("toolbar", { name: "Selection" })).toBeVisible();
    }],
  ];
  for (const [what, act] of appearing) {
    test(`rows stay put when ${what} appears`, async ({ page, server, bridge }) => {
      readyMailbox(bridge);
      bridge.on("mailbox_archive_name", ok("Archive"));
      await page.goto(server.origin);
      await expect(page.locator(".message-row")).toHaveCount(5);
      // The first row: a banner inserted above the list would push it (and every other) down.
      const before = await rowTop(page, 100);
      await act(page, bridge);
      expect(await rowTop(page, 100)).toBe(before);
    });
  }

  test("first-run restore: the summary and its password form stay until Done; counts of one are singular", async ({ page, server, bridge }) => {
    readyScreen(bridge, []);
    bridge.on("backup_can_restore", ok(true));
    bridge.on("plugin:dialog|open", ok("/media/b.lumenpostbackup"));
    bridge.on("account_set_password", ok(null));
    bridge.on("backup_restore", () => {
      readyScreen(bridge);
      return ok({ accounts: 1, mailboxes: 1, messages: 1, contacts: 1, rules: 1, identitiesRestored: 1,
        accountsNeedingPassword: [{ id: "acc-1", display_name: "Ada", email_address: "ada@example.org" }] });
    });
    await page.goto(server.origin);
    await page.getByRole("button", { name: "Moving from another computer? Restore a LumenPost backup" }).click();
    await page.getByRole("button", { name: "Restore a backup" }).click();
    await page.getByPlaceholder("The backup’s passphrase").fill("correct horse battery");
    await page.getByRole("button", { name: "Choose the backup file" }).click();
    const summary = page.getByRole("region", { name: "Restore summary" });
    await expect(summary).toContainText("1 account, 1 stored message, 1 contact, 1 rule, 1 encryption identity.");
    await summary.getByPlaceholder("Mail password").fill("secret");
    await summary.getByRole("button", { name: "Save" }).click();
    await expect(summary).toContainText("Password saved and checked with the server.");
    expect(bridge.callsOf("accounts_list")).toHaveLength(1);
    await expect(page.getByText("No saved password")).toHaveCount(0);
    await summary.getByRole("button", { name: "Done" }).click();
    await expect(page.locator(".message-row").first()).toBeVisible();
    expect(bridge.callsOf("accounts_list")).toHaveLength(2);
  });

  test("the contacts dialog says it is loading, not that there are none, until the list comes", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("peer_keys_list", ok([]));
    const release = bridge.hold("contacts_list", ok([{ id: "c1", displayName: "Bo", addresses: ["bo@example.org"], notes: null }]));
    await page.goto(server.origin);
    await page.getByTitle("Contacts and keys", { exact: true }).click();
    await expect(page.locator(".contacts-loading")).toHaveText("Loading contacts…");
    await expect(page.getByText("No contacts yet")).toHaveCount(0);
    release();
    await expect(page.locator(".contact-row")).toHaveCount(1);
    await expect(page.locator(".contacts-loading")).toHaveCount(0);
  });

  for (const field of ["To (comma-separated)", "Subject", "Write your message…"]) {
    test(`Keep writing gives the focus back to the field left: ${field}`, async ({ page, server, bridge }) => {
      readyMailbox(bridge);
      await page.goto(server.origin);
      await page.getByRole("button", { name: "Compose" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByPlaceholder(field).fill("typed");
      await page.keyboard.press("Escape");
      await dialog.getByRole("button", { name: "Keep writing" }).click();
      await expect(dialog.getByPlaceholder(field)).toBeFocused();
      await page.keyboard.type(" more");
      await expect(dialog.getByPlaceholder(field)).toHaveValue("typed more");
    });
  }

  test("the search box has one clear button; the attachment mark and delete are drawn icons", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("messages_search", ok(MESSAGES));
    await page.goto(server.origin);
    const search = page.getByRole("searchbox", { name: "Search mail" });
    await search.fill("ada");
    await expect(page.getByRole("button", { name: "Clear search" })).toHaveCount(1);
    // A plain text field: no engine adds a clear button of its own.
    expect(await search.evaluate((el) => (el as HTMLInputElement).type)).toBe("text");
    await expect(page.locator('.message-row [aria-label="Has attachments"] svg')).toHaveCount(1);
    await expect(page.locator('.message-row [aria-label="Has attachments"]')).toHaveText("");
    await page.getByRole("checkbox", { name: "Select Subject 0" }).check();
    await expect(page.getByRole("button", { name: "Delete selected messages" }).locator("svg")).toHaveCount(1);
    await expect(page.locator(".folder-btn .tag")).toHaveCount(0);
  });

  test("a link the shell hands over runs the reader's link steps: allowed ones reach the opener, others show the notice", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    let listener = 0;
    bridge.on("plugin:event|listen", () => ok(++listener));
    bridge.on("plugin:opener|open_url", ok(null));
    bridge.on("message_get", (a) => ok(plainView(a.uid, { sanitized_html: '<p><a href="https://example.org/a">a</a></p>' })));
    await page.goto(server.origin);
    await page.locator('.message-row[data-uid="99"] .row-open').click();
    await expect(page.locator("iframe.message-frame")).toBeVisible();
    await expect.poll(() => bridge.callsOf("plugin:event|listen").some((c) => c.args.event === "lumenpost://link-clicked")).toBe(true);
    const deliver = (url: string) => page.evaluate((u) => (window as unknown as { __lumenpostDispatch: (e: string, id: number, p: unknown) => void })
      .__lumenpostDispatch("lumenpost://link-clicked", 1, { url: u }), url);
    await deliver("HTTPS://Example.org");
    await expect.poll(() => bridge.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual(["https://example.org/"]);
    for (const bad of ["javascript:alert(1)", "file:///etc/passwd", "relative/path"]) {
      await deliver(bad);
      await expect(page.locator(".reader-notice")).toHaveText("LumenPost blocked an unsafe or invalid link.");
    }
    expect(bridge.callsOf("plugin:opener|open_url")).toHaveLength(1);
    // A click inside the frame takes the same steps.
    await page.frameLocator("iframe.message-frame").locator("a").click();
    await expect.poll(() => bridge.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual(["https://example.org/", "https://example.org/a"]);
    await expect(page.locator(".reader-notice")).toHaveCount(0);
  });
});



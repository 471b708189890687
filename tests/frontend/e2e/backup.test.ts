import { test, expect, ok, fail } from "../support/bridge";
import { expectNoSeriousViolations } from "../support/axe";
import { openDialog, readyScreen } from "../support/screens";
import type { Bridge } from "../support/bridge";

const FILTERS = [{ name: "LumenPost backup", extensions: ["lumenpostbackup"] }];
const REPORT = {
  accounts: 2, mailboxes: 9, messages: 310, contacts: 4, rules: 1, identitiesRestored: 2,
  accountsNeedingPassword: [
    { id: "acc-1", display_name: "Ada", email_address: "ada@example.org" },
    { id: "acc-2", display_name: "Work", email_address: "ada@work.example" },
  ],
};

function withSettings(bridge: Bridge, canRestore: boolean) {
  readyScreen(bridge);
  bridge.on("settings_get", ok({ auto_lock_after_secs: 0, undo_send_secs: 10, message_fetch_limit: 50, sync_interval_secs: 300 }));
  bridge.on("backup_can_restore", ok(canRestore));
}

async function openBackup(page: import("@playwright/test").Page, origin: string) {
  await openDialog(page, origin, "Settings");
  await expect(page.getByRole("heading", { name: "Backup" })).toBeVisible();
}

test.describe("backup and restore panel", () => {
  test.describe("at midnight east of Greenwich", () => {
    test.use({ timezoneId: "Asia/Tokyo" });
    test("the offered name carries the UTC date, the day before", async ({ page, server, bridge }) => {
      await page.clock.setFixedTime(new Date("2026-03-02T15:30:00Z"));
      withSettings(bridge, false);
      bridge.on("plugin:dialog|save", ok(null));
      await openBackup(page, server.origin);
      expect(await page.evaluate(() => new Date().getDate())).toBe(3);
      await page.getByRole("button", { name: "Make a backup" }).click();
      await page.getByRole("textbox", { name: "Backup passphrase", exact: true }).fill("correct horse battery");
      await page.getByRole("textbox", { name: "Repeat backup passphrase" }).fill("correct horse battery");
      await page.getByRole("button", { name: "Choose where to save" }).click();
      await expect.poll(() => bridge.callsOf("plugin:dialog|save").length).toBe(1);
      expect(bridge.callsOf("plugin:dialog|save")[0].args).toEqual({ options: { defaultPath: "LumenPost-backup-2026-03-02.lumenpostbackup", filters: FILTERS } });
      // A cancelled dialog writes nothing and shows nothing.
      await page.waitForTimeout(100);
      expect(bridge.callsOf("backup_export")).toHaveLength(0);
      await expect(page.getByRole("alert")).toHaveCount(0);
    });
  });

  const refusals: [string, string, string][] = [
    ["eleven characters", "abcdefghijk", "Use at least 12 characters. The passphrase is the only thing protecting the file."],
    ["a different repetition", "abcdefghijkl", "The two passphrases do not match."],
  ];
  for (const [name, pass, message] of refusals) {
    test(`export: ${name} is refused before any dialog opens`, async ({ page, server, bridge }) => {
      withSettings(bridge, false);
      await openBackup(page, server.origin);
      await page.getByRole("button", { name: "Make a backup" }).click();
      await page.getByPlaceholder("Backup passphrase (at least 12 characters)").fill(pass);
      await page.getByPlaceholder("Repeat it").fill("abcdefghijk");
      await page.getByRole("button", { name: "Choose where to save" }).click();
      await expect(page.locator(".backup-panel [role=alert]")).toHaveText(message);
      expect(bridge.callsOf("plugin:dialog|save")).toHaveLength(0);
    });
  }

  test("export writes, reports the counts and returns to idle; a failure keeps the view", async ({ page, server, bridge }) => {
    withSettings(bridge, false);
    bridge.on("plugin:dialog|save", ok("/home/ada/b.lumenpostbackup"));
    bridge.on("backup_export", fail({ code: "StorageFailure", message: "The backup could not be written there. Choose another folder and try again.", recommended_action: "" }));
    await openBackup(page, server.origin);
    await page.getByRole("button", { name: "Make a backup" }).click();
    await page.getByPlaceholder("Backup passphrase (at least 12 characters)").fill("twelve chars");
    await page.getByPlaceholder("Repeat it").fill("twelve chars");
    await page.getByRole("button", { name: "Choose where to save" }).click();
    await expect(page.locator(".backup-panel [role=alert]")).toHaveText("The backup could not be written there. Choose another folder and try again.");
    await expect(page.getByPlaceholder("Repeat it")).toHaveValue("twelve chars");
    const release = bridge.hold("backup_export", ok({ accounts: 1, mailboxes: 7, messages: 250, contacts: 3, rules: 2 }));
    await page.getByRole("button", { name: "Choose where to save" }).click();
    await expect(page.getByRole("button", { name: "Writing…" })).toBeDisabled();
    release();
    await expect(page.locator(".backup-panel [role=status]")).toHaveText(
      "Backup written: 1 account, 250 stored messages, 3 contacts, 2 rules, and your encryption keys. Keep the passphrase somewhere safe — without it the file cannot be opened by anyone, including you.",
    );
    expect(bridge.callsOf("backup_export").at(-1)?.args).toEqual({ passphrase: "twelve chars", destination: "/home/ada/b.lumenpostbackup" });
    await expect(page.locator(".backup-panel [role=alert]")).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Make a backup" })).toBeVisible();
  });

  test("restore is disabled with its reason while the installation is not fresh", async ({ page, server, bridge }) => {
    withSettings(bridge, false);
    await openBackup(page, server.origin);
    const restore = page.getByRole("button", { name: "Restore a backup" });
    await expect(restore).toBeDisabled();
    await expect(restore).toHaveAttribute("title", "Restore only works in a fresh installation with no accounts, contacts or rules.");
    await expect(page.getByText("Restore is available only in a fresh installation, so it can never overwrite mail you have here.")).toBeVisible();
  });

  test("restore: needs a passphrase; a list or nothing from the dialog restores nothing; two accounts give two password forms", async ({ page, server, bridge }) => {
    withSettings(bridge, true);
    await openBackup(page, server.origin);
    await page.getByRole("button", { name: "Restore a backup" }).click();
    const choose = page.getByRole("button", { name: "Choose the backup file" });
    await expect(choose).toBeDisabled();
    await page.getByPlaceholder("The backup’s passphrase").fill("correct horse battery");
    for (const answer of [null, ["/a", "/b"]]) {
      bridge.on("plugin:dialog|open", ok(answer));
      const before = bridge.callsOf("plugin:dialog|open").length;
      await choose.click();
      await expect.poll(() => bridge.callsOf("plugin:dialog|open").length).toBe(before + 1);
      await page.waitForTimeout(100);
    }
    expect(bridge.callsOf("plugin:dialog|open")[0].args).toEqual({ options: { multiple: false, directory: false, filters: FILTERS } });
    expect(bridge.callsOf("backup_restore")).toHaveLength(0);
    bridge.on("plugin:dialog|open", ok("/media/b.lumenpostbackup"));
    const release = bridge.hold("backup_restore", ok(REPORT));
    await choose.click();
    await expect(page.getByRole("button", { name: "Checking and restoring…" })).toBeDisabled();
    release();
    const summary = page.getByRole("region", { name: "Restore summary" });
    await expect(summary).toContainText("2 accounts, 310 stored messages, 4 contacts, 1 rule, 2 encryption identities.");
    await expect(summary).toContainText("Enter the mail password for each restored account:");
    await expect(summary.getByPlaceholder("Mail password")).toHaveCount(2);
    expect(bridge.callsOf("backup_restore")[0].args).toEqual({ source: "/media/b.lumenpostbackup", passphrase: "correct horse battery" });
    await summary.getByRole("button", { name: "Done" }).click();
    await expect(summary).toHaveCount(0);
  });

  test("first-run page: restore a backup; the accounts load when the summary is done", async ({ page, server, bridge }) => {
    readyScreen(bridge, []);
    bridge.on("backup_can_restore", ok(true));
    bridge.on("plugin:dialog|open", ok("/media/b.lumenpostbackup"));
    bridge.on("backup_restore", () => {
      readyScreen(bridge);
      return ok({ ...REPORT, accountsNeedingPassword: REPORT.accountsNeedingPassword.slice(0, 1) });
    });
    await page.goto(server.origin);
    await page.getByRole("button", { name: "Moving from another computer? Restore a LumenPost backup" }).click();
    await expect(page.getByRole("button", { name: "Make a backup" })).toHaveCount(0);
    await page.getByRole("button", { name: "Restore a backup" }).click();
    await page.getByPlaceholder("The backup’s passphrase").fill("correct horse battery");
    await page.getByRole("button", { name: "Choose the backup file" }).click();
    // The summary with its password form stays until the user is done with it.
    const summary = page.getByRole("region", { name: "Restore summary" });
    await expect(summary.getByPlaceholder("Mail password")).toHaveCount(1);
    expect(bridge.callsOf("accounts_list")).toHaveLength(1);
    await summary.getByRole("button", { name: "Done" }).click();
    await expect(page.locator(".message-row").first()).toBeVisible();
    await expect.poll(() => bridge.callsOf("accounts_list").length).toBe(2);
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("first-run restore panel: no serious violations", async ({ page, server, bridge }) => {
      readyScreen(bridge, []);
      bridge.on("backup_can_restore", ok(true));
      await page.goto(server.origin);
      await page.getByRole("button", { name: "Moving from another computer? Restore a LumenPost backup" }).click();
      await page.getByRole("button", { name: "Restore a backup" }).click();
      await expectNoSeriousViolations(page, "first-run-restore");
    });
  });
});

test.describe("account password form", () => {
  test("Save needs text; a refusal keeps the typed password; success leaves only the confirmation", async ({ page, server, bridge }) => {
    readyScreen(bridge);
    bridge.on("identities_list", ok([]));
    bridge.on("account_set_password", fail({ code: "AuthenticationFailed", message: "The server refused the login.", recommended_action: "" }));
    await openDialog(page, server.origin, "Accounts");
    await page.getByRole("button", { name: "Enter the password for ada@example.org again" }).click();
    const field = page.getByRole("textbox", { name: "Mail password for ada@example.org" });
    const save = page.locator(".password-form").getByRole("button", { name: "Save" });
    await expect(save).toBeDisabled();
    await field.fill(" pass word ");
    await save.click();
    await expect(page.locator(".password-form [role=alert]")).toHaveText("The server refused the login.");
    await expect(field).toHaveValue(" pass word ");
    const release = bridge.hold("account_set_password", ok(null));
    await save.click();
    await expect(page.locator(".password-form").getByRole("button", { name: "Checking…" })).toBeDisabled();
    release();
    await expect(page.locator(".password-form")).toHaveText("ada@example.org Password saved and checked with the server.");
    await expect(field).toHaveCount(0);
    expect(bridge.callsOf("account_set_password").at(-1)?.args).toEqual({ accountId: "acc-1", password: " pass word " });
  });
});

import { test, expect, ok, fail } from "../support/bridge";
import { expectNoSeriousViolations } from "../support/axe";
import { ACCOUNTS, answerConfirms, openDialog, readyScreen } from "../support/screens";
import type { Bridge } from "../support/bridge";

const refusal = (message: string) => fail({ code: "AccountConfigurationInvalid", message, recommended_action: "" });

function withAccounts(bridge: Bridge, accounts: unknown[] = ACCOUNTS) {
  readyScreen(bridge, accounts);
  bridge.on("identities_list", (a) => ok(a.accountId === "acc-1" ? [{ address: "ada@alias.example", displayName: "Ada A" }, { address: "info@example.org", displayName: "" }] : []));
  bridge.on("identities_set", (a) => ok(a.aliases));
}

test.describe("accounts dialog", () => {
  test("rows with name and address; one alias editor at a time", async ({ page, server, bridge }) => {
    withAccounts(bridge, [ACCOUNTS[0], { ...ACCOUNTS[1], display_name: "" }]);
    await openDialog(page, server.origin, "Accounts");
    const rows = page.locator(".account-item");
    await expect(rows.nth(0)).toContainText("Ada Example");
    await expect(rows.nth(1).locator(".medium")).toHaveText("ada@work.example");
    await page.getByRole("button", { name: "Aliases for ada@example.org" }).click();
    const first = page.getByRole("group", { name: "Aliases for ada@example.org" });
    await expect(first.locator(".alias-row span")).toHaveText(["Ada A <ada@alias.example>", "info@example.org"]);
    await expect(first.getByRole("textbox", { name: "Alias address" })).toHaveAttribute("placeholder", "alias@example.org");
    await page.getByRole("button", { name: "Aliases for ada@work.example" }).click();
    await expect(first).toHaveCount(0);
    await expect(page.getByRole("group", { name: "Aliases for ada@work.example" })).toContainText("No aliases yet.");
    await page.getByRole("button", { name: "Aliases for ada@work.example" }).click();
    await expect(page.locator(".alias-editor")).toHaveCount(0);
  });

  test("adding an alias sends the whole list trimmed; a refusal keeps the fields; removing sends the rest", async ({ page, server, bridge }) => {
    withAccounts(bridge);
    bridge.on("identities_set", refusal("The account's own address is always available; it is not an alias."));
    await openDialog(page, server.origin, "Accounts");
    await page.getByRole("button", { name: "Aliases for ada@example.org" }).click();
    const editor = page.locator(".alias-editor");
    const add = editor.getByRole("button", { name: "Add" });
    await expect(editor.locator(".alias-row")).toHaveCount(2);
    await expect(add).toBeDisabled();
    await editor.getByRole("textbox", { name: "Alias address" }).fill("   ");
    await expect(add).toBeDisabled();
    await editor.getByRole("textbox", { name: "Alias address" }).fill(" ada@example.org ");
    await add.click();
    await expect(editor.getByRole("alert")).toHaveText("The account's own address is always available; it is not an alias.");
    await expect(editor.getByRole("textbox", { name: "Alias address" })).toHaveValue(" ada@example.org ");
    await expect(editor.locator(".alias-row")).toHaveCount(2);

    bridge.on("identities_set", (a) => ok(a.aliases));
    await editor.getByRole("textbox", { name: "Alias address" }).fill("  sales@example.org ");
    await editor.getByRole("textbox", { name: "Alias display name" }).fill(" Sales ");
    await add.click();
    await expect(editor.locator(".alias-row")).toHaveCount(3);
    expect(bridge.callsOf("identities_set").at(-1)?.args).toEqual({
      accountId: "acc-1",
      aliases: [{ address: "ada@alias.example", displayName: "Ada A" }, { address: "info@example.org", displayName: "" }, { address: "sales@example.org", displayName: "Sales" }],
    });
    await expect(editor.getByRole("textbox", { name: "Alias address" })).toHaveValue("");
    await expect(editor.getByRole("textbox", { name: "Alias display name" })).toHaveValue("");
    await editor.getByRole("button", { name: "Remove info@example.org" }).click();
    await expect(editor.locator(".alias-row")).toHaveCount(2);
    expect(bridge.callsOf("identities_set").at(-1)?.args.aliases).toEqual([{ address: "ada@alias.example", displayName: "Ada A" }, { address: "sales@example.org", displayName: "Sales" }]);
  });

  test("removal asks first; no leaves the account; removing the current one selects the next", async ({ page, server, bridge }) => {
    withAccounts(bridge);
    const asked = answerConfirms(page, [false, true]);
    bridge.on("account_remove", () => {
      bridge.on("accounts_list", ok(ACCOUNTS.slice(1)));
      return ok(null);
    });
    await openDialog(page, server.origin, "Accounts");
    await page.getByRole("button", { name: "Remove ada@example.org" }).click();
    await expect.poll(() => asked.length).toBe(1);
    expect(asked[0]).toBe("Remove ada@example.org from this computer? Mail remains on the server.");
    await page.waitForTimeout(100);
    expect(bridge.callsOf("account_remove")).toHaveLength(0);
    await page.getByRole("button", { name: "Remove ada@example.org" }).click();
    await expect(page.locator(".account-item")).toHaveCount(1);
    expect(bridge.callsOf("account_remove")[0].args).toEqual({ accountId: "acc-1" });
    await page.keyboard.press("Escape");
    await expect(page.locator(".account-address")).toHaveText("ada@work.example");
    await expect.poll(() => bridge.callsOf("mailboxes_list").at(-1)?.args.accountId).toBe("acc-2");
  });

  test("removing the last account shows the first-run page; a failure shows in the dialog", async ({ page, server, bridge }) => {
    withAccounts(bridge, ACCOUNTS.slice(0, 1));
    answerConfirms(page, [true, true]);
    bridge.on("account_remove", refusal("This account no longer exists."));
    await openDialog(page, server.origin, "Accounts");
    await page.getByRole("button", { name: "Remove ada@example.org" }).click();
    await expect(page.locator(".accounts-error")).toHaveText("This account no longer exists.");
    await expect(page.getByRole("button", { name: "Remove ada@example.org" })).toBeEnabled();
    bridge.on("account_remove", () => {
      bridge.on("accounts_list", ok([]));
      return ok(null, 150);
    });
    await page.getByRole("button", { name: "Remove ada@example.org" }).click();
    await expect(page.getByRole("heading", { name: "Add a mail account" })).toBeVisible();
    await expect(page.getByRole("dialog")).toHaveCount(0);
  });

  test("Add account shows the set-up form; its close returns to the list", async ({ page, server, bridge }) => {
    withAccounts(bridge);
    await openDialog(page, server.origin, "Accounts");
    await page.getByRole("button", { name: "Add account" }).click();
    const dialog = page.getByRole("dialog", { name: "Mail accounts" });
    await expect(dialog.getByRole("heading", { name: "Add a mail account" })).toBeVisible();
    await expect(dialog.locator(".account-item")).toHaveCount(0);
    await dialog.locator(".setup-form").getByRole("button", { name: "Close" }).click();
    await expect(dialog.locator(".account-item")).toHaveCount(2);
  });

  test("one password form at a time, beside an alias editor of another account", async ({ page, server, bridge }) => {
    withAccounts(bridge);
    await openDialog(page, server.origin, "Accounts");
    await page.getByRole("button", { name: "Aliases for ada@work.example" }).click();
    await page.getByRole("button", { name: "Enter the password for ada@example.org again" }).click();
    await expect(page.locator(".password-form")).toHaveCount(1);
    await expect(page.locator(".alias-editor")).toHaveCount(1);
    await page.getByRole("button", { name: "Enter the password for ada@work.example again" }).click();
    await expect(page.getByRole("textbox", { name: "Mail password for ada@work.example" })).toBeVisible();
    await expect(page.locator(".password-form")).toHaveCount(1);
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("list with an alias editor and a password form: no serious violations", async ({ page, server, bridge }) => {
      withAccounts(bridge);
      await openDialog(page, server.origin, "Accounts");
      await page.getByRole("button", { name: "Aliases for ada@example.org" }).click();
      await page.getByRole("button", { name: "Enter the password for ada@work.example again" }).click();
      await expect(page.locator(".alias-row")).toHaveCount(2);
      await expectNoSeriousViolations(page, "accounts");
    });
  });
});

test.describe("PGP keys dialog", () => {
  test("Verify needs address and fingerprint; Import needs address and key block", async ({ page, server, bridge }) => {
    readyScreen(bridge);
    await openDialog(page, server.origin, "Keys");
    const verify = page.getByRole("button", { name: "Verify" });
    await expect(verify).toBeDisabled();
    await page.getByRole("button", { name: "Import" }).click();
    await page.getByRole("textbox", { name: "Contact email" }).fill("bob@example.org");
    await page.getByRole("button", { name: "Import" }).click();
    await expect(verify).toBeDisabled();
    await page.getByRole("textbox", { name: "Fingerprint" }).fill("abcd");
    await expect(verify).toBeEnabled();
    expect(bridge.callsOf("pgp_import_peer_key")).toHaveLength(0);
  });

  test("import fills the fingerprint; verify sends it as typed; failures show the core's text", async ({ page, server, bridge }) => {
    readyScreen(bridge);
    bridge.on("pgp_import_peer_key", fail({ code: "ImportRejected", message: "certificate did not parse", recommended_action: "" }));
    await openDialog(page, server.origin, "Keys");
    await page.getByRole("textbox", { name: "Contact email" }).fill("bob@example.org");
    const block = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBF\n-----END PGP PUBLIC KEY BLOCK-----\n";
    await page.getByRole("textbox", { name: "Public key block" }).fill(block);
    await page.getByRole("button", { name: "Import" }).click();
    await expect(page.getByRole("dialog").getByRole("alert")).toHaveText("certificate did not parse");
    bridge.on("pgp_import_peer_key", ok({ fingerprint: "AAAA1111BBBB2222" }));
    await page.getByRole("button", { name: "Import" }).click();
    await expect(page.locator(".pgp-success")).toHaveText("Imported AAAA1111BBBB2222");
    await expect(page.getByRole("dialog").getByRole("alert")).toHaveCount(0);
    await expect(page.getByRole("textbox", { name: "Fingerprint" })).toHaveValue("AAAA1111BBBB2222");
    expect(bridge.callsOf("pgp_import_peer_key").at(-1)?.args).toEqual({ input: { account_id: "acc-1", address: "bob@example.org", public_key: block } });
    bridge.on("pgp_verify_peer_key", ok(null));
    await page.getByRole("textbox", { name: "Fingerprint" }).fill("aaaa 1111 bbbb 2222");
    await page.getByRole("button", { name: "Verify" }).click();
    await expect(page.locator(".pgp-success")).toHaveText("Key verified");
    expect(bridge.callsOf("pgp_verify_peer_key")[0].args).toEqual({ input: { account_id: "acc-1", address: "bob@example.org", fingerprint: "aaaa 1111 bbbb 2222" } });
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("no serious violations", async ({ page, server, bridge }) => {
      readyScreen(bridge);
      await openDialog(page, server.origin, "Keys");
      await expectNoSeriousViolations(page, "pgp-keys");
    });
  });
});

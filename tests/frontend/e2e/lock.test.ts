import { test, expect, ok, fail, fixture } from "../support/bridge";
import { expectNoSeriousViolations } from "../support/axe";

const WRONG = { code: "LockRefused", message: "That did not open the lock.", retryable: false, severity: "error", recommended_action: "None", correlation_id: "x", diagnostic: null };

test.describe("lock screen", () => {
  test.beforeEach(async ({ bridge }) => {
    bridge.on("applock_status", ok({ armed: true, unlocked: false }));
    bridge.on("accounts_list", ok(fixture("accounts.json")));
    bridge.on("settings_get", ok({ auto_lock_after_secs: 0 }));
    bridge.on("provider_preset", ok(null));
  });

  test("shows before any account is listed; blanks cannot be submitted", async ({ page, server, bridge }) => {
    await page.goto(server.origin);
    await expect(page.getByRole("heading", { name: "LumenPost is locked" })).toBeVisible();
    await expect(page.getByText("Enter your PIN to unlock your mailbox and your key.")).toBeVisible();
    expect(bridge.callsOf("accounts_list")).toHaveLength(0);
    const pin = page.getByPlaceholder("PIN");
    await expect(pin).toBeFocused();
    await expect(pin).toHaveAttribute("type", "password");
    await pin.fill("   ");
    await expect(page.getByRole("button", { name: "Unlock" })).toBeDisabled();
    await pin.press("Enter");
    expect(bridge.callsOf("applock_unlock")).toHaveLength(0);
  });

  test("wrong PIN: field emptied, core text shown, typing clears it; right PIN starts up", async ({ page, server, bridge }) => {
    let attempts = 0;
    bridge.on("applock_unlock", (args) => {
      attempts++;
      if (args.secret === " 123456") {
        bridge.on("applock_status", ok({ armed: true, unlocked: true }));
        return ok(null);
      }
      return fail(WRONG, 50);
    });
    await page.goto(server.origin);
    const pin = page.getByPlaceholder("PIN");
    await pin.fill("000000");
    await pin.press("Enter");
    await expect(page.getByRole("alert")).toHaveText(/That did not open the lock\./);
    await expect(pin).toHaveValue("");
    await pin.type("1");
    await expect(page.getByRole("alert")).toHaveCount(0);
    await pin.fill(" 123456");
    await page.getByRole("button", { name: "Unlock" }).click();
    await expect(page.getByRole("heading", { name: "Penumbrix Mail" })).toBeVisible();
    expect(attempts).toBe(2);
    expect(bridge.callsOf("applock_unlock").map((c) => c.args)).toEqual([
      { secret: "000000", factor: "pin" },
      { secret: " 123456", factor: "pin" },
    ]);
  });

  test("recovery factor: visible field and its own subtitle; switching back clears", async ({ page, server, bridge }) => {
    bridge.on("applock_unlock", fail(WRONG));
    await page.goto(server.origin);
    await page.getByPlaceholder("PIN").fill("12");
    await page.getByRole("button", { name: "Use recovery code" }).click();
    const code = page.getByPlaceholder("Recovery code");
    await expect(code).toHaveAttribute("type", "text");
    await expect(code).toHaveValue("");
    await expect(page.getByText("Enter the recovery code you saved when you turned the lock on.")).toBeVisible();
    await code.fill("ABCD-EFGH");
    await code.press("Enter");
    await expect(page.getByRole("alert")).toBeVisible();
    expect(bridge.callsOf("applock_unlock")[0].args).toEqual({ secret: "ABCD-EFGH", factor: "recovery" });
    await page.getByRole("button", { name: "Use PIN instead" }).click();
    await expect(page.getByRole("alert")).toHaveCount(0);
    await expect(page.getByPlaceholder("PIN")).toBeVisible();
  });

  const cases: [string, boolean][] = [[" erase ", true], ["ERASE", true], ["ERASED", false], ["", false]];
  for (const [typed, enabled] of cases) {
    test(`erase confirmation "${typed}" ${enabled ? "enables" : "does not enable"} the button`, async ({ page, server }) => {
      await page.goto(server.origin);
      await page.getByRole("button", { name: "I have lost both" }).click();
      await expect(page.getByText("Erase everything LumenPost keeps on this computer?")).toBeVisible();
      await page.getByPlaceholder("Type ERASE to confirm").fill(typed);
      const button = page.getByRole("button", { name: "Erase everything and start again" });
      if (enabled) await expect(button).toBeEnabled();
      else await expect(button).toBeDisabled();
    });
  }

  test("erase says what goes before running; after it start-up shows the first-run page", async ({ page, server, bridge }) => {
    bridge.on("applock_reset", () => {
      bridge.on("applock_status", ok({ armed: false, unlocked: true }));
      bridge.on("accounts_list", ok([]));
      return ok(null, 30);
    });
    await page.goto(server.origin);
    await page.getByRole("button", { name: "I have lost both" }).click();
    await expect(page.getByText(/Erasing removes your accounts, their saved passwords, the mail stored here, contacts, rules, the outbox and your OpenPGP key from this computer\. Mail on your providers' servers is not touched; you can add your accounts again\./)).toBeVisible();
    expect(bridge.callsOf("applock_reset")).toHaveLength(0);
    const confirm = page.getByPlaceholder("Type ERASE to confirm");
    await confirm.fill("erase");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "I have lost both" }).click();
    await expect(confirm).toHaveValue("erase");
    await page.getByRole("button", { name: "Erase everything and start again" }).click();
    await expect(page.getByRole("heading", { name: "LumenPost is locked" })).toHaveCount(0);
    expect(bridge.callsOf("applock_reset")).toHaveLength(1);
    await expect(page.locator(".page-scroll")).toBeVisible();
  });

  test("failed erase shows the error on the form", async ({ page, server, bridge }) => {
    bridge.on("applock_reset", fail("applock_reset refused"));
    await page.goto(server.origin);
    await page.getByRole("button", { name: "I have lost both" }).click();
    await page.getByPlaceholder("Type ERASE to confirm").fill("ERASE");
    await page.getByRole("button", { name: "Erase everything and start again" }).click();
    await expect(page.getByRole("alert")).toHaveText(/applock_reset refused/);
    await expect(page.getByPlaceholder("PIN")).toBeVisible();
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("lock screen and its confirmation", async ({ page, server }) => {
      await page.goto(server.origin);
      await expect(page.getByPlaceholder("PIN")).toBeVisible();
      await expectNoSeriousViolations(page, "lock");
      await page.getByRole("button", { name: "I have lost both" }).click();
      await expectNoSeriousViolations(page, "lock-erase");
    });
  });
});

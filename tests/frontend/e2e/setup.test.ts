import { test, expect, ok, fail, fixture } from "../support/bridge";
import type { Bridge } from "../support/bridge";
import type { Page } from "@playwright/test";
import { expectNoSeriousViolations } from "../support/axe";

const PRESETS = fixture<Record<string, unknown>>("presets.json");
const ACCOUNTS = fixture<unknown[]>("accounts.json");

function firstRun(bridge: Bridge) {
  bridge.on("applock_status", ok({ armed: false, unlocked: true }));
  bridge.on("accounts_list", ok([]));
  bridge.on("settings_get", ok({ auto_lock_after_secs: 0 }));
  bridge.on("provider_preset", (args) => ok(PRESETS[String(args.address).split("@")[1]] ?? null));
}

const field = (page: Page, name: string) => page.locator(`input[name="${name}"], select[name="${name}"]`);

test.describe("account set-up form", () => {
  test("a preset fills the six server fields; a domain without one empties the hosts only", async ({ page, server, bridge }) => {
    firstRun(bridge);
    await page.goto(server.origin);
    await expect(page.getByRole("heading", { name: "Add a mail account" })).toBeVisible();
    await field(page, "email").fill("ada@example.org");
    await expect(page.locator(".preset-line")).toHaveText("Example Mail. Use an app password from your account page.");
    await page.getByRole("button", { name: /Server settings/ }).click();
    await expect(field(page, "imap-host")).toHaveValue("imap.example.org");
    await expect(field(page, "smtp-host")).toHaveValue("smtp.example.org");
    await expect(field(page, "smtp-port")).toHaveValue("587");
    await expect(field(page, "smtp-tls")).toHaveValue("start_tls_required");
    await field(page, "imap-host").fill("typed.example");
    await expect(field(page, "imap-host")).toHaveValue("imap.example.org");
    await field(page, "email").fill("ada@elsewhere.example");
    await expect(field(page, "imap-host")).toHaveValue("");
    await expect(field(page, "smtp-host")).toHaveValue("");
    await expect(field(page, "smtp-port")).toHaveValue("587");
    await expect(field(page, "smtp-tls")).toHaveValue("start_tls_required");
    await expect(page.locator(".preset-line")).toHaveCount(0);
  });

  test("a preset without a mailbox shows its note in amber and fills nothing", async ({ page, server, bridge }) => {
    firstRun(bridge);
    await page.goto(server.origin);
    await field(page, "email").fill("ada@noinbox.example");
    const line = page.locator(".preset-line");
    await expect(line).toHaveText("Alias Service. This provider forwards mail and has no mailbox to read.");
    await expect(line).toHaveCSS("color", "rgb(251, 191, 36)");
    await page.getByRole("button", { name: /Server settings/ }).click();
    await expect(field(page, "imap-host")).toHaveValue("");
  });

  test("missing hosts: settings open, the text shows, no command is sent", async ({ page, server, bridge }) => {
    firstRun(bridge);
    await page.goto(server.origin);
    await field(page, "email").fill("ada@elsewhere.example");
    await field(page, "password").fill("secret");
    await page.getByRole("button", { name: "Connect account" }).click();
    await expect(page.getByRole("alert")).toHaveText("Enter the incoming and outgoing mail servers.");
    await expect(field(page, "imap-host")).toBeVisible();
    expect(bridge.callsOf("account_add")).toHaveLength(0);
  });

  test("input sent in order; empty name sends the address; an emptied port is refused by the form; failure keeps values", async ({ page, server, bridge }) => {
    firstRun(bridge);
    bridge.on("account_add", fail({ code: "Connection", message: "Could not reach 127.0.0.1:0.", recommended_action: "CheckSettings" }, 50));
    await page.goto(server.origin);
    await field(page, "email").fill("  user@localhost.test ");
    await field(page, "password").fill(" pw with blanks ");
    await page.getByRole("button", { name: /Server settings/ }).click();
    await field(page, "imap-host").fill(" 127.0.0.1 ");
    await field(page, "imap-port").fill("");
    await field(page, "imap-tls").selectOption("plaintext_localhost_only");
    await field(page, "smtp-host").fill("127.0.0.1");
    await field(page, "smtp-port").fill("2525");
    await field(page, "smtp-tls").selectOption("plaintext_localhost_only");
    await expect(field(page, "smtp-port")).toHaveValue("2525");
    await page.getByRole("button", { name: "Connect account" }).click();
    await page.waitForTimeout(100);
    expect(bridge.callsOf("account_add")).toHaveLength(0);
    await field(page, "imap-port").fill("0");
    await page.getByRole("button", { name: "Connect account" }).click();
    await expect(page.getByRole("alert")).toHaveText("Could not reach 127.0.0.1:0.");
    const sent = bridge.callsOf("account_add")[0].args.input as Record<string, unknown>;
    expect(Object.keys(sent)).toEqual(["display_name", "email_address", "imap_host", "imap_port", "imap_tls", "smtp_host", "smtp_port", "smtp_tls", "username", "password"]);
    expect(sent).toEqual({
      display_name: "user@localhost.test", email_address: "user@localhost.test", imap_host: "127.0.0.1", imap_port: 0,
      imap_tls: "plaintext_localhost_only", smtp_host: "127.0.0.1", smtp_port: 2525, smtp_tls: "plaintext_localhost_only",
      username: "", password: " pw with blanks ",
    });
    await expect(field(page, "password")).toHaveValue(" pw with blanks ");
    await expect(page.getByRole("button", { name: "Connect account" })).toBeEnabled();
  });

  test("success loads the accounts and shows the main screen; stale preset answers are dropped", async ({ page, server, bridge }) => {
    firstRun(bridge);
    bridge.on("provider_preset", (args) =>
      String(args.address).endsWith("@example.org") ? ok(PRESETS["example.org"], 400) : ok(null, 10),
    );
    const release = bridge.hold("account_add", () => {
      bridge.on("accounts_list", ok(ACCOUNTS.slice(0, 1)));
      return ok(null);
    });
    await page.goto(server.origin);
    await field(page, "email").fill("ada@example.org");
    await field(page, "email").fill("ada@example.orgx");
    await page.waitForTimeout(600);
    await expect(page.locator(".preset-line")).toHaveCount(0);
    await field(page, "email").fill("ada@example.org");
    await expect(page.locator(".preset-line")).toBeVisible();
    await field(page, "name").fill("Ada");
    await field(page, "password").fill("pw");
    await page.getByRole("button", { name: "Connect account" }).click();
    await expect(page.getByRole("button", { name: "Connecting…" })).toBeDisabled();
    release();
    await expect(page.locator(".account-address")).toHaveText("ada@example.org");
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("first-run page", async ({ page, server, bridge }) => {
      firstRun(bridge);
      await page.goto(server.origin);
      await field(page, "email").fill("ada@example.org");
      await page.getByRole("button", { name: /Server settings/ }).click();
      await expectNoSeriousViolations(page, "first-run");
    });
  });
});

// The chosen TLS mode is read in full in its field: on the first-run page and in the accounts
// dialog, at the window's smallest size, every label fits beside the field's arrow.
test.describe("TLS choice", () => {
  for (const where of ["first-run page", "accounts dialog"]) {
    test(`every TLS label fits its field: ${where}`, async ({ page, server, bridge }) => {
      await page.setViewportSize({ width: 960, height: 620 });
      if (where === "first-run page") {
        firstRun(bridge);
        await page.goto(server.origin);
      } else {
        firstRun(bridge);
        bridge.on("accounts_list", ok(ACCOUNTS.slice(0, 1)));
        bridge.on("mailboxes_list", ok([{ name: "INBOX", special_use: "Inbox", delimiter: "/" }]));
        bridge.on("messages_list", ok([]));
        bridge.on("account_aliases_get", ok([]));
        await page.goto(server.origin);
        await page.getByTitle("Accounts", { exact: true }).click();
        await page.getByRole("button", { name: /Add an account|Add account/ }).click();
      }
      await page.getByRole("button", { name: /Server settings/ }).click();
      for (const name of ["imap-tls", "smtp-tls"]) {
        const select = field(page, name);
        for (const value of ["implicit", "start_tls_required", "plaintext_localhost_only"]) {
          await select.selectOption(value);
          const room = await select.evaluate((el) => {
            const s = el as HTMLSelectElement;
            const style = getComputedStyle(s);
            const ctx = document.createElement("canvas").getContext("2d")!;
            ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
            const text = ctx.measureText(s.options[s.selectedIndex].text).width;
            // What the text may use: the inner width less the engine's arrow (about 1.5rem).
            const inner = s.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 24;
            return inner - text;
          });
          expect(room, `${name} ${value}`).toBeGreaterThanOrEqual(0);
        }
      }
    });
  }
});

import { test, expect, ok, fail } from "../support/bridge";
import { composeDialog, readyMailbox } from "../support/mailbox";
import type { Page } from "@playwright/test";

// Wednesday 4 March 2026, 10:00 in Berlin.
const T0 = new Date("2026-03-04T09:00:00Z");
const T0_SECS = T0.getTime() / 1000;

// The page's clock reads a fixed time that the test moves; timers keep running for real,
// so effects and the toasts' ticking go on while the time stands.
let fixedAt = T0.getTime();
async function readyAt(page: Page, origin: string) {
  fixedAt = T0.getTime();
  await page.clock.setFixedTime(T0);
  await page.goto(origin);
  await expect(page.locator(".message-row")).toHaveCount(5);
}

async function advance(page: Page, ms: number) {
  fixedAt += ms;
  await page.clock.setFixedTime(new Date(fixedAt));
}

async function writeAndSend(page: Page, to: string) {
  await page.getByRole("button", { name: "Compose" }).click();
  const dialog = composeDialog(page);
  await dialog.getByPlaceholder("To (comma-separated)").fill(to);
  await dialog.getByRole("button", { name: "Send", exact: true }).click();
  await expect(dialog).toHaveCount(0);
}

test.describe("send toasts and undo", () => {
  test.use({ timezoneId: "Europe/Berlin", locale: "en-GB" });

  test("undo delay 10: counts down, loses its button at zero, gone 4 s after the send time", async ({ page, server, bridge }) => {
    readyMailbox(bridge, { undo_send_secs: 10 });
    let n = 0;
    bridge.on("message_send_later", () => ok({ outboxId: `o${++n}`, sendAt: T0_SECS + 10, warnings: [] }));
    await readyAt(page, server.origin);
    await page.getByRole("button", { name: "Compose" }).click();
    await expect(composeDialog(page).getByRole("button", { name: "Send", exact: true })).toHaveAttribute("title", "Sends after 10 seconds; you can undo until then.");
    await composeDialog(page).getByRole("button", { name: "Close" }).click();
    await writeAndSend(page, "bob@example.org");
    expect(bridge.callsOf("message_send")).toHaveLength(0);
    expect(bridge.callsOf("message_send_later")[0].args.sendAt).toBeNull();
    expect(bridge.callsOf("message_send_later")[0].keys).toEqual(["compose", "sendAt"]);
    const toast = page.locator(".toast");
    await expect(toast).toHaveCount(1);
    await expect(toast).toContainText("Sending in 10 s");
    await expect(toast.getByRole("button", { name: "Undo" })).toBeVisible();
    await advance(page, 1000);
    await expect(toast).toContainText("Sending in 9 s");
    await advance(page, 8000);
    await expect(toast).toContainText("Sending in 1 s");
    await advance(page, 1000);
    await expect(toast).toContainText("Sending…");
    await expect(toast.getByRole("button")).toHaveCount(0);
    await advance(page, 3000);
    await expect(toast).toHaveCount(1);
    await advance(page, 1000);
    await expect(toast).toHaveCount(0);
  });

  test("scheduled for tomorrow 08:00: its text, the outbox line and Cancel, for 8 seconds", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    const tomorrow8 = new Date("2026-03-05T07:00:00Z").getTime() / 1000;
    bridge.on("message_send_later", (a) => ok({ outboxId: "o1", sendAt: a.sendAt, warnings: [] }));
    await readyAt(page, server.origin);
    await page.getByRole("button", { name: "Compose" }).click();
    const dialog = composeDialog(page);
    await dialog.getByPlaceholder("Subject").fill("Later");
    await dialog.getByRole("button", { name: "Send later" }).click();
    await dialog.getByRole("menuitem", { name: /Tomorrow morning \(08:00\)/ }).click();
    await expect(dialog).toHaveCount(0);
    expect(bridge.callsOf("message_send_later")[0].args.sendAt).toBe(tomorrow8);
    const toast = page.locator(".toast");
    await expect(toast).toContainText("Scheduled for Tomorrow 08:00");
    await expect(toast).toContainText("LumenPost must be open then. See Outbox.");
    await expect(toast.getByRole("button", { name: "Cancel" })).toBeVisible();
    await advance(page, 7000);
    await expect(toast).toHaveCount(1);
    await advance(page, 1000);
    await expect(toast).toHaveCount(0);
  });

  test("undo reopens compose with everything written; a refused withdrawal stays on the toast for 8 s", async ({ page, server, bridge }) => {
    readyMailbox(bridge, { undo_send_secs: 10 });
    bridge.on("identities_list", ok([{ address: "sales@example.org", displayName: "Sales" }]));
    bridge.on("plugin:dialog|open", ok("/home/ada/plan.pdf"));
    let n = 0;
    bridge.on("message_send_later", () => ok({ outboxId: `o${++n}`, sendAt: T0_SECS + 10, warnings: [] }));
    bridge.on("outbox_withdraw", ok(null));
    await readyAt(page, server.origin);
    await page.getByRole("button", { name: "Compose" }).click();
    const dialog = composeDialog(page);
    await dialog.getByRole("combobox", { name: "From" }).selectOption("sales@example.org");
    await dialog.getByPlaceholder("To (comma-separated)").fill("bob@example.org");
    await dialog.getByPlaceholder("Cc").fill("cy@example.org");
    await dialog.getByRole("button", { name: "Bcc" }).click();
    await dialog.getByPlaceholder("Bcc").fill("dee@example.org");
    await dialog.getByPlaceholder("Subject").fill("Plan");
    await dialog.getByPlaceholder("Write your message…").fill("See attached.");
    await dialog.getByRole("combobox", { name: "Protection" }).selectOption("required");
    await dialog.getByRole("button", { name: "Attach files" }).click();
    await expect(dialog.getByText("plan.pdf")).toBeVisible();
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await expect(dialog).toHaveCount(0);
    const sent = bridge.callsOf("message_send_later")[0].args.compose;

    await page.locator(".toast").getByRole("button", { name: "Undo" }).click();
    await expect(dialog.getByRole("heading", { name: "New message" })).toBeVisible();
    expect(bridge.callsOf("outbox_withdraw")[0].args).toEqual({ outboxId: "o1" });
    await expect(page.locator(".toast")).toHaveCount(0);
    await expect(dialog.getByPlaceholder("To (comma-separated)")).toHaveValue("bob@example.org");
    await expect(dialog.getByPlaceholder("Cc", { exact: true })).toHaveValue("cy@example.org");
    await expect(dialog.getByPlaceholder("Bcc")).toHaveValue("dee@example.org");
    await expect(dialog.getByRole("list", { name: "Attachments" })).toContainText("plan.pdf");
    await expect(dialog.getByPlaceholder("Subject")).toHaveValue("Plan");
    await expect(dialog.getByPlaceholder("Write your message…")).toHaveValue("See attached.");
    await expect(dialog.getByRole("combobox", { name: "Protection" })).toHaveValue("required");
    await expect(dialog.getByRole("combobox", { name: "From" })).toHaveValue("sales@example.org");
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await expect(dialog).toHaveCount(0);
    expect(bridge.callsOf("message_send_later")[1].args.compose).toEqual(sent);

    bridge.on("outbox_withdraw", fail({ code: "PolicyViolation", message: "This message is already being sent and can no longer be withdrawn.", recommended_action: "" }));
    await page.locator(".toast").getByRole("button", { name: "Undo" }).click();
    await expect(page.locator(".toast")).toContainText("This message is already being sent and can no longer be withdrawn.");
    await expect(page.locator(".toast").getByRole("button")).toHaveCount(0);
    await expect(dialog).toHaveCount(0);
    await advance(page, 7000);
    await expect(page.locator(".toast")).toHaveCount(1);
    await advance(page, 1000);
    await expect(page.locator(".toast")).toHaveCount(0);
  });

  test("two queued sends show two toasts; an undo while writing another waits for that window", async ({ page, server, bridge }) => {
    readyMailbox(bridge, { undo_send_secs: 30 });
    let n = 0;
    bridge.on("message_send_later", () => ok({ outboxId: `o${++n}`, sendAt: T0_SECS + 30, warnings: [] }));
    bridge.on("outbox_withdraw", ok(null));
    await readyAt(page, server.origin);
    await writeAndSend(page, "first@example.org");
    await writeAndSend(page, "second@example.org");
    await expect(page.locator(".toast")).toHaveCount(2);
    await expect(page.locator(".toast").getByRole("button", { name: "Undo" })).toHaveCount(2);

    await page.getByRole("button", { name: "Compose" }).click();
    const dialog = composeDialog(page);
    await dialog.getByPlaceholder("To (comma-separated)").fill("third@example.org");
    await page.locator('.toast[data-outbox-id="o1"]').getByRole("button", { name: "Undo" }).click();
    await expect(page.getByText("The withdrawn message opens when you close the message you are writing.")).toBeVisible();
    await expect(dialog.getByPlaceholder("To (comma-separated)")).toHaveValue("third@example.org");
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.getByRole("alertdialog").getByRole("button", { name: "Discard" }).click();
    await expect(dialog.getByPlaceholder("To (comma-separated)")).toHaveValue("first@example.org");
    await expect(page.locator(".toast")).toHaveCount(1);
  });

  test("schedule picker: field reset on open, past and invalid times refused, Escape and outside press close", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("message_send_later", (a) => ok({ outboxId: "o1", sendAt: a.sendAt, warnings: [] }));
    await readyAt(page, server.origin);
    await page.getByRole("button", { name: "Compose" }).click();
    const dialog = composeDialog(page);
    const later = dialog.getByRole("button", { name: "Send later" });
    await later.click();
    await expect(later).toHaveAttribute("aria-expanded", "true");
    await expect(dialog.getByRole("menuitem")).toHaveText([
      /This evening \(18:00\)Today 18:00/, /Tomorrow morning \(08:00\)Tomorrow 08:00/, /Monday morning \(08:00\)Mon,? 9 Mar 08:00/,
    ]);
    const field = dialog.getByLabel("Pick a date and time");
    await expect(field).toHaveValue("2026-03-04T18:00");
    await field.fill("2026-03-04T09:59");
    await dialog.getByRole("button", { name: "Use this time" }).click();
    await expect(dialog.getByRole("alert").filter({ hasText: "Choose a time in the future." })).toBeVisible();
    await field.fill("");
    await dialog.getByRole("button", { name: "Use this time" }).click();
    await expect(dialog.getByText("That is not a valid time.")).toBeVisible();
    await page.keyboard.press("Escape");
    await expect(dialog.getByRole("menu")).toHaveCount(0);
    await expect(dialog).toBeVisible();
    await expect(later).toBeFocused();
    await later.click();
    await expect(dialog.getByText("That is not a valid time.")).toBeVisible();
    await dialog.getByPlaceholder("Subject").click();
    await expect(dialog.getByRole("menu")).toHaveCount(0);
    // Keys: arrows walk the presets; Enter in the field picks its time and does not send at once.
    await later.focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("ArrowDown");
    await expect(dialog.getByRole("menuitem").first()).toBeFocused();
    await page.keyboard.press("ArrowDown");
    await expect(dialog.getByRole("menuitem").nth(1)).toBeFocused();
    await field.fill("2026-03-06T07:30");
    await field.press("Enter");
    await expect(dialog).toHaveCount(0);
    expect(bridge.callsOf("message_send")).toHaveLength(0);
    expect(bridge.callsOf("message_send_later")[0].args.sendAt).toBe(new Date("2026-03-06T06:30:00Z").getTime() / 1000);
    expect(bridge.callsOf("message_send_later")).toHaveLength(1);
  });
});

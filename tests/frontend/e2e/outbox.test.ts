import { test, expect, ok, fail } from "../support/bridge";
import { readyMailbox } from "../support/mailbox";
import { expectNoSeriousViolations } from "../support/axe";
import type { Page } from "@playwright/test";

// Wednesday 4 March 2026, 10:00 in Berlin.
const T0 = new Date("2026-03-04T09:00:00Z");
const S = T0.getTime() / 1000;
const TOMORROW_8 = new Date("2026-03-05T07:00:00Z").getTime() / 1000;

const item = (id: string, extra: Record<string, unknown>) => ({ id, status: "Queued", recipients: ["bob@example.org"], attempts: 0, nextAttemptAt: null, lastError: null, createdAt: S - 60, ...extra });

const ITEMS = [
  item("sending", { status: "Sending", attempts: 1, nextAttemptAt: S }),
  item("failed", { status: "Failed", attempts: 5, lastError: "550 mailbox unavailable" }),
  item("partly", { status: "PartiallyAccepted", attempts: 1, lastError: "1 of 2 recipients refused", recipients: ["a@x.org", "b@x.org"] }),
  item("scheduled", { nextAttemptAt: TOMORROW_8, recipients: [] }),
  item("retry", { attempts: 2, nextAttemptAt: S + 3600, lastError: "421 try later" }),
  item("retry-quiet", { attempts: 1, nextAttemptAt: S + 60 }),
  item("waiting", { status: "Queued", attempts: 1 }),
  item("draft-ready", { status: "Ready" }),
  item("accepted", { status: "Accepted", attempts: 1 }),
  item("cancelled", { status: "Cancelled" }),
];

async function openOutbox(page: Page, origin: string) {
  await page.clock.setFixedTime(T0);
  await page.goto(origin);
  await expect(page.locator(".message-row")).toHaveCount(5);
  await page.getByRole("button", { name: "Outbox" }).click();
  await expect(page.getByRole("heading", { name: "Outbox" })).toBeVisible();
}

const row = (page: Page, id: string) => page.locator(`.local-item[data-id="${id}"]`);

test.describe("outbox view", () => {
  test.use({ timezoneId: "Europe/Berlin", locale: "en-GB" });

  test("display states, hidden finished entries, buttons only where an action applies", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("outbox_list", ok(ITEMS));
    await openOutbox(page, server.origin);
    await expect(page.getByText("Scheduled mail is sent by LumenPost on this computer, so the app must be open (it can be in the background) and unlocked at the scheduled time.")).toBeVisible();
    await expect.poll(() => bridge.callsOf("outbox_list")[0]?.args).toEqual({ accountId: "acc-1" });
    await expect(page.locator(".local-item")).toHaveCount(8);
    const table: [string, string, string, boolean][] = [
      ["sending", "To bob@example.org", " Sending now", false],
      ["failed", "To bob@example.org", "Not sent — 550 mailbox unavailable", false],
      ["partly", "To a@x.org, b@x.org", "Partly sent — 1 of 2 recipients refused", false],
      ["scheduled", "To —", " Scheduled for Tomorrow 08:00", true],
      ["retry", "To bob@example.org", " Waiting to retry at Today 11:00 — 421 try later", true],
      ["retry-quiet", "To bob@example.org", " Waiting to retry at Today 10:01", true],
      ["waiting", "To bob@example.org", " Waiting to be sent", true],
      ["draft-ready", "To bob@example.org", " Waiting to be sent", true],
    ];
    for (const [id, to, line, buttons] of table) {
      await expect(row(page, id).locator(".local-to")).toHaveText(to);
      expect(await row(page, id).locator(".outbox-line").textContent(), id).toBe(line);
      await expect(row(page, id).getByRole("button")).toHaveCount(buttons ? 2 : 0);
    }
    await expect(row(page, "failed").locator(".outbox-line")).toHaveClass(/text-bad/);
    // A folder choice leaves the outbox.
    await page.locator(".folder-btn", { hasText: "Archive" }).click();
    await expect(page.getByRole("heading", { name: "Outbox" })).toHaveCount(0);
    await expect(page.locator(".folder-btn", { hasText: "Archive" })).toHaveAttribute("aria-current", "true");
  });

  test("per recipient: the outcome and the server's reason; a finished entry says no further attempt will be made", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    const outcome = (recipient: string, state: string, code: number | null, detail: string | null) => ({ recipient, state, code, detail });
    bridge.on("outbox_list", ok([
      item("gave-up", { status: "Failed", attempts: 8, recipients: ["b@x.org"], outcomes: [outcome("b@x.org", "PermanentFailure", 450, "4.2.1 Try again later")] }),
      item("partly-done", {
        status: "PartiallyAccepted", attempts: 2, recipients: ["a@x.org", "b@x.org"],
        outcomes: [outcome("a@x.org", "Accepted", 250, "2.1.5 OK"), outcome("b@x.org", "PermanentFailure", 550, "5.1.1 Mailbox unavailable")],
      }),
      item("partly-waiting", {
        status: "PartiallyAccepted", attempts: 1, nextAttemptAt: S + 120, recipients: ["a@x.org", "c@x.org"],
        outcomes: [outcome("a@x.org", "Accepted", 250, null), outcome("c@x.org", "TemporaryFailure", 451, "4.3.0 Deferred")],
      }),
      item("fresh", { outcomes: [outcome("bob@example.org", "Pending", null, null)] }),
    ]));
    await openOutbox(page, server.origin);
    const table: [string, string[], boolean][] = [
      ["gave-up", ["b@x.org — still deferred after the last attempt: 450 4.2.1 Try again later"], true],
      ["partly-done", ["a@x.org — accepted by the server", "b@x.org — refused by the server: 550 5.1.1 Mailbox unavailable"], true],
      ["partly-waiting", ["a@x.org — accepted by the server", "c@x.org — deferred by the server: 451 4.3.0 Deferred"], false],
      ["fresh", [], false],
    ];
    for (const [id, lines, final] of table) {
      await expect(row(page, id).locator(".outbox-recipient")).toHaveText(lines);
      await expect(row(page, id).locator(".outbox-final")).toHaveCount(final ? 1 : 0);
    }
    await expect(row(page, "gave-up").locator(".outbox-final")).toHaveText("No further attempt will be made.");
    await expect(row(page, "gave-up").locator(".outbox-line")).toHaveText("Not sent");
  });

  test("empty, or only finished entries: nothing waiting", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("outbox_list", ok([item("a", { status: "Accepted" }), item("c", { status: "Cancelled" })]));
    await openOutbox(page, server.origin);
    await expect(page.getByText("Nothing is waiting to be sent.")).toBeVisible();
    await expect(page.getByRole("button", { name: "Outbox" })).toHaveAttribute("aria-current", "true");
  });

  test("send now: a scheduled item is moved to now, others run the account's due entries", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("outbox_list", ok(ITEMS));
    const release = bridge.hold("outbox_reschedule", ok(null));
    bridge.on("outbox_send_now", ok(1));
    await openOutbox(page, server.origin);
    await row(page, "scheduled").getByRole("button", { name: "Send now" }).click();
    await expect(page.locator(".local-item").getByRole("button", { name: "Send now" }).first()).toBeDisabled();
    release();
    await expect(page.locator(".outbox-status")).toHaveText("Sending…");
    expect(bridge.callsOf("outbox_reschedule")[0].args).toEqual({ outboxId: "scheduled", sendAt: null });
    await expect.poll(() => bridge.callsOf("outbox_list").length).toBe(2);
    await row(page, "retry").getByRole("button", { name: "Send now" }).click();
    await expect.poll(() => bridge.callsOf("outbox_send_now").length).toBe(1);
    expect(bridge.callsOf("outbox_send_now")[0].args).toEqual({ accountId: "acc-1" });
    bridge.on("outbox_send_now", fail({ code: "VaultLocked", message: "Unlock LumenPost first.", recommended_action: "" }));
    await row(page, "waiting").getByRole("button", { name: "Send now" }).click();
    await expect(page.locator(".outbox-error")).toHaveText("Unlock LumenPost first.");
    await expect(page.locator(".outbox-status")).toHaveCount(0);
    await expect(page.locator(".local-item")).toHaveCount(8);
  });

  test("cancel of a message this page did not queue asks in place: Keep it sends nothing, Discard message withdraws; a refusal shows", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("outbox_list", ok(ITEMS));
    bridge.on("outbox_withdraw", ok(null));
    await openOutbox(page, server.origin);
    let nativeAsked = 0;
    page.on("dialog", (d) => {
      nativeAsked++;
      void d.dismiss();
    });
    await row(page, "waiting").getByRole("button", { name: "Cancel sending" }).click();
    const question = row(page, "waiting").getByRole("group", { name: "Cancel sending" });
    await expect(question).toContainText("Cancel sending this message? It will not be sent, and its text is not kept.");
    await question.getByRole("button", { name: "Keep it" }).click();
    await expect(question).toHaveCount(0);
    expect(bridge.callsOf("outbox_withdraw")).toHaveLength(0);
    bridge.on("outbox_list", ok(ITEMS.filter((i) => i.id !== "waiting")));
    await row(page, "waiting").getByRole("button", { name: "Cancel sending" }).click();
    await question.getByRole("button", { name: "Discard message" }).click();
    await expect(page.locator(".outbox-status")).toHaveText("Cancelled. It will not be sent.");
    expect(bridge.callsOf("outbox_withdraw")[0].args).toEqual({ outboxId: "waiting" });
    await expect(row(page, "waiting")).toHaveCount(0);
    bridge.on("outbox_withdraw", fail({ code: "PolicyViolation", message: "This message is already being sent and can no longer be withdrawn.", recommended_action: "" }));
    await row(page, "retry").getByRole("button", { name: "Cancel sending" }).click();
    await row(page, "retry").getByRole("button", { name: "Discard message" }).click();
    await expect(page.locator(".outbox-error")).toHaveText("This message is already being sent and can no longer be withdrawn.");
    expect(nativeAsked).toBe(0);
  });

  test("a message scheduled in this session shows its subject; cancelling it hands the text back to compose without a question", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("outbox_list", ok([]));
    bridge.on("outbox_withdraw", ok(null));
    bridge.on("message_send_later", (a) => ok({ outboxId: "mine", sendAt: a.sendAt, warnings: [] }));
    await page.clock.setFixedTime(T0);
    await page.goto(server.origin);
    await expect(page.locator(".message-row")).toHaveCount(5);
    await page.getByRole("button", { name: "Compose" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByPlaceholder("To (comma-separated)").fill("bob@example.org");
    await dialog.getByPlaceholder("Subject").fill("Quarterly figures");
    await dialog.getByPlaceholder("Write your message…").fill("Numbers attached tomorrow.");
    await dialog.getByRole("button", { name: "Send later" }).click();
    await dialog.getByRole("menuitem").first().click();
    await expect(dialog).toHaveCount(0);
    bridge.on("outbox_list", ok([item("mine", { nextAttemptAt: TOMORROW_8 })]));
    await page.getByRole("button", { name: "Outbox" }).click();
    await expect(row(page, "mine").locator(".local-subject")).toHaveText("Quarterly figures");
    bridge.on("outbox_list", ok([]));
    await row(page, "mine").getByRole("button", { name: "Cancel sending" }).click();
    await expect(dialog.getByPlaceholder("Write your message…")).toHaveValue("Numbers attached tomorrow.");
    await expect(dialog.getByPlaceholder("Subject")).toHaveValue("Quarterly figures");
    await expect(dialog.getByPlaceholder("To (comma-separated)")).toHaveValue("bob@example.org");
    expect(bridge.callsOf("outbox_withdraw")[0].args).toEqual({ outboxId: "mine" });
    await expect(page.locator(".toast")).toHaveCount(0);
  });

  test("reloads on the outbox event of any account and every 10 s; a failed load keeps the list", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    let listenId = 40;
    bridge.on("plugin:event|listen", (a) => ok(a.event === "lumenpost://outbox-changed" ? ++listenId : 900));
    bridge.on("outbox_list", ok(ITEMS));
    await page.clock.install({ time: T0 });
    await page.goto(server.origin);
    await expect(page.locator(".message-row")).toHaveCount(5);
    await page.getByRole("button", { name: "Outbox" }).click();
    await expect(page.locator(".local-item")).toHaveCount(8);
    // The main screen listens for given-up changes, the page for links the shell hands over; the outbox view for its own event.
    const outboxListens = () => bridge.callsOf("plugin:event|listen").filter((c) => c.args.event === "lumenpost://outbox-changed");
    await expect.poll(() => outboxListens().length).toBe(1);
    expect(outboxListens()[0].args).toEqual({ event: "lumenpost://outbox-changed", target: { kind: "Any" } });
    bridge.on("outbox_list", ok(ITEMS.slice(0, 2)));
    await page.evaluate(() => (window as any).__lumenpostDispatch("lumenpost://outbox-changed", 41, { accountId: "acc-2" }));
    await expect(page.locator(".local-item")).toHaveCount(2);
    const before = bridge.callsOf("outbox_list").length;
    bridge.on("outbox_list", fail("store busy"));
    await page.clock.runFor(10_000);
    await expect.poll(() => bridge.callsOf("outbox_list").length).toBe(before + 1);
    await expect(page.locator(".outbox-error")).toHaveText("store busy");
    await expect(page.locator(".local-item")).toHaveCount(2);
    bridge.on("outbox_list", ok(ITEMS));
    await page.clock.runFor(10_000);
    await expect(page.locator(".local-item")).toHaveCount(8);
    // A later good load does not clear the error.
    await expect(page.locator(".outbox-error")).toHaveText("store busy");
    await page.getByRole("button", { name: "Snoozed" }).click();
    await expect.poll(() => bridge.callsOf("plugin:event|unlisten").length).toBe(1);
    expect(bridge.callsOf("plugin:event|unlisten")[0].args).toEqual({ event: "lumenpost://outbox-changed", eventId: 41 });
    const after = bridge.callsOf("outbox_list").length;
    await page.clock.runFor(30_000);
    expect(bridge.callsOf("outbox_list").length).toBe(after);
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("outbox with every state: no serious violation", async ({ page, server, bridge }) => {
      readyMailbox(bridge);
      bridge.on("outbox_list", ok(ITEMS));
      bridge.on("outbox_send_now", fail("Unlock LumenPost first."));
      await openOutbox(page, server.origin);
      await row(page, "waiting").getByRole("button", { name: "Send now" }).click();
      await expect(page.locator(".outbox-error")).toBeVisible();
      await expectNoSeriousViolations(page, "outbox");
    });
  });
});

import { test, expect, ok, fail } from "../support/bridge";
import { expectNoSeriousViolations } from "../support/axe";
import { answerConfirms, openDialog, readyScreen } from "../support/screens";
import type { Bridge } from "../support/bridge";

const FOLDERS = [{ id: "f-arch", name: "Archive" }, { id: "f-proj", name: "Projects" }];
const RULES = [
  { id: "r1", name: "News", enabled: true, condition: { SenderContains: "news@x.org" }, actions: ["MarkRead", { MoveTo: { mailbox_id: "f-arch" } }], stop_processing: true },
  { id: "r2", name: "Later", enabled: false, condition: "HasAttachment", actions: [{ SnoozeUntil: { at: 1800000000 } }], stop_processing: false },
  { id: "r3", name: "Elsewhere", enabled: true, condition: { Not: { SubjectContains: "x" } }, actions: [{ MoveTo: { mailbox_id: "f-other" } }], stop_processing: false },
];

function withRules(bridge: Bridge, rules: unknown[] = RULES, folders: unknown[] = FOLDERS) {
  readyScreen(bridge);
  bridge.on("rules_get", ok({ rules }));
  bridge.on("rules_folders", ok(folders));
  bridge.on("rules_set", (a) => ok(a.rules));
}

const lastSaved = (bridge: Bridge) => (bridge.callsOf("rules_set").at(-1)?.args.rules as { rules: { id: string }[] }).rules;

test.describe("rules editor", () => {
  test("list: summaries, folder names, off and stop marks, no Edit for what the form cannot show", async ({ page, server, bridge }) => {
    withRules(bridge);
    await openDialog(page, server.origin, "Rules");
    await expect.poll(() => bridge.callsOf("rules_folders").length).toBe(1);
    expect(bridge.callsOf("rules_folders")[0].args).toEqual({ accountId: "acc-1" });
    const items = page.locator(".rule-item");
    await expect(items).toHaveCount(3);
    await expect(items.nth(0).locator(".rule-summary")).toHaveText("If sender contains “news@x.org” → mark read, move to Archive");
    await expect(items.nth(0)).toContainText("Stops later rules when it matches.");
    await expect(items.nth(1)).toContainText("Later (off)");
    await expect(items.nth(1).locator(".rule-summary")).toHaveText("If has an attachment → snooze");
    await expect(items.nth(2).locator(".rule-summary")).toHaveText("If not (subject contains “x”) → move to a folder on another account");
    await expect(page.getByRole("button", { name: "Edit News" })).toBeVisible();
    await expect(page.getByRole("button", { name: "Edit Later" })).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Edit Elsewhere" })).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Move News up" })).toBeDisabled();
    await expect(page.getByRole("button", { name: "Move Elsewhere down" })).toBeDisabled();
    await expect(page.getByRole("button", { name: "Move Later up" })).toBeEnabled();
    await expect(page.getByRole("checkbox", { name: "Disable News" })).toBeChecked();
    await expect(page.getByRole("checkbox", { name: "Enable Later" })).not.toBeChecked();
    const run = page.getByRole("button", { name: "Run on Inbox now" });
    await expect(run).toHaveAttribute("title", "Apply every enabled rule to the most recent mail in Inbox");
  });

  test("with every rule off the run button is disabled; an empty list says so", async ({ page, server, bridge }) => {
    withRules(bridge, RULES.map((r) => ({ ...r, enabled: false })));
    await openDialog(page, server.origin, "Rules");
    await expect(page.locator(".rule-item")).toHaveCount(3);
    await expect(page.getByRole("button", { name: "Run on Inbox now" })).toBeDisabled();
    // The box shows the saved list, so it turns on only once the core has answered.
    await page.getByRole("checkbox", { name: "Enable Later" }).click();
    await expect(page.getByRole("checkbox", { name: "Disable Later" })).toBeChecked();
    await expect(page.getByRole("button", { name: "Run on Inbox now" })).toBeEnabled();
    expect(lastSaved(bridge).map((r) => [r.id, (r as unknown as { enabled: boolean }).enabled])).toEqual([["r1", false], ["r2", true], ["r3", false]]);
  });

  test("moving a rule saves the whole reordered list and shows what the core returns", async ({ page, server, bridge }) => {
    withRules(bridge);
    bridge.on("rules_set", (a) => ok({ rules: [...(a.rules as { rules: unknown[] }).rules].slice(0, 2) }));
    await openDialog(page, server.origin, "Rules");
    await page.getByRole("button", { name: "Move News down" }).click();
    await expect.poll(() => bridge.callsOf("rules_set").length).toBe(1);
    expect(lastSaved(bridge).map((r) => r.id)).toEqual(["r2", "r1", "r3"]);
    await expect(page.locator(".rule-item")).toHaveCount(2);
    await expect(page.locator(".rule-item").first()).toContainText("Later");
  });

  test("delete asks first; no saves nothing, yes saves the list without the rule", async ({ page, server, bridge }) => {
    withRules(bridge);
    const asked = answerConfirms(page, [false, true]);
    await openDialog(page, server.origin, "Rules");
    await page.getByRole("button", { name: "Delete News" }).click();
    await expect.poll(() => asked.length).toBe(1);
    expect(asked[0]).toBe("Delete the rule “News”? Mail it already filed stays where it is.");
    await page.waitForTimeout(100);
    expect(bridge.callsOf("rules_set")).toHaveLength(0);
    await page.getByRole("button", { name: "Delete News" }).click();
    await expect.poll(() => bridge.callsOf("rules_set").length).toBe(1);
    expect(lastSaved(bridge).map((r) => r.id)).toEqual(["r2", "r3"]);
    await expect(page.locator(".rule-item")).toHaveCount(2);
  });

  test("a failed save shows the core's message and keeps the list as it was", async ({ page, server, bridge }) => {
    withRules(bridge);
    bridge.on("rules_set", fail({ code: "PolicyViolation", message: "That is more rules than LumenPost keeps.", recommended_action: "" }));
    await openDialog(page, server.origin, "Rules");
    await page.getByRole("button", { name: "Move News down" }).click();
    await expect(page.locator(".rules-error")).toHaveText("That is more rules than LumenPost keeps.");
    await expect(page.locator(".rule-item").first()).toContainText("News");
  });

  test("a new rule: validation messages send nothing, then the rule is appended and saved", async ({ page, server, bridge }) => {
    withRules(bridge);
    await openDialog(page, server.origin, "Rules");
    await page.getByRole("button", { name: "New rule" }).click();
    const save = page.getByRole("button", { name: "Save rule" });
    const error = page.locator(".rules-error");
    await save.click();
    await expect(error).toHaveText("Give the rule a name.");
    await page.getByRole("textbox", { name: "Rule name" }).fill("  Big mail ");
    await page.getByRole("combobox", { name: "Condition" }).selectOption("larger");
    const value = page.getByRole("spinbutton", { name: "Condition value" });
    await expect(value).toHaveAttribute("placeholder", "e.g. 5000");
    await value.fill("-2");
    await save.click();
    await expect(error).toHaveText("Fill in every condition, or remove the empty one.");
    await value.fill("1.5");
    await save.click();
    await expect(error).toHaveText("Choose the folder to move messages to.");
    await page.getByRole("checkbox", { name: "Move to Trash" }).check();
    await page.getByRole("combobox", { name: "Folder to move to" }).selectOption({ label: "Projects" });
    await save.click();
    await expect(error).toHaveText("A rule cannot both move a message and send it to Trash.");
    expect(bridge.callsOf("rules_set")).toHaveLength(0);
    await page.getByRole("checkbox", { name: "Move to Trash" }).uncheck();
    await page.getByRole("button", { name: "+ Add a condition" }).click();
    await page.getByRole("textbox", { name: "Condition value" }).fill("invoice");
    await page.getByRole("combobox", { name: "Match all or any conditions" }).selectOption("any");
    await page.getByRole("checkbox", { name: "Stop checking later rules when this matches" }).check();
    await save.click();
    await expect(page.locator(".rule-form")).toHaveCount(0);
    const saved = lastSaved(bridge) as unknown as Record<string, unknown>[];
    expect(saved.map((r) => r.id).slice(0, 3)).toEqual(["r1", "r2", "r3"]);
    const added = saved[3];
    expect(added.id).toMatch(/^[0-9a-f-]{36}$/);
    expect({ ...added, id: "" }).toEqual({
      id: "", name: "Big mail", enabled: true,
      condition: { Any: [{ LargerThan: 1536 }, { SubjectContains: "invoice" }] },
      actions: [{ MoveTo: { mailbox_id: "f-proj" } }], stop_processing: true,
    });
    await expect(page.locator(".rule-item")).toHaveCount(4);
  });

  test("editing replaces the rule in place; changing a field empties its value; cancel saves nothing", async ({ page, server, bridge }) => {
    withRules(bridge);
    await openDialog(page, server.origin, "Rules");
    await page.getByRole("button", { name: "Edit News" }).click();
    await expect(page.getByRole("textbox", { name: "Rule name" })).toHaveValue("News");
    await expect(page.getByRole("textbox", { name: "Condition value" })).toHaveValue("news@x.org");
    await expect(page.getByRole("combobox", { name: "Folder to move to" })).toHaveValue("f-arch");
    await page.getByRole("combobox", { name: "Condition" }).selectOption("subject");
    await expect(page.getByRole("textbox", { name: "Condition value" })).toHaveValue("");
    await page.getByRole("button", { name: "Cancel" }).click();
    expect(bridge.callsOf("rules_set")).toHaveLength(0);
    await page.getByRole("button", { name: "Edit News" }).click();
    await page.getByRole("combobox", { name: "Condition" }).selectOption("attachment");
    await expect(page.getByRole("textbox", { name: "Condition value" })).toHaveCount(0);
    await page.getByRole("button", { name: "Save rule" }).click();
    await expect(page.locator(".rule-form")).toHaveCount(0);
    const saved = lastSaved(bridge) as unknown as Record<string, unknown>[];
    expect(saved.map((r) => r.id)).toEqual(["r1", "r2", "r3"]);
    expect(saved[0]).toEqual({ ...RULES[0], condition: "HasAttachment" });
    expect(saved[1]).toEqual(RULES[1]);
  });

  test("move without known folders warns", async ({ page, server, bridge }) => {
    withRules(bridge, [], []);
    await openDialog(page, server.origin, "Rules");
    await expect(page.getByText("No rules yet.")).toBeVisible();
    await page.getByRole("button", { name: "New rule" }).click();
    await expect(page.getByText("Open this account’s folder list once so LumenPost knows its folders.")).toBeVisible();
    await expect(page.getByRole("combobox", { name: "Folder to move to" }).locator("option")).toHaveText(["Choose a folder…"]);
  });

  const reports: [string, Record<string, number>, string][] = [
    ["nothing changed", {}, "Checked 40 messages in Inbox; 0 matched. Nothing needed changing."],
    ["counts and skips", { matched: 9, markedRead: 2, moved: 3, trashed: 1, snoozed: 4, skippedNoTrash: 2, skippedUnknownFolder: 1 },
      "Checked 40 messages in Inbox; 9 matched. 2 marked read, 3 moved, 1 moved to Trash 2 not trashed: this account has no Trash folder. 1 not moved: the target folder belongs to another account."],
    ["stars only", { matched: 1, flagged: 1 }, "Checked 40 messages in Inbox; 1 matched. 1 starred"],
  ];
  for (const [name, counts, text] of reports) {
    test(`run report: ${name}; the open folder reloads`, async ({ page, server, bridge }) => {
      withRules(bridge);
      const release = bridge.hold("rules_run", ok({ examined: 40, matched: 0, markedRead: 0, flagged: 0, moved: 0, trashed: 0, snoozed: 0, skippedNoTrash: 0, skippedUnknownFolder: 0, ...counts }));
      await openDialog(page, server.origin, "Rules");
      const lists = bridge.callsOf("messages_list").length;
      await page.getByRole("button", { name: "Run on Inbox now" }).click();
      await expect(page.getByRole("button", { name: "Working…" })).toBeDisabled();
      release();
      await expect(page.locator(".run-report")).toHaveText(text);
      expect(bridge.callsOf("rules_run")[0].args).toEqual({ accountId: "acc-1", mailbox: "INBOX" });
      await expect.poll(() => bridge.callsOf("messages_list").length).toBe(lists + 1);
    });
  }

  test("a failed load shows the error and nothing else changes", async ({ page, server, bridge }) => {
    withRules(bridge);
    bridge.on("rules_folders", fail("rules_folders refused"));
    await openDialog(page, server.origin, "Rules");
    await expect(page.locator(".rules-error")).toHaveText("rules_folders refused");
    await expect(page.getByText("No rules yet.")).toBeVisible();
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("list and form have no serious violations", async ({ page, server, bridge }) => {
      withRules(bridge);
      await openDialog(page, server.origin, "Rules");
      await expect(page.locator(".rule-item")).toHaveCount(3);
      await expectNoSeriousViolations(page, "rules-list");
      await page.getByRole("button", { name: "Edit News" }).click();
      await expectNoSeriousViolations(page, "rules-form");
    });
  });
});

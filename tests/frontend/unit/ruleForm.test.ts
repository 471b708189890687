import { test, expect } from "../support/bridge";
import { loadModule } from "../support/harness";


const base = { id: "r1", name: "News", enabled: true, match: "all", conditions: [{ field: "sender", value: "news@x.org" }], actions: ["read"], moveTo: "", stop: false };

test.describe("rule form conversion", () => {
  test.beforeEach(async ({ page }) => {
    await loadModule(page, "lib/ruleForm.ts", "lpRules");
  });

  test("conditionFromRow table: trimming, attachment, kilobytes", async ({ page }) => {
    const rows: [string, string, unknown][] = [
      ["sender", "  ada@x.org ", { SenderContains: "ada@x.org" }],
      ["recipient", "team", { RecipientContains: "team" }],
      ["subject", "Invoice", { SubjectContains: "Invoice" }],
      ["subject", "   ", null],
      ["attachment", "ignored", "HasAttachment"],
      ["attachment", "", "HasAttachment"],
      ["larger", "1.5", { LargerThan: 1536 }],
      ["larger", " 5000 ", { LargerThan: 5120000 }],
      ["larger", "0.0004", { LargerThan: 0 }],
      ["larger", "0", null],
      ["larger", "-3", null],
      ["larger", "abc", null],
      ["larger", "", null],
      ["larger", "Infinity", null],
    ];
    const out = await page.evaluate((rs) => rs.map(([field, value]) => (window as any).lpRules.conditionFromRow({ field, value } as never)), rows);
    rows.forEach(([field, value, expected], i) => expect(out[i], `${field} ${JSON.stringify(value)}`).toEqual(expected));
  });

  test("ruleFromForm: messages in their order, and the rule otherwise", async ({ page }) => {
    const cases: [string, Record<string, unknown>, unknown][] = [
      ["blank name first", { name: "  ", conditions: [], actions: ["move", "delete"] }, { error: "Give the rule a name." }],
      ["empty row before no rows", { conditions: [{ field: "larger", value: "0" }], actions: [] }, { error: "Fill in every condition, or remove the empty one." }],
      ["letters in larger", { conditions: [{ field: "larger", value: "ten" }] }, { error: "Fill in every condition, or remove the empty one." }],
      ["no rows", { conditions: [] }, { error: "Add at least one condition." }],
      ["move without folder", { actions: ["move"] }, { error: "Choose the folder to move messages to." }],
      ["no actions", { actions: [] }, { error: "Choose at least one action." }],
      ["move and delete", { actions: ["move", "delete"], moveTo: "f1" }, { error: "A rule cannot both move a message and send it to Trash." }],
      ["one row ignores match any", { name: " News ", match: "any", actions: ["read", "flag"], stop: true },
        { rule: { id: "r1", name: "News", enabled: true, condition: { SenderContains: "news@x.org" }, actions: ["MarkRead", "Flag"], stop_processing: true } }],
      ["two rows all", { conditions: [{ field: "sender", value: "a" }, { field: "attachment", value: "" }], actions: ["move"], moveTo: "f1" },
        { rule: { id: "r1", name: "News", enabled: true, condition: { All: [{ SenderContains: "a" }, "HasAttachment"] }, actions: [{ MoveTo: { mailbox_id: "f1" } }], stop_processing: false } }],
      ["two rows any", { match: "any", enabled: false, conditions: [{ field: "subject", value: "x" }, { field: "larger", value: "2" }], actions: ["delete"] },
        { rule: { id: "r1", name: "News", enabled: false, condition: { Any: [{ SubjectContains: "x" }, { LargerThan: 2048 }] }, actions: ["Delete"], stop_processing: false } }],
    ];
    const out = await page.evaluate(([b, cs]) => cs.map(([, patch]) => (window as any).lpRules.ruleFromForm({ ...b, ...patch } as never)), [base, cases] as const);
    cases.forEach(([name, , expected], i) => expect(out[i], name).toEqual(expected));
  });

  test("formFromRule round trip, and rules the form cannot express", async ({ page }) => {
    const r = await page.evaluate(() => {
      const l = (window as any).lpRules;
      const forms = [
        { id: "a", name: "One", enabled: true, match: "any", conditions: [{ field: "recipient", value: "me" }], actions: ["flag"], moveTo: "", stop: false },
        { id: "b", name: "Two", enabled: false, match: "any", conditions: [{ field: "sender", value: "x" }, { field: "larger", value: "3" }], actions: ["read", "move"], moveTo: "f9", stop: true },
      ];
      const back = forms.map((f) => {
        const made = l.ruleFromForm(f as never);
        return "rule" in made ? l.formFromRule(made.rule) : made;
      });
      const rule = (condition: unknown, actions: unknown[] = ["Flag"]) => ({ id: "x", name: "X", enabled: true, condition, actions, stop_processing: false }) as never;
      return {
        back,
        nested: l.formFromRule(rule({ All: [{ Any: [{ SenderContains: "a" }, "HasAttachment"] }] })),
        negated: l.formFromRule(rule({ Not: "HasAttachment" })),
        snooze: l.formFromRule(rule("HasAttachment", ["Flag", { SnoozeUntil: { at: 5 } }])),
        larger: l.formFromRule(rule({ LargerThan: 1536 })),
        rowGroup: l.rowFromCondition({ All: [] }),
      };
    });
    expect(r.back[0]).toEqual({ id: "a", name: "One", enabled: true, match: "all", conditions: [{ field: "recipient", value: "me" }], actions: ["flag"], moveTo: "", stop: false });
    expect(r.back[1]).toEqual({ id: "b", name: "Two", enabled: false, match: "any", conditions: [{ field: "sender", value: "x" }, { field: "larger", value: "3" }], actions: ["read", "move"], moveTo: "f9", stop: true });
    expect(r.nested).toBeNull();
    expect(r.negated).toBeNull();
    expect(r.snooze).toBeNull();
    expect(r.larger?.conditions).toEqual([{ field: "larger", value: "2" }]);
    expect(r.rowGroup).toBeNull();
  });

  test("describeRule table", async ({ page }) => {
    const cases: [unknown, unknown[], string][] = [
      ["HasAttachment", ["MarkRead"], "If has an attachment → mark read"],
      [{ SenderContains: "ada" }, ["Flag", "Delete"], "If sender contains “ada” → star, move to Trash"],
      [{ All: [{ RecipientContains: "me" }, { LargerThan: 5000 * 1024 + 300 }] }, [{ MoveTo: { mailbox_id: "f1" } }], "If recipient contains “me” and larger than 5000 KB → move to Projects"],
      [{ All: [{ Any: [{ SubjectContains: "a" }, { SubjectContains: "b" }] }] }, [{ MoveTo: { mailbox_id: "elsewhere" } }], "If subject contains “a” or subject contains “b” → move to a folder on another account"],
      [{ Not: { Any: ["HasAttachment", { SenderContains: "x" }] } }, [{ SnoozeUntil: { at: 1 } }], "If not (has an attachment or sender contains “x”) → snooze"],
    ];
    const out = await page.evaluate((cs) => {
      const name = (id: string) => (id === "f1" ? "Projects" : "a folder on another account");
      return cs.map(([condition, actions]) => (window as any).lpRules.describeRule({ id: "x", name: "X", enabled: true, condition, actions, stop_processing: false } as never, name));
    }, cases);
    cases.forEach(([, , expected], i) => expect(out[i]).toBe(expected));
  });

  test("new rule ids are version 4 UUIDs", async ({ page }) => {
    const ids = await page.evaluate(() => [1, 2, 3].map(() => (window as any).lpRules.newRuleId()));
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(new Set(ids).size).toBe(3);
  });
});

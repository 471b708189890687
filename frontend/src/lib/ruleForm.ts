// Conversion between the rules editor's simple form and the core's rule JSON, the form's
// validation messages and the one-line summary by which every rule is listed. The form holds
// one flat group of conditions; nested groups, negation and snoozing are listed but not edited.

export type RuleCondition =
  | { SenderContains: string }
  | { RecipientContains: string }
  | { SubjectContains: string }
  | "HasAttachment"
  | { LargerThan: number }
  | { All: RuleCondition[] }
  | { Any: RuleCondition[] }
  | { Not: RuleCondition };

export type RuleAction =
  | "MarkRead"
  | "Flag"
  | "Delete"
  | { MoveTo: { mailbox_id: string } }
  | { SnoozeUntil: { at: number } };

export interface MailRule {
  id: string;
  name: string;
  enabled: boolean;
  condition: RuleCondition;
  actions: RuleAction[];
  stop_processing: boolean;
}

export type ConditionField = "sender" | "recipient" | "subject" | "attachment" | "larger";
export type ActionKey = "read" | "flag" | "delete" | "move";

export interface ConditionRow {
  field: ConditionField;
  value: string;
}

export interface RuleFormValue {
  id: string;
  name: string;
  enabled: boolean;
  match: "all" | "any";
  conditions: ConditionRow[];
  actions: ActionKey[];
  moveTo: string;
  stop: boolean;
}

const TEXT_KEYS = { sender: "SenderContains", recipient: "RecipientContains", subject: "SubjectContains" } as const;
type TextKey = (typeof TEXT_KEYS)[keyof typeof TEXT_KEYS];

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/// The condition one form row stands for, or null when the row is not filled in usefully.
export function conditionFromRow(row: ConditionRow): RuleCondition | null {
  const value = row.value.trim();
  switch (row.field) {
    case "sender":
    case "recipient":
    case "subject":
      return value === "" ? null : ({ [TEXT_KEYS[row.field]]: value } as RuleCondition);
    case "attachment":
      return "HasAttachment";
    case "larger": {
      // Number("") is 0, so an empty value falls out with the other non-positive ones.
      const kb = Number(value);
      return Number.isFinite(kb) && kb > 0 ? { LargerThan: Math.round(kb * 1024) } : null;
    }
    default:
      return null;
  }
}

/// The rule a form describes, or the first validation message that applies.
export function ruleFromForm(form: RuleFormValue): { rule: MailRule } | { error: string } {
  const name = form.name.trim();
  if (name === "") return { error: "Give the rule a name." };
  const conditions: RuleCondition[] = [];
  for (const row of form.conditions) {
    const condition = conditionFromRow(row);
    if (condition === null) return { error: "Fill in every condition, or remove the empty one." };
    conditions.push(condition);
  }
  if (conditions.length === 0) return { error: "Add at least one condition." };
  const actions: RuleAction[] = [];
  for (const key of form.actions) {
    if (key === "read") actions.push("MarkRead");
    else if (key === "flag") actions.push("Flag");
    else if (key === "delete") actions.push("Delete");
    else if (key === "move") {
      if (form.moveTo === "") return { error: "Choose the folder to move messages to." };
      actions.push({ MoveTo: { mailbox_id: form.moveTo } });
    }
  }
  if (actions.length === 0) return { error: "Choose at least one action." };
  if (form.actions.includes("move") && form.actions.includes("delete"))
    return { error: "A rule cannot both move a message and send it to Trash." };
  const condition =
    conditions.length === 1 ? conditions[0] : form.match === "all" ? { All: conditions } : { Any: conditions };
  return { rule: { id: form.id, name, enabled: form.enabled, condition, actions, stop_processing: form.stop } };
}

/// The form row of a single (non-group) condition, or null for a group or a negation.
export function rowFromCondition(condition: unknown): ConditionRow | null {
  if (condition === "HasAttachment") return { field: "attachment", value: "" };
  if (!isObject(condition)) return null;
  for (const [field, key] of Object.entries(TEXT_KEYS) as [ConditionField, TextKey][]) {
    if (typeof condition[key] === "string") return { field, value: condition[key] as string };
  }
  if (typeof condition.LargerThan === "number") return { field: "larger", value: String(Math.round(condition.LargerThan / 1024)) };
  return null;
}

/// The form for a stored rule, or null when the form cannot express it.
export function formFromRule(rule: MailRule): RuleFormValue | null {
  const top: unknown = rule.condition;
  let match: "all" | "any" = "all";
  let children: unknown[] = [top];
  if (isObject(top) && Array.isArray(top.All)) children = top.All;
  else if (isObject(top) && Array.isArray(top.Any)) {
    children = top.Any;
    match = "any";
  }
  const conditions: ConditionRow[] = [];
  for (const child of children) {
    const row = rowFromCondition(child);
    if (row === null) return null;
    conditions.push(row);
  }
  const actions: ActionKey[] = [];
  let moveTo = "";
  for (const action of rule.actions as unknown[]) {
    if (action === "MarkRead") actions.push("read");
    else if (action === "Flag") actions.push("flag");
    else if (action === "Delete") actions.push("delete");
    else if (isObject(action) && isObject(action.MoveTo) && typeof action.MoveTo.mailbox_id === "string") {
      actions.push("move");
      moveTo = action.MoveTo.mailbox_id;
    } else return null;
  }
  return { id: rule.id, name: rule.name, enabled: rule.enabled, match, conditions, actions, moveTo, stop: rule.stop_processing };
}

function describeCondition(condition: unknown): string {
  if (condition === "HasAttachment") return "has an attachment";
  if (!isObject(condition)) return String(condition);
  if (typeof condition.SenderContains === "string") return `sender contains “${condition.SenderContains}”`;
  if (typeof condition.RecipientContains === "string") return `recipient contains “${condition.RecipientContains}”`;
  if (typeof condition.SubjectContains === "string") return `subject contains “${condition.SubjectContains}”`;
  if (typeof condition.LargerThan === "number") return `larger than ${Math.round(condition.LargerThan / 1024)} KB`;
  if (Array.isArray(condition.All)) return condition.All.map(describeCondition).join(" and ");
  if (Array.isArray(condition.Any)) return condition.Any.map(describeCondition).join(" or ");
  if ("Not" in condition) return `not (${describeCondition(condition.Not)})`;
  return JSON.stringify(condition);
}

function describeAction(action: unknown, folderName: (id: string) => string): string {
  if (action === "MarkRead") return "mark read";
  if (action === "Flag") return "star";
  if (action === "Delete") return "move to Trash";
  if (isObject(action) && isObject(action.MoveTo)) return `move to ${folderName(String(action.MoveTo.mailbox_id))}`;
  return "snooze";
}

/// The one-line summary of a rule: "If {condition} → {actions}".
export function describeRule(rule: MailRule, folderName: (id: string) => string): string {
  const actions = (rule.actions as unknown[]).map((a) => describeAction(a, folderName)).join(", ");
  return `If ${describeCondition(rule.condition)} \u2192 ${actions}`;
}

/// A random version 4 UUID, lower-case and hyphenated (getRandomValues works outside secure contexts too).
export function newRuleId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

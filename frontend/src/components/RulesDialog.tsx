// The rules editor: one ordered list of rules shared by all accounts, always saved whole.
import { useEffect, useState } from "preact/hooks";
import { commandApi, confirmDialog, errorText } from "../lib/api";
import {
  describeRule,
  formFromRule,
  newRuleId,
  ruleFromForm,
  type ActionKey,
  type ConditionField,
  type MailRule,
  type RuleFormValue,
} from "../lib/ruleForm";
import { sortFolders } from "../lib/folders";
import { Modal } from "./Modal";

interface RuleFolder {
  id: string;
  name: string;
}
interface RunReport {
  examined: number;
  matched: number;
  markedRead: number;
  flagged: number;
  moved: number;
  trashed: number;
  snoozed: number;
  skippedNoTrash: number;
  skippedUnknownFolder: number;
}

const FIELDS: [ConditionField, string][] = [
  ["sender", "Sender contains"],
  ["recipient", "Recipient contains"],
  ["subject", "Subject contains"],
  ["attachment", "Has an attachment"],
  ["larger", "Larger than (KB)"],
];
const ACTIONS: [ActionKey, string][] = [
  ["read", "Mark as read"],
  ["flag", "Star"],
  ["move", "Move to folder"],
  ["delete", "Move to Trash"],
];

/// The text of a run report.
export function runReportText(r: RunReport, label: string): string {
  const counts = [
    [r.markedRead, "marked read"],
    [r.flagged, "starred"],
    [r.moved, "moved"],
    [r.trashed, "moved to Trash"],
  ]
    .filter(([n]) => (n as number) > 0)
    .map(([n, what]) => `${n} ${what}`);
  let text = `Checked ${r.examined} messages in ${label}; ${r.matched} matched. `;
  text += counts.length > 0 ? counts.join(", ") : "Nothing needed changing.";
  if (r.skippedNoTrash > 0) text += ` ${r.skippedNoTrash} not trashed: this account has no Trash folder.`;
  if (r.skippedUnknownFolder > 0) text += ` ${r.skippedUnknownFolder} not moved: the target folder belongs to another account.`;
  return text;
}

function newForm(): RuleFormValue {
  return { id: newRuleId(), name: "", enabled: true, match: "all", conditions: [{ field: "sender", value: "" }], actions: ["move"], moveTo: "", stop: false };
}

function RuleForm(props: {
  form: RuleFormValue;
  folders: RuleFolder[];
  busy: boolean;
  onChange: (form: RuleFormValue) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const f = props.form;
  const set = (patch: Partial<RuleFormValue>) => props.onChange({ ...f, ...patch });
  const setRow = (i: number, field: ConditionField, value: string) =>
    set({ conditions: f.conditions.map((c, j) => (j === i ? { field, value } : c)) });
  const toggleAction = (key: ActionKey, on: boolean) =>
    set({ actions: on ? ACTIONS.map(([k]) => k).filter((k) => k === key || f.actions.includes(k)) : f.actions.filter((k) => k !== key) });
  const many = f.conditions.length > 1;
  return (
    <form class="stack rule-form" noValidate onSubmit={(e) => { e.preventDefault(); props.onSave(); }}>
      <input class="field" placeholder="Rule name" aria-label="Rule name" value={f.name} onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} />
      <fieldset class="stack rule-group">
        <legend class="caption">When a message matches</legend>
        {many && (
          <select class="field" aria-label="Match all or any conditions" value={f.match}
            onChange={(e) => set({ match: (e.target as HTMLSelectElement).value as "all" | "any" })}>
            <option value="all">all of these</option>
            <option value="any">any of these</option>
          </select>
        )}
        {f.conditions.map((row, i) => (
          <div class="row condition-row" key={i}>
            <select class="field" aria-label="Condition" value={row.field}
              onChange={(e) => setRow(i, (e.target as HTMLSelectElement).value as ConditionField, "")}>
              {FIELDS.map(([k, l]) => <option key={k} value={k}>{l}</option>)}
            </select>
            {row.field === "larger" && (
              <input class="field" type="number" min={1} step="any" placeholder="e.g. 5000" aria-label="Condition value" value={row.value}
                onInput={(e) => setRow(i, row.field, (e.target as HTMLInputElement).value)} />
            )}
            {row.field !== "larger" && row.field !== "attachment" && (
              <input class="field" placeholder="text to look for" aria-label="Condition value" value={row.value}
                onInput={(e) => setRow(i, row.field, (e.target as HTMLInputElement).value)} />
            )}
            {many && (
              <button type="button" class="btn" onClick={() => set({ conditions: f.conditions.filter((_, j) => j !== i) })}>Remove condition</button>
            )}
          </div>
        ))}
        <button type="button" class="btn self-start" onClick={() => set({ conditions: [...f.conditions, { field: "subject", value: "" }] })}>
          + Add a condition
        </button>
      </fieldset>
      <fieldset class="stack rule-group">
        <legend class="caption">Do this</legend>
        {ACTIONS.map(([key, label]) => (
          <div class="stack-tight" key={key}>
            <label class="row">
              <input type="checkbox" checked={f.actions.includes(key)} onChange={(e) => toggleAction(key, (e.target as HTMLInputElement).checked)} />
              {label}
            </label>
            {key === "move" && f.actions.includes("move") && (
              <>
                <select class="field" aria-label="Folder to move to" value={f.moveTo} onChange={(e) => set({ moveTo: (e.target as HTMLSelectElement).value })}>
                  <option value="">Choose a folder…</option>
                  {props.folders.map((folder) => <option key={folder.id} value={folder.id}>{folder.name}</option>)}
                </select>
                {props.folders.length === 0 && (
                  <p class="box box-warn small">Open this account’s folder list once so LumenPost knows its folders.</p>
                )}
              </>
            )}
          </div>
        ))}
      </fieldset>
      <label class="row">
        <input type="checkbox" checked={f.enabled} onChange={(e) => set({ enabled: (e.target as HTMLInputElement).checked })} />
        Rule is on
      </label>
      <label class="row">
        <input type="checkbox" checked={f.stop} onChange={(e) => set({ stop: (e.target as HTMLInputElement).checked })} />
        Stop checking later rules when this matches
      </label>
      <div class="row">
        <button type="button" class="btn" onClick={props.onCancel}>Cancel</button>
        <button type="submit" class="btn btn-primary" disabled={props.busy}>{props.busy ? "Saving…" : "Save rule"}</button>
      </div>
    </form>
  );
}

// folderKinds: the account's folders as listed, whose special uses order the folder menu as the folder list is ordered.
export function RulesDialog(props: {
  accountId: string; mailbox: string; mailboxLabel: string; folderKinds?: { name: string; special_use: string }[];
  onClose: () => void; onRan: () => void;
}) {
  const [rules, setRules] = useState<MailRule[]>([]);
  const [folders, setFolders] = useState<RuleFolder[]>([]);
  const [form, setForm] = useState<RuleFormValue | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [report, setReport] = useState<string | null>(null);

  useEffect(() => {
    let dropped = false;
    Promise.all([commandApi.rulesGet(), commandApi.rulesFolders(props.accountId)])
      .then(([set, list]) => {
        if (dropped) return;
        setRules(((set as { rules?: MailRule[] } | null)?.rules ?? []) as MailRule[]);
        const kinds = new Map((props.folderKinds ?? []).map((f) => [f.name, f.special_use]));
        const named = ((list ?? []) as RuleFolder[]).map((f) => ({ ...f, special_use: kinds.get(f.name) ?? (f.name.toUpperCase() === "INBOX" ? "Inbox" : "Custom") }));
        setFolders(sortFolders(named));
      })
      .catch((err) => !dropped && setError(errorText(err)));
    return () => {
      dropped = true;
    };
  }, [props.accountId]);

  const folderName = (id: string) => folders.find((f) => f.id === id)?.name ?? "a folder on another account";

  async function saveList(list: MailRule[]): Promise<boolean> {
    setBusy(true);
    setError(null);
    try {
      const saved = (await commandApi.rulesSet({ rules: list })) as { rules?: MailRule[] } | null;
      setRules((saved?.rules ?? []) as MailRule[]);
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    } finally {
      setBusy(false);
    }
  }

  function move(index: number, by: -1 | 1) {
    const list = rules.slice();
    const [rule] = list.splice(index, 1);
    list.splice(index + by, 0, rule);
    void saveList(list);
  }

  async function remove(rule: MailRule) {
    if (!(await confirmDialog(`Delete the rule “${rule.name}”? Mail it already filed stays where it is.`))) return;
    await saveList(rules.filter((r) => r.id !== rule.id));
  }

  async function saveForm() {
    if (!form || busy) return;
    const result = ruleFromForm(form);
    if ("error" in result) {
      setError(result.error);
      return;
    }
    const known = rules.some((r) => r.id === result.rule.id);
    const list = known ? rules.map((r) => (r.id === result.rule.id ? result.rule : r)) : [...rules, result.rule];
    if (await saveList(list)) setForm(null);
  }

  async function run() {
    setBusy(true);
    setError(null);
    setReport(null);
    try {
      const r = (await commandApi.rulesRun(props.accountId, props.mailbox)) as RunReport;
      setReport(runReportText(r, props.mailboxLabel));
      props.onRan();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  const anyEnabled = rules.some((r) => r.enabled);
  return (
    <Modal title="Rules" onClose={props.onClose} class="rules-dialog">
      <p class="small muted">Rules run on this computer, in order, on new mail as it arrives in the Inbox. Your provider never sees them. “Move to Trash” is always recoverable — on an account with no Trash folder that action is skipped.</p>
      {error && <p role="alert" class="box box-bad rules-error">{error}</p>}
      {report && <p role="status" class="box box-good run-report">{report}</p>}
      {busy && <div role="progressbar" aria-label="Working" class="progress" />}
      {form ? (
        <RuleForm form={form} folders={folders} busy={busy} onChange={setForm} onSave={saveForm} onCancel={() => setForm(null)} />
      ) : (
        <>
          {rules.length === 0 ? (
            <p class="muted">No rules yet.</p>
          ) : (
            <ul class="stack rule-list" aria-label="Rules">
              {rules.map((rule, i) => {
                const editable = formFromRule(rule);
                return (
                  <li key={rule.id} class="rule-item row">
                    <input type="checkbox" checked={rule.enabled} aria-label={`${rule.enabled ? "Disable" : "Enable"} ${rule.name}`}
                      onChange={() => void saveList(rules.map((r) => (r.id === rule.id ? { ...r, enabled: !r.enabled } : r)))} />
                    <div class="grow-field stack-tight">
                      <span class="medium">{rule.name}{!rule.enabled && <span class="muted"> (off)</span>}</span>
                      <span class="small muted rule-summary">{describeRule(rule, folderName)}</span>
                      {rule.stop_processing && <span class="small muted">Stops later rules when it matches.</span>}
                    </div>
                    <button type="button" class="icon-btn" disabled={i === 0 || busy} aria-label={`Move ${rule.name} up`} title={`Move ${rule.name} up`} onClick={() => move(i, -1)}>↑</button>
                    <button type="button" class="icon-btn" disabled={i === rules.length - 1 || busy} aria-label={`Move ${rule.name} down`} title={`Move ${rule.name} down`} onClick={() => move(i, 1)}>↓</button>
                    {editable && (
                      <button type="button" class="btn" aria-label={`Edit ${rule.name}`} onClick={() => { setError(null); setForm(editable); }}>Edit</button>
                    )}
                    <button type="button" class="btn" aria-label={`Delete ${rule.name}`} onClick={() => void remove(rule)}>Delete</button>
                  </li>
                );
              })}
            </ul>
          )}
          <div class="row">
            <button type="button" class="btn" disabled={busy || !anyEnabled} title={`Apply every enabled rule to the most recent mail in ${props.mailboxLabel}`}
              onClick={run}>{busy ? "Working…" : `Run on ${props.mailboxLabel} now`}</button>
            <button type="button" class="btn btn-primary" onClick={() => { setError(null); setForm(newForm()); }}>New rule</button>
          </div>
        </>
      )}
    </Modal>
  );
}

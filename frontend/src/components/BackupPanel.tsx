// Writing an encrypted backup of the whole local store, and restoring one into a fresh installation.
import { useEffect, useState } from "preact/hooks";
import { commandApi, errorText, openFileDialog, saveFileDialog } from "../lib/api";
import { AccountPasswordForm, type AccountRef } from "./AccountPasswordForm";
import { Check, Download, Upload } from "./icons";

const FILTERS = [{ name: "LumenPost backup", extensions: ["lumenpostbackup"] }];
const MIN_PASSPHRASE = 12;

/// The file name offered for a new backup; the date is the current UTC date.
export function backupFileName(now: Date = new Date()): string {
  return `LumenPost-backup-${now.toISOString().slice(0, 10)}.lumenpostbackup`;
}

interface Counts {
  accounts: number;
  mailboxes: number;
  messages: number;
  contacts: number;
  rules: number;
}
interface RestoreReport extends Counts {
  identitiesRestored: number;
  accountsNeedingPassword: AccountRef[];
}

const counted = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function countsText(c: Counts): string {
  return [
    counted(c.accounts, "account", "accounts"),
    counted(c.messages, "stored message", "stored messages"),
    counted(c.contacts, "contact", "contacts"),
    counted(c.rules, "rule", "rules"),
  ].join(", ");
}

export function restoreSummaryText(r: RestoreReport): string {
  return `${countsText(r)}, ${counted(r.identitiesRestored, "encryption identity", "encryption identities")}.`;
}

function RestoreSummary(props: { report: RestoreReport; onDone: () => void }) {
  const r = props.report;
  const needing = r.accountsNeedingPassword ?? [];
  return (
    <section class="box box-good stack restore-summary" aria-label="Restore summary">
      <h4 class="row medium"><Check /> Restored</h4>
      <p>{restoreSummaryText(r)}</p>
      {needing.length > 0 && (
        <>
          <p>Enter the mail password for each restored account:</p>
          {needing.map((a) => <AccountPasswordForm key={a.id} account={a} />)}
        </>
      )}
      <button type="button" class="btn" onClick={props.onDone}>Done</button>
    </section>
  );
}

// onRestored is told when the user leaves the restore summary, so the passwords it asks for can be
// entered first: the accounts reloaded behind it would otherwise replace the page that holds it.
export function BackupPanel(props: { onRestored?: () => void | Promise<void>; restoreOnly?: boolean }) {
  const [mode, setMode] = useState<"idle" | "export" | "restore">("idle");
  const [passphrase, setPassphrase] = useState("");
  const [repeat, setRepeat] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [canRestore, setCanRestore] = useState(false);
  const [report, setReport] = useState<RestoreReport | null>(null);

  useEffect(() => {
    let dropped = false;
    commandApi
      .backupCanRestore()
      .then((yes) => !dropped && setCanRestore(yes === true))
      .catch(() => !dropped && setCanRestore(false));
    return () => {
      dropped = true;
    };
  }, [mode]);

  function toIdle() {
    setMode("idle");
    setPassphrase("");
    setRepeat("");
    setError(null);
  }

  async function exportBackup(e: Event) {
    e.preventDefault();
    if (busy) return;
    if (passphrase.length < MIN_PASSPHRASE) {
      setError("Use at least 12 characters. The passphrase is the only thing protecting the file.");
      return;
    }
    if (passphrase !== repeat) {
      setError("The two passphrases do not match.");
      return;
    }
    let destination: string | null;
    try {
      destination = await saveFileDialog({ defaultPath: backupFileName(), filters: FILTERS });
    } catch (err) {
      setError(errorText(err));
      return;
    }
    if (!destination) return;
    setBusy(true);
    setError(null);
    try {
      const c = (await commandApi.backupExport(passphrase, destination)) as Counts;
      setSuccess(
        `Backup written: ${countsText(c)}, and your encryption keys. Keep the passphrase somewhere safe — without it the file cannot be opened by anyone, including you.`,
      );
      toIdle();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function restoreBackup(e: Event) {
    e.preventDefault();
    if (busy || passphrase === "") return;
    let source: string | string[] | null;
    try {
      source = await openFileDialog({ multiple: false, directory: false, filters: FILTERS });
    } catch (err) {
      setError(errorText(err));
      return;
    }
    if (typeof source !== "string" || source === "") return;
    setBusy(true);
    setError(null);
    try {
      const r = (await commandApi.backupRestore(source, passphrase)) as RestoreReport;
      setReport(r);
      toIdle();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section class="stack backup-panel" aria-labelledby="backup-heading">
      <h3 id="backup-heading" class="caption">Backup</h3>
      <p class="small muted">An encrypted copy of your accounts’ settings, the mail stored on this computer, contacts, rules, aliases and your OpenPGP keys, protected by a passphrase you choose. Mail passwords are never included.</p>
      {error && <p role="alert" class="box box-bad">{error}</p>}
      {success && <p role="status" class="box box-good">{success}</p>}
      {report && (
        <RestoreSummary report={report} onDone={() => {
          setReport(null);
          if (props.onRestored) void props.onRestored();
        }} />
      )}
      {busy && <div role="progressbar" aria-label={mode === "export" ? "Writing the backup" : "Restoring the backup"} class="progress" />}
      {mode === "idle" && (
        <div class="stack">
          <div class="row">
            {!props.restoreOnly && (
              <button type="button" class="btn" onClick={() => { setSuccess(null); setMode("export"); }}>
                <Download /> Make a backup
              </button>
            )}
            <button type="button" class="btn" disabled={!canRestore}
              title={canRestore ? undefined : "Restore only works in a fresh installation with no accounts, contacts or rules."}
              onClick={() => { setSuccess(null); setMode("restore"); }}>
              <Upload /> Restore a backup
            </button>
          </div>
          {!canRestore && <p class="small muted">Restore is available only in a fresh installation, so it can never overwrite mail you have here.</p>}
        </div>
      )}
      {mode === "export" && (
        <form class="stack" onSubmit={exportBackup}>
          <input class="field" type="password" autocomplete="new-password" placeholder="Backup passphrase (at least 12 characters)"
            aria-label="Backup passphrase" value={passphrase} onInput={(e) => setPassphrase((e.target as HTMLInputElement).value)} />
          <input class="field" type="password" autocomplete="new-password" placeholder="Repeat it" aria-label="Repeat backup passphrase"
            value={repeat} onInput={(e) => setRepeat((e.target as HTMLInputElement).value)} />
          <div class="row">
            <button type="submit" class="btn btn-primary" disabled={busy}>{busy ? "Writing…" : "Choose where to save"}</button>
            <button type="button" class="btn" onClick={toIdle}>Cancel</button>
          </div>
        </form>
      )}
      {mode === "restore" && (
        <form class="stack" onSubmit={restoreBackup}>
          <input class="field" type="password" autocomplete="off" placeholder="The backup’s passphrase" aria-label="Backup passphrase"
            value={passphrase} onInput={(e) => setPassphrase((e.target as HTMLInputElement).value)} />
          <div class="row">
            <button type="submit" class="btn btn-primary" disabled={busy || passphrase === ""}>
              {busy ? "Checking and restoring…" : "Choose the backup file"}
            </button>
            <button type="button" class="btn" onClick={toIdle}>Cancel</button>
          </div>
          <p class="small muted">The whole file is verified before anything is written. A wrong passphrase or a damaged file restores nothing.</p>
        </form>
      )}
    </section>
  );
}

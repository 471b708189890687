// The settings dialog: every change is saved at once; the app lock is armed, shown, locked and
// disarmed here, and the backup panel sits among the sections.
import { useEffect, useState } from "preact/hooks";
import { commandApi, errorText } from "../lib/api";
import { BackupPanel } from "./BackupPanel";
import { Modal } from "./Modal";
import { OpenPadlock, Padlock } from "./icons";

export interface DesktopSettings {
  background_sync_enabled: boolean;
  sync_interval_secs: number;
  new_mail_notifications: boolean;
  show_account_in_notifications: boolean;
  message_fetch_limit: number;
  auto_lock_after_secs: number;
  undo_send_secs: number;
  save_recipients_as_contacts: boolean;
  [key: string]: unknown;
}

type Choices = [number, string][];
const AUTO_LOCK: Choices = [[60, "After 1 minute"], [300, "After 5 minutes"], [900, "After 15 minutes"], [3600, "After an hour"], [0, "Never"]];
const UNDO_SEND: Choices = [[0, "Off — send immediately"], [5, "5 seconds"], [10, "10 seconds"], [20, "20 seconds"], [30, "30 seconds"]];
const SYNC_INTERVAL: Choices = [[60, "Every minute"], [300, "Every 5 minutes"], [900, "Every 15 minutes"], [3600, "Every hour"]];
const FETCH_LIMIT: Choices = [25, 50, 100, 200].map((n) => [n, `${n} most recent`]);
const MIN_PIN = 6;

/// The recovery code with a hyphen after every fifth character (none at the end).
export function groupRecoveryCode(code: string): string {
  return (code.match(/.{1,5}/gsu) ?? []).join("-");
}

let nextControlId = 0;

function Choice(props: { label: string; value: number; choices: Choices; onPick: (n: number) => void }) {
  const [id] = useState(() => `setting-${++nextControlId}`);
  // A stored value between the offered ones is shown as its own extra option.
  const known = props.choices.some(([v]) => v === props.value);
  return (
    <div class="setting-choice">
      <label for={id} class="small medium">{props.label}</label>
      <select id={id} class="field" value={String(props.value)} onChange={(e) => props.onPick(Number((e.target as HTMLSelectElement).value))}>
        {!known && <option value={String(props.value)}>{String(props.value)}</option>}
        {props.choices.map(([v, l]) => <option key={v} value={String(v)}>{l}</option>)}
      </select>
    </div>
  );
}

function Switch(props: { label: string; detail: string; checked: boolean; onToggle: (on: boolean) => void }) {
  return (
    <label class="setting-switch">
      <input type="checkbox" checked={props.checked} onChange={(e) => props.onToggle((e.target as HTMLInputElement).checked)} />
      <span class="stack-tight">
        <span>{props.label}</span>
        <span class="small muted">{props.detail}</span>
      </span>
    </label>
  );
}

export function SettingsDialog(props: { onClose: () => void; onLockChanged: () => void; onRestored?: () => void | Promise<void> }) {
  const [settings, setSettings] = useState<DesktopSettings | null>(null);
  const [armed, setArmed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [pin, setPin] = useState("");
  const [pinRepeat, setPinRepeat] = useState("");
  const [pinFormOpen, setPinFormOpen] = useState(false);
  const [recoveryCode, setRecoveryCode] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    Promise.all([commandApi.settingsGet(), commandApi.applockStatus()])
      .then(([s, status]) => {
        setSettings(s as DesktopSettings);
        setArmed(status.armed);
      })
      .catch((err) => {
        setError(errorText(err));
        setLoadFailed(true);
      });
  }, []);

  async function change(patch: Partial<DesktopSettings>) {
    if (!settings) return;
    const next = { ...settings, ...patch };
    setSettings(next);
    try {
      setSettings((await commandApi.settingsSet(next)) as DesktopSettings);
    } catch (err) {
      setError(errorText(err));
    }
  }

  async function setUpPin(e: Event) {
    e.preventDefault();
    if (busy) return;
    if (pin.length < MIN_PIN) {
      setError("Use at least 6 characters.");
      return;
    }
    if (pin !== pinRepeat) {
      setError("The two entries do not match.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const code = await commandApi.applockArm(pin);
      setRecoveryCode(String(code));
      setSaved(false);
      setArmed(true);
      setPin("");
      setPinRepeat("");
      setPinFormOpen(false);
      props.onLockChanged();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function showRecoveryCode() {
    try {
      const code = await commandApi.applockRecoveryCode();
      setRecoveryCode(String(code));
      setSaved(true);
    } catch (err) {
      setError(errorText(err));
    }
  }

  async function lockNow() {
    try {
      await commandApi.applockLock();
      props.onLockChanged();
    } catch {
      // A failed lock is not shown; the screen stays as it is.
    }
  }

  async function disarm() {
    if (busy) return;
    setBusy(true);
    try {
      await commandApi.applockDisarm();
      setArmed(false);
      props.onLockChanged();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  const s = settings;
  return (
    <Modal title="Settings" onClose={props.onClose} class="settings-dialog">
      {!s && !loadFailed && <p class="muted">Loading settings…</p>}
      {error && <p role="alert" class="box box-bad settings-error">{error}</p>}
      {s && (
        <div class="stack dialog-body">
          <section class="stack" aria-labelledby="applock-heading">
            <h3 id="applock-heading" class="caption">App lock</h3>
            <p class="row applock-status">
              {armed ? <Padlock /> : <OpenPadlock />}
              {armed
                ? "On. Your OpenPGP key is sealed until you enter your PIN, and LumenPost refuses every mail action while locked."
                : "Off. Your OpenPGP key is protected only by this computer’s own login and its keychain."}
            </p>
            {recoveryCode !== null && (
              <div class="box box-warn stack recovery-box" role="group" aria-labelledby="recovery-title">
                <h4 id="recovery-title" class="medium">Save your recovery code</h4>
                <p>Write this down and keep it where you keep passwords. It is the only way back into your mailbox if you forget your PIN.</p>
                <code class="recovery-code" aria-label="Recovery code">{groupRecoveryCode(recoveryCode)}</code>
                <label class="row">
                  <input type="checkbox" checked={saved} onChange={(e) => setSaved((e.target as HTMLInputElement).checked)} />
                  I have saved it
                </label>
                <button type="button" class="btn" disabled={!saved} onClick={() => { setRecoveryCode(null); setSaved(false); }}>Done</button>
              </div>
            )}
            {!armed && !pinFormOpen && (
              <button type="button" class="btn btn-primary self-start" onClick={() => setPinFormOpen(true)}>Turn the app lock on</button>
            )}
            {!armed && pinFormOpen && (
              <form class="stack" onSubmit={setUpPin}>
                <p>The PIN encrypts the private key LumenPost uses to read your encrypted mail.</p>
                <input class="field" type="password" autocomplete="new-password" placeholder="New PIN (at least 6 characters)"
                  aria-label="New PIN (at least 6 characters)" value={pin} onInput={(e) => setPin((e.target as HTMLInputElement).value)} />
                <input class="field" type="password" autocomplete="new-password" placeholder="Repeat it" aria-label="Repeat it"
                  value={pinRepeat} onInput={(e) => setPinRepeat((e.target as HTMLInputElement).value)} />
                <div class="row">
                  <button type="submit" class="btn btn-primary" disabled={busy}>{busy ? "Setting up…" : "Set PIN"}</button>
                  <button type="button" class="btn" onClick={() => setPinFormOpen(false)}>Cancel</button>
                </div>
              </form>
            )}
            {busy && <div role="progressbar" aria-label="Changing the app lock" class="progress" />}
            {armed && (
              <>
                <div class="row wrap">
                  <button type="button" class="btn" onClick={showRecoveryCode}>Show recovery code</button>
                  <button type="button" class="btn" onClick={lockNow}>Lock now</button>
                  <button type="button" class="btn" disabled={busy} onClick={disarm}>Turn the app lock off</button>
                </div>
                <Choice label="Lock automatically when idle" value={s.auto_lock_after_secs} choices={AUTO_LOCK}
                  onPick={(n) => change({ auto_lock_after_secs: n })} />
              </>
            )}
            <p class="small muted">The app lock protects your OpenPGP key and this app. Your mail-account passwords stay in the operating system’s keychain, protected by your computer login — so this stops someone using your unlocked computer, and does not stop someone who can already read your keychain.</p>
          </section>
          <section class="stack" aria-labelledby="sending-heading">
            <h3 id="sending-heading" class="caption">Sending</h3>
            <Choice label="Undo send" value={s.undo_send_secs} choices={UNDO_SEND} onPick={(n) => change({ undo_send_secs: n })} />
            <p class="small muted">The message is encrypted and sealed the moment you press Send, then waits this long on this computer before it goes out. Undo during the wait withdraws it; nothing reaches the server until the wait is over.</p>
            <Switch label="Add people I write to to Contacts" checked={s.save_recipients_as_contacts}
              detail="Stored only in LumenPost’s encrypted database on this computer, so suggestions can find them. Existing contacts are never changed."
              onToggle={(on) => change({ save_recipients_as_contacts: on })} />
          </section>
          <BackupPanel onRestored={props.onRestored} />
          <section class="stack" aria-labelledby="notifications-heading">
            <h3 id="notifications-heading" class="caption">Notifications</h3>
            <Switch label="Tell me when new mail arrives" checked={s.new_mail_notifications}
              detail="A count only. Subjects and senders are never put in a notification."
              onToggle={(on) => change({ new_mail_notifications: on })} />
            <Switch label="Name the account in notifications" checked={s.show_account_in_notifications}
              detail="Off means the notification says only that mail arrived, not which mailbox."
              onToggle={(on) => change({ show_account_in_notifications: on })} />
          </section>
          <section class="stack" aria-labelledby="sync-heading">
            <h3 id="sync-heading" class="caption">Sync and network</h3>
            <Switch label="Check for mail in the background" checked={s.background_sync_enabled}
              detail="Off means LumenPost only collects mail when you ask it to. While off it never reads your keychain on a timer."
              onToggle={(on) => change({ background_sync_enabled: on })} />
            {s.background_sync_enabled && (
              <Choice label="How often" value={s.sync_interval_secs} choices={SYNC_INTERVAL} onPick={(n) => change({ sync_interval_secs: n })} />
            )}
            <Choice label="Messages to load" value={s.message_fetch_limit} choices={FETCH_LIMIT} onPick={(n) => change({ message_fetch_limit: n })} />
            <p class="small muted">Background checks pause while the app lock is on and LumenPost is locked.</p>
          </section>
        </div>
      )}
    </Modal>
  );
}

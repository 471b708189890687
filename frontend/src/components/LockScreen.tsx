import { useEffect, useRef, useState } from "preact/hooks";
import { commandApi, errorText } from "../lib/api";
import { Key, Padlock, Warning } from "./icons";

type Factor = "pin" | "recovery";

export function LockScreen(props: { onUnlocked: () => void }) {
  const [secret, setSecret] = useState("");
  const [factor, setFactor] = useState<Factor>("pin");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [confirmText, setConfirmText] = useState("");
  const field = useRef<HTMLInputElement>(null);
  const confirmField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (confirming) confirmField.current?.focus();
    else field.current?.focus();
  }, [confirming, factor]);

  async function unlock(e: Event) {
    e.preventDefault();
    if (busy || secret.trim() === "") return;
    setBusy(true);
    setError(null);
    try {
      await commandApi.applockUnlock(secret, factor);
      setSecret("");
      props.onUnlocked();
    } catch (err) {
      setSecret("");
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  function switchFactor() {
    setFactor(factor === "pin" ? "recovery" : "pin");
    setSecret("");
    setError(null);
  }

  const canErase = confirmText.trim().toUpperCase() === "ERASE" && !busy;

  async function erase() {
    if (!canErase) return;
    setBusy(true);
    let succeeded = false;
    try {
      await commandApi.applockReset();
      succeeded = true;
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
      setConfirming(false);
    }
    if (succeeded) props.onUnlocked();
  }

  return (
    <main class="center lock">
      <div class="lock-column">
        <Padlock class="lock-icon" />
        <h1 class="heading">LumenPost is locked</h1>
        <p class="muted">
          {factor === "pin"
            ? "Enter your PIN to unlock your mailbox and your key."
            : "Enter the recovery code you saved when you turned the lock on."}
        </p>
        {busy && <div role="progressbar" aria-label="Working" class="progress" />}
        {!confirming ? (
          <form class="stack" onSubmit={unlock}>
            <input
              ref={field}
              class="field"
              type={factor === "pin" ? "password" : "text"}
              placeholder={factor === "pin" ? "PIN" : "Recovery code"}
              aria-label={factor === "pin" ? "PIN" : "Recovery code"}
              autocomplete="off"
              spellcheck={false}
              value={secret}
              onInput={(e) => {
                setSecret((e.target as HTMLInputElement).value);
                setError(null);
              }}
            />
            {error && (
              <p role="alert" class="error-line"><Warning /> {error}</p>
            )}
            <button type="submit" class="btn btn-primary wide" disabled={busy || secret.trim() === ""}>
              {busy ? "Checking…" : "Unlock"}
            </button>
            <div class="row spread">
              <button type="button" class="btn" onClick={switchFactor}>
                <Key /> {factor === "pin" ? "Use recovery code" : "Use PIN instead"}
              </button>
              <button type="button" class="btn" onClick={() => setConfirming(true)}>I have lost both</button>
            </div>
          </form>
        ) : (
          <section class="box box-bad stack" role="group" aria-labelledby="erase-title">
            <h2 id="erase-title" class="row"><Warning /> Erase everything LumenPost keeps on this computer?</h2>
            <p>Your PIN and recovery code are the only things that can open your private key. Without them it cannot be recovered — not by you, and not by us.</p>
            <p>Erasing removes your accounts, their saved passwords, the mail stored here, contacts, rules, the outbox and your OpenPGP key from this computer. Mail on your providers' servers is not touched; you can add your accounts again.</p>
            <input
              ref={confirmField}
              class="field"
              placeholder="Type ERASE to confirm"
              aria-label="Type ERASE to confirm"
              value={confirmText}
              onInput={(e) => setConfirmText((e.target as HTMLInputElement).value)}
            />
            <div class="row spread">
              <button type="button" class="btn" onClick={() => setConfirming(false)}>Cancel</button>
              <button type="button" class="btn btn-danger" disabled={!canErase} onClick={erase}>Erase everything and start again</button>
            </div>
          </section>
        )}
      </div>
    </main>
  );
}

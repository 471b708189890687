// Importing a correspondent's public key by hand and marking a key verified by its fingerprint.
import { useState } from "preact/hooks";
import { commandApi, errorText } from "../lib/api";
import { Modal } from "./Modal";

export function PgpKeysDialog(props: { accountId: string; onClose: () => void }) {
  const [address, setAddress] = useState("");
  const [keyBlock, setKeyBlock] = useState("");
  const [fingerprint, setFingerprint] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);

  async function run(action: () => Promise<string>) {
    setBusy(true);
    setError(null);
    setSuccess(null);
    try {
      setSuccess(await action());
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  function importKey(e: Event) {
    e.preventDefault();
    if (busy) return;
    void run(async () => {
      const imported = (await commandApi.pgpImportPeerKey({ account_id: props.accountId, address, public_key: keyBlock })) as { fingerprint: string };
      setFingerprint(imported.fingerprint);
      return `Imported ${imported.fingerprint}`;
    });
  }

  function verify() {
    if (busy || address === "" || fingerprint === "") return;
    void run(async () => {
      await commandApi.pgpVerifyPeerKey({ account_id: props.accountId, address, fingerprint });
      return "Key verified";
    });
  }

  return (
    <Modal title="PGP keys" onClose={props.onClose} class="pgp-dialog">
      <form class="stack" onSubmit={importKey}>
        <label class="stack-tight">
          <span class="small medium">Contact email</span>
          <input class="field" type="text" autocomplete="email" required value={address} onInput={(e) => setAddress((e.target as HTMLInputElement).value)} />
        </label>
        <label class="stack-tight">
          <span class="small medium">Public key block</span>
          <textarea class="field mono key-block" rows={10} required spellcheck={false} value={keyBlock}
            onInput={(e) => setKeyBlock((e.target as HTMLTextAreaElement).value)} />
        </label>
        <label class="stack-tight">
          <span class="small medium">Fingerprint</span>
          <input class="field mono" spellcheck={false} value={fingerprint} onInput={(e) => setFingerprint((e.target as HTMLInputElement).value)} />
        </label>
        {error && <p role="alert" class="box box-bad">{error}</p>}
        {success && <p role="status" class="box box-good pgp-success">{success}</p>}
        {busy && <div role="progressbar" aria-label="Working" class="progress" />}
        <div class="row end">
          <button type="button" class="btn" disabled={busy || address === "" || fingerprint === ""} onClick={verify}>Verify</button>
          <button type="submit" class="btn btn-primary" disabled={busy}>Import</button>
        </div>
      </form>
    </Modal>
  );
}

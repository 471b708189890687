// Entering an account's mail password again; the core checks it with the servers before keeping it.
import { useState } from "preact/hooks";
import { commandApi, errorText } from "../lib/api";
import { Check, Warning } from "./icons";

export interface AccountRef {
  id: string;
  email_address: string;
  [key: string]: unknown;
}

export function AccountPasswordForm(props: { account: AccountRef }) {
  const address = props.account.email_address;
  const [password, setPassword] = useState("");
  const [status, setStatus] = useState<"idle" | "busy" | "done">("idle");
  const [error, setError] = useState<string | null>(null);

  async function save(e: Event) {
    e.preventDefault();
    if (status !== "idle" || password === "") return;
    setStatus("busy");
    setError(null);
    try {
      await commandApi.accountSetPassword(props.account.id, password);
      setPassword("");
      setStatus("done");
    } catch (err) {
      setError(errorText(err));
      setStatus("idle");
    }
  }

  return (
    <form class="password-form stack" onSubmit={save}>
      <div class="medium">{address}</div>
      {status === "done" ? (
        <p class="row good-line" role="status"><Check /> Password saved and checked with the server.</p>
      ) : (
        <>
          <div class="row">
            <input class="field" type="password" placeholder="Mail password" aria-label={`Mail password for ${address}`}
              autocomplete="off" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
            <button type="submit" class="btn btn-primary" disabled={status === "busy" || password === ""}>
              {status === "busy" ? "Checking…" : "Save"}
            </button>
          </div>
          {status === "busy" && <div role="progressbar" aria-label="Checking the password" class="progress" />}
          {error && <p role="alert" class="error-line"><Warning /> {error}</p>}
        </>
      )}
    </form>
  );
}

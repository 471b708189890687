// The configured accounts: their sending aliases, entering a password again, removal, and adding one.
import { useEffect, useState } from "preact/hooks";
import { commandApi, confirmDialog, errorText } from "../lib/api";
import { AccountPasswordForm } from "./AccountPasswordForm";
import { AccountSetupForm } from "./AccountSetupForm";
import { Modal } from "./Modal";
import { Key, People, Trash } from "./icons";

export interface AccountEntry {
  id: string;
  display_name: string;
  email_address: string;
  [key: string]: unknown;
}
export interface Alias {
  address: string;
  displayName: string;
}

/// The placeholder of the alias address field: an alias at the account's own domain.
function aliasPlaceholder(address: string): string {
  const at = address.lastIndexOf("@");
  return at > 0 ? `alias${address.slice(at)}` : "alias@example.org";
}

function AliasEditor(props: { account: AccountEntry }) {
  const [aliases, setAliases] = useState<Alias[]>([]);
  const [address, setAddress] = useState("");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const id = props.account.id;

  useEffect(() => {
    let dropped = false;
    setAliases([]);
    setError(null);
    commandApi
      .identitiesList(id)
      .then((list) => !dropped && setAliases((list ?? []) as Alias[]))
      .catch((err) => !dropped && setError(errorText(err)));
    return () => {
      dropped = true;
    };
  }, [id]);

  async function save(list: Alias[]): Promise<boolean> {
    setBusy(true);
    setError(null);
    try {
      setAliases(((await commandApi.identitiesSet(id, list)) ?? []) as Alias[]);
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    } finally {
      setBusy(false);
    }
  }

  async function add(e: Event) {
    e.preventDefault();
    if (busy || address.trim() === "") return;
    if (await save([...aliases, { address: address.trim(), displayName: name.trim() }])) {
      setAddress("");
      setName("");
    }
  }

  return (
    <div class="stack alias-editor" role="group" aria-label={`Aliases for ${props.account.email_address}`}>
      <p class="small muted">Addresses your provider lets this mailbox send from (set them up with the provider first, for example in Migadu). They appear in the From menu when you write.</p>
      {aliases.length === 0 ? (
        <p class="small muted">No aliases yet.</p>
      ) : (
        <ul class="stack-tight">
          {aliases.map((a) => (
            <li key={a.address} class="row spread alias-row">
              <span>{a.displayName ? `${a.displayName} <${a.address}>` : a.address}</span>
              <button type="button" class="icon-btn" disabled={busy} title={`Remove ${a.address}`} aria-label={`Remove ${a.address}`}
                onClick={() => void save(aliases.filter((x) => x.address !== a.address))}><Trash /></button>
            </li>
          ))}
        </ul>
      )}
      <form class="row wrap" onSubmit={add}>
        <input class="field grow-field" placeholder={aliasPlaceholder(props.account.email_address)} aria-label="Alias address" value={address}
          onInput={(e) => setAddress((e.target as HTMLInputElement).value)} />
        <input class="field grow-field" placeholder="Name shown (optional)" aria-label="Alias display name" value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button type="submit" class="btn" disabled={busy || address.trim() === ""}>Add</button>
      </form>
      {error && <p role="alert" class="box box-bad">{error}</p>}
    </div>
  );
}

export function AccountsDialog(props: { accounts: AccountEntry[]; onChanged: () => Promise<void> | void; onClose: () => void }) {
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [aliasesFor, setAliasesFor] = useState<string | null>(null);
  const [passwordFor, setPasswordFor] = useState<string | null>(null);

  async function remove(account: AccountEntry) {
    if (!(await confirmDialog(`Remove ${account.email_address} from this computer? Mail remains on the server.`))) return;
    setRemoving(account.id);
    setError(null);
    try {
      await commandApi.accountRemove(account.id);
      await props.onChanged();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setRemoving(null);
    }
  }

  return (
    <Modal title="Mail accounts" onClose={props.onClose} class="accounts-dialog">
      <div class="dialog-body">
        {adding ? (
          <AccountSetupForm
            onAdded={async () => {
              await props.onChanged();
              setAdding(false);
            }}
            onCancel={() => setAdding(false)}
          />
        ) : (
          <div class="stack">
            <ul class="stack account-list" aria-label="Mail accounts">
              {props.accounts.map((a) => (
                <li key={a.id} class="stack account-item">
                  <div class="row">
                    <div class="grow-field stack-tight">
                      <span class="medium">{a.display_name || a.email_address}</span>
                      <span class="small muted">{a.email_address}</span>
                    </div>
                    <button type="button" class="icon-btn" title={`Aliases for ${a.email_address}`} aria-label={`Aliases for ${a.email_address}`}
                      aria-expanded={aliasesFor === a.id} onClick={() => setAliasesFor(aliasesFor === a.id ? null : a.id)}><People /></button>
                    <button type="button" class="icon-btn" title={`Enter the password for ${a.email_address} again`}
                      aria-label={`Enter the password for ${a.email_address} again`} aria-expanded={passwordFor === a.id}
                      onClick={() => setPasswordFor(passwordFor === a.id ? null : a.id)}><Key /></button>
                    <button type="button" class="icon-btn" title={`Remove ${a.email_address}`} aria-label={`Remove ${a.email_address}`}
                      disabled={removing === a.id} onClick={() => void remove(a)}><Trash /></button>
                  </div>
                  {removing === a.id && <div role="progressbar" aria-label="Removing the account" class="progress" />}
                  {aliasesFor === a.id && <AliasEditor account={a} />}
                  {passwordFor === a.id && <AccountPasswordForm account={a} />}
                </li>
              ))}
            </ul>
            <button type="button" class="btn btn-primary self-start" onClick={() => setAdding(true)}>Add account</button>
          </div>
        )}
        {error && <p role="alert" class="box box-bad accounts-error">{error}</p>}
      </div>
    </Modal>
  );
}

// The local address book and the decisions about correspondents' changed OpenPGP keys.
import { useEffect, useState } from "preact/hooks";
import { commandApi, confirmDialog, errorText } from "../lib/api";
import { groupFingerprint } from "../lib/fingerprint";
import { Modal } from "./Modal";

export interface Contact {
  id: string;
  displayName: string;
  addresses: string[];
  notes: string | null;
  [key: string]: unknown;
}
export interface PeerKey {
  address: string;
  fingerprint: string;
  trust: string;
  source: string;
  previousFingerprints: string[];
}
interface ContactForm {
  id: string | null;
  displayName: string;
  addresses: string;
  notes: string;
}

const TRUST: Record<string, [string, "good" | "bad" | null]> = {
  KeyChanged: ["Key changed — needs your decision", null],
  VerifiedKey: ["Verified by you", "good"],
  Trusted: ["Trusted", "good"],
  UnverifiedKey: ["Not verified", null],
  Distrusted: ["Rejected", "bad"],
  Blocked: ["Blocked", "bad"],
  Known: ["Known", null],
  Unknown: ["Unknown", null],
};

/// The addresses typed in one field: split at commas, semicolons and line breaks, trimmed, no empties.
export function splitAddresses(text: string): string[] {
  return text.split(/[,;\r\n]/).map((p) => p.trim()).filter((p) => p !== "");
}

export function contactMatches(contact: Contact, search: string): boolean {
  const needle = search.trim().toLowerCase();
  if (needle === "") return true;
  return contact.displayName.toLowerCase().includes(needle) || contact.addresses.some((a) => a.toLowerCase().includes(needle));
}

function ContactsPanel() {
  const [contacts, setContacts] = useState<Contact[]>([]);
  // Until the first answer the list is unknown, not empty.
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [form, setForm] = useState<ContactForm | null>(null);
  const [saving, setSaving] = useState(false);

  async function reload() {
    try {
      setContacts(((await commandApi.contactsList()) ?? []) as Contact[]);
      setLoaded(true);
    } catch (err) {
      setError(errorText(err));
    }
  }
  useEffect(() => {
    void reload();
  }, []);

  async function save(e: Event) {
    e.preventDefault();
    if (!form || saving) return;
    setSaving(true);
    setError(null);
    try {
      await commandApi.contactsSave({
        id: form.id,
        displayName: form.displayName,
        addresses: splitAddresses(form.addresses),
        notes: form.notes === "" ? null : form.notes,
      });
      setForm(null);
      await reload();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  }

  async function remove(contact: Contact) {
    if (!(await confirmDialog(`Delete ${contact.displayName} from your contacts? Their mail is not affected.`))) return;
    setError(null);
    try {
      await commandApi.contactsRemove(contact.id);
      await reload();
    } catch (err) {
      setError(errorText(err));
    }
  }

  const shown = contacts.filter((c) => contactMatches(c, search));
  const field = (key: keyof ContactForm) => (e: Event) => form && setForm({ ...form, [key]: (e.target as HTMLInputElement).value });
  return (
    <div class="stack contacts-panel">
      <p class="small muted">Stored only in LumenPost’s encrypted database on this computer. Nothing is uploaded, and suggestions while you type never ask a server.</p>
      {error && <p role="alert" class="box box-bad">{error}</p>}
      {form ? (
        <form class="stack contact-form" onSubmit={save}>
          <input class="field" placeholder="Name" aria-label="Contact name" value={form.displayName} onInput={field("displayName")} />
          <textarea class="field" rows={2} placeholder="Email addresses (comma-separated)" aria-label="Contact email addresses" value={form.addresses} onInput={field("addresses")} />
          <textarea class="field" placeholder="Notes" aria-label="Contact notes" rows={2} value={form.notes} onInput={field("notes")} />
          <div class="row">
            <button type="submit" class="btn btn-primary" disabled={saving}>{saving ? "Saving…" : "Save contact"}</button>
            <button type="button" class="btn" onClick={() => setForm(null)}>Cancel</button>
          </div>
        </form>
      ) : (
        <div class="row">
          <input class="field" type="search" placeholder="Find a contact" aria-label="Find a contact" value={search}
            onInput={(e) => setSearch((e.target as HTMLInputElement).value)} />
          <button type="button" class="btn btn-primary nowrap" onClick={() => setForm({ id: null, displayName: "", addresses: "", notes: "" })}>New contact</button>
        </div>
      )}
      {!loaded ? (
        !error && <p class="muted contacts-loading" role="status">Loading contacts…</p>
      ) : shown.length === 0 ? (
        <p class="muted contacts-empty">{contacts.length === 0 ? "No contacts yet. People you write to are added as you send." : "No match."}</p>
      ) : (
        <ul class="stack contact-list" aria-label="Contacts">
          {shown.map((c) => (
            <li key={c.id} class="row contact-row">
              <div class="grow-field stack-tight">
                <span class="medium">{c.displayName}</span>
                <span class="small muted">{c.addresses.join(", ")}</span>
                {c.notes && <span class="small">{c.notes}</span>}
              </div>
              <button type="button" class="btn" aria-label={`Edit ${c.displayName}`}
                onClick={() => setForm({ id: c.id, displayName: c.displayName, addresses: c.addresses.join(", "), notes: c.notes ?? "" })}>Edit</button>
              <button type="button" class="btn" aria-label={`Delete ${c.displayName}`} onClick={() => void remove(c)}>Delete</button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function KeyChangeCard(props: { accountId: string; peer: PeerKey; onDecided: () => void }) {
  const { address, fingerprint, source, previousFingerprints } = props.peer;
  const [compared, setCompared] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const previous = previousFingerprints ?? [];

  async function decide(run: () => Promise<unknown>) {
    setBusy(true);
    setError(null);
    try {
      await run();
      props.onDecided();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section class="box box-warn stack key-card" aria-label={`The key for ${address} changed`}>
      <h4 class="medium">The key for {address} changed</h4>
      <p>{`People change keys when they get a new device. An attacker would also present a new key. Encryption to this address is paused until you decide. Ask ${address} for their key fingerprint another way — a call, PenumbriX, in person — and compare it with the new one below.`}</p>
      <dl class="stack-tight">
        <dt class="small muted">Previous key</dt>
        <dd class="mono">{previous.length > 0 ? groupFingerprint(previous[previous.length - 1]) : "Not recorded (changed before this version)"}</dd>
        <dt class="small muted">{`New key (learned via ${source})`}</dt>
        <dd class="mono">{groupFingerprint(fingerprint)}</dd>
      </dl>
      <label class="row">
        <input type="checkbox" checked={compared} onChange={(e) => setCompared((e.target as HTMLInputElement).checked)} />
        {`I compared the new fingerprint with ${address} and it matches`}
      </label>
      {error && <p role="alert" class="box box-bad">{error}</p>}
      <div class="row">
        <button type="button" class="btn btn-primary" disabled={!compared || busy}
          onClick={() => decide(() => commandApi.pgpVerifyPeerKey({ account_id: props.accountId, address, fingerprint }))}>Accept the new key</button>
        <button type="button" class="btn" disabled={busy}
          onClick={() => decide(() => commandApi.pgpDistrustPeerKey(props.accountId, address))}>Reject it</button>
      </div>
    </section>
  );
}

function PeerKeysPanel(props: { accountId: string; onDecided: () => void }) {
  const [keys, setKeys] = useState<PeerKey[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reloadTick, setReloadTick] = useState(0);

  useEffect(() => {
    let dropped = false;
    setLoading(true);
    commandApi
      .pgpPeerKeys(props.accountId)
      .then((list) => !dropped && setKeys((list ?? []) as PeerKey[]))
      .catch((err) => !dropped && setError(errorText(err)))
      .finally(() => !dropped && setLoading(false));
    return () => {
      dropped = true;
    };
  }, [props.accountId, reloadTick]);

  const changed = keys.filter((k) => k.trust === "KeyChanged");
  const others = keys.filter((k) => k.trust !== "KeyChanged");
  return (
    <div class="stack keys-panel">
      {error && <p role="alert" class="box box-bad">{error}</p>}
      {loading && (
        <>
          <div role="progressbar" aria-label="Loading keys" class="progress" />
          <p class="muted">Loading keys…</p>
        </>
      )}
      {!loading && changed.length === 0 && (
        <p class="box box-good">No key changes are waiting. If a correspondent’s key changes, it appears here and is not used until you decide.</p>
      )}
      {changed.map((k) => (
        <KeyChangeCard key={`${k.address} ${k.fingerprint}`} accountId={props.accountId} peer={k}
          onDecided={() => {
            setReloadTick((t) => t + 1);
            props.onDecided();
          }} />
      ))}
      {others.length > 0 && (
        <>
          <h3 class="caption">All keys</h3>
          <ul class="stack peer-list" aria-label="Correspondent keys">
            {others.map((k) => {
              const [label, sign] = TRUST[k.trust] ?? [k.trust, null];
              return (
                <li key={`${k.address} ${k.fingerprint}`} class="stack-tight peer-row">
                  <span class="medium">{k.address}</span>
                  <span class={`small trust${sign ? ` trust-${sign}` : ""}`}>{sign === "good" ? "✓ " : sign === "bad" ? "✕ " : ""}{label}</span>
                  <span class="small mono muted">{groupFingerprint(k.fingerprint)}</span>
                </li>
              );
            })}
          </ul>
        </>
      )}
    </div>
  );
}

export function ContactsAndKeysDialog(props: { accountId: string; initialTab?: "contacts" | "keys"; onClose: () => void }) {
  const [tab, setTab] = useState<"contacts" | "keys">(props.initialTab ?? "contacts");
  const [toReview, setToReview] = useState(0);
  const [changes, setChanges] = useState(0);

  useEffect(() => {
    let dropped = false;
    commandApi
      .pgpPeerKeys(props.accountId)
      .then((list) => !dropped && setToReview(((list ?? []) as PeerKey[]).filter((k) => k.trust === "KeyChanged").length))
      .catch(() => !dropped && setToReview(0));
    return () => {
      dropped = true;
    };
  }, [props.accountId, tab, changes]);

  const tabs = (
    <div role="tablist" aria-label="Contacts and keys" class="row tabs">
      <button type="button" role="tab" id="tab-contacts" aria-selected={tab === "contacts"} aria-controls="panel-contacts"
        class={`tab${tab === "contacts" ? " current" : ""}`} onClick={() => setTab("contacts")}>Contacts</button>
      <button type="button" role="tab" id="tab-keys" aria-selected={tab === "keys"} aria-controls="panel-keys"
        class={`tab${tab === "keys" ? " current" : ""}`} onClick={() => setTab("keys")}>
        Keys{toReview > 0 && " "}{toReview > 0 && <span class="badge">{`${toReview} to review`}</span>}
      </button>
    </div>
  );
  return (
    <Modal title="Contacts and keys" head={tabs} onClose={props.onClose} class="contacts-dialog">
      <div role="tabpanel" id={`panel-${tab}`} aria-labelledby={`tab-${tab}`} class="dialog-body">
        {tab === "contacts" ? <ContactsPanel /> : <PeerKeysPanel accountId={props.accountId} onDecided={() => setChanges((n) => n + 1)} />}
      </div>
    </Modal>
  );
}

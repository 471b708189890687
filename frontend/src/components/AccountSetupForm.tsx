import { useEffect, useRef, useState } from "preact/hooks";
import { commandApi, errorText } from "../lib/api";

export type TlsMode = "implicit" | "start_tls_required" | "plaintext_localhost_only";

export const TLS_MODE_OPTIONS: { value: TlsMode; label: string }[] = [
  { value: "implicit", label: "TLS from the first byte (IMAPS 993 / SMTPS 465) — recommended" },
  { value: "start_tls_required", label: "Plaintext then STARTTLS (port 143 / 587)" },
  { value: "plaintext_localhost_only", label: "Plaintext — localhost only (test servers)" },
];

export interface ProviderPreset {
  label: string;
  note: string;
  has_mailbox: boolean;
  imap_host: string | null;
  imap_port: number;
  imap_tls: TlsMode;
  smtp_host: string | null;
  smtp_port: number;
  smtp_tls: TlsMode;
}

let nextFormId = 0;

export function AccountSetupForm(props: { onAdded: () => Promise<void> | void; onCancel?: () => void }) {
  const [id] = useState(() => `setup-${++nextFormId}`);
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [imapHost, setImapHost] = useState("");
  const [imapPort, setImapPort] = useState("993");
  const [imapTls, setImapTls] = useState<TlsMode>("implicit");
  const [smtpHost, setSmtpHost] = useState("");
  const [smtpPort, setSmtpPort] = useState("465");
  const [smtpTls, setSmtpTls] = useState<TlsMode>("implicit");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [showServers, setShowServers] = useState(false);
  const [presetApplied, setPresetApplied] = useState(false);
  const [preset, setPreset] = useState<ProviderPreset | null>(null);
  const lookup = useRef(0);

  useEffect(() => {
    const address = email.trim();
    const generation = ++lookup.current;
    if (!address.includes("@")) {
      setPreset(null);
      return;
    }
    commandApi
      .providerPreset(address)
      .then((p) => {
        if (generation === lookup.current) setPreset((p as ProviderPreset | null) ?? null);
      })
      .catch(() => {
        if (generation === lookup.current) setPreset(null);
      });
  }, [email]);

  useEffect(() => {
    const usable = preset && preset.has_mailbox ? preset : null;
    if (!usable) {
      if (presetApplied) {
        setImapHost("");
        setSmtpHost("");
        setPresetApplied(false);
      }
      return;
    }
    if ((imapHost === "" && smtpHost === "") || presetApplied) {
      const nextImap = usable.imap_host ?? "";
      const nextSmtp = usable.smtp_host ?? "";
      // Ports and modes follow the preset only when it is first applied or a host changed.
      if (!presetApplied || imapHost !== nextImap || smtpHost !== nextSmtp) {
        setImapHost(nextImap);
        setImapPort(String(usable.imap_port));
        setImapTls(usable.imap_tls);
        setSmtpHost(nextSmtp);
        setSmtpPort(String(usable.smtp_port));
        setSmtpTls(usable.smtp_tls);
      }
      setPresetApplied(true);
    }
  }, [preset, imapHost, smtpHost, presetApplied]);

  async function submit(e: Event) {
    e.preventDefault();
    if (imapHost.trim() === "" || smtpHost.trim() === "") {
      setShowServers(true);
      setError("Enter the incoming and outgoing mail servers.");
      return;
    }
    setBusy(true);
    setError(null);
    const address = email.trim();
    const input = {
      display_name: name.trim() || address,
      email_address: address,
      imap_host: imapHost.trim(),
      imap_port: Number(imapPort) || 0,
      imap_tls: imapTls,
      smtp_host: smtpHost.trim(),
      smtp_port: Number(smtpPort) || 0,
      smtp_tls: smtpTls,
      username: username.trim(),
      password,
    };
    try {
      await commandApi.accountAdd(input);
      await props.onAdded();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  const value = (set: (v: string) => void) => (e: Event) => set((e.target as HTMLInputElement).value);
  const server = (label: string, host: string, setHost: (v: string) => void, port: string, setPort: (v: string) => void,
    tls: TlsMode, setTls: (v: TlsMode) => void, sample: string, key: string) => (
    <fieldset class="server-box">
      <legend class="caption">{label}</legend>
      <div class="row">
        <label class="grow-field">
          <span class="caption">Server</span>
          <input class="field" required placeholder={sample} value={host} onInput={value(setHost)} name={`${key}-host`} />
        </label>
        <label class="port-field">
          <span class="caption">Port</span>
          <input class="field" type="number" required value={port} onInput={value(setPort)} name={`${key}-port`} />
        </label>
      </div>
      <label>
        <span class="caption">Encryption</span>
        <select class="field" value={tls} onChange={(e) => setTls((e.target as HTMLSelectElement).value as TlsMode)} name={`${key}-tls`}>
          {TLS_MODE_OPTIONS.map((o) => (
            <option key={o.value} value={o.value}>{o.label}</option>
          ))}
        </select>
      </label>
    </fieldset>
  );

  return (
    <form class="setup-form stack" onSubmit={submit} aria-labelledby={`${id}-title`}>
      <div class="row spread">
        <h2 id={`${id}-title`} class="heading">Add a mail account</h2>
        {props.onCancel && (
          <button type="button" class="icon-btn" title="Close" aria-label="Close" onClick={props.onCancel}>×</button>
        )}
      </div>
      <div class="row">
        <label class="grow-field">
          <span class="caption">Your name</span>
          <input class="field" placeholder="Ada Lovelace" value={name} onInput={value(setName)} name="name" />
        </label>
        <label class="grow-field">
          <span class="caption">Email address</span>
          <input class="field" type="email" required placeholder="ada@example.com" value={email} onInput={value(setEmail)} name="email" />
        </label>
      </div>
      {preset && (
        <p class={preset.has_mailbox ? "preset-line muted" : "preset-line preset-amber"}>
          <span class="medium">{preset.label}.</span> {preset.note}
        </p>
      )}
      <label>
        <span class="caption">App password</span>
        <input class="field" type="password" required value={password} onInput={value(setPassword)} name="password" />
      </label>
      <button type="button" class="link-toggle" aria-expanded={showServers} onClick={() => setShowServers(!showServers)}>
        Server settings <span aria-hidden="true">{showServers ? "▴" : "▾"}</span>
      </button>
      {showServers && (
        <div class="stack">
          <label>
            <span class="caption">Login username (leave blank to use the email address)</span>
            <input class="field" placeholder={email.trim() || "ada@example.com"} value={username} onInput={value(setUsername)} name="username" />
          </label>
          {server("Incoming (IMAP)", imapHost, setImapHost, imapPort, setImapPort, imapTls, setImapTls, "imap.example.com", "imap")}
          {server("Outgoing (SMTP)", smtpHost, setSmtpHost, smtpPort, setSmtpPort, smtpTls, setSmtpTls, "smtp.example.com", "smtp")}
        </div>
      )}
      {busy && <div role="progressbar" aria-label="Connecting" class="progress" />}
      {error && <p role="alert" class="box box-bad">{error}</p>}
      <button type="submit" class="btn btn-primary wide" disabled={busy}>{busy ? "Connecting…" : "Connect account"}</button>
    </form>
  );
}

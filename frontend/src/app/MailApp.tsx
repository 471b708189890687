import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { commandApi } from "../lib/api";
import { LockScreen } from "../components/LockScreen";
import { AccountSetupForm } from "../components/AccountSetupForm";
import { Book, Filter, Gear, Key, Pen, People, Refresh } from "../components/icons";
import { serverMismatchWarning } from "./serverWarning";

export interface AccountView {
  id: string;
  display_name: string;
  email_address: string;
  imap_host: string;
  [key: string]: unknown;
}

type Screen = "loading" | "locked" | "no-accounts" | "ready";

const IDLE_TICK_MS = 15_000;

export function MailApp() {
  const [screen, setScreen] = useState<Screen>("loading");
  const [accounts, setAccounts] = useState<AccountView[]>([]);
  const [currentId, setCurrentId] = useState<string | null>(null);
  const [staleWarning, setStaleWarning] = useState<string | null>(null);
  const currentRef = useRef<string | null>(null);
  currentRef.current = currentId;

  const loadAccounts = useCallback(async () => {
    const list = ((await commandApi.accountsList()) ?? []) as AccountView[];
    setAccounts(list);
    if (list.length === 0) {
      setCurrentId(null);
      setScreen("no-accounts");
      return;
    }
    if (!list.some((a) => a.id === currentRef.current)) setCurrentId(list[0].id);
    setScreen("ready");
  }, []);

  const startUp = useCallback(async () => {
    try {
      const status = await commandApi.applockStatus();
      if (status.armed && !status.unlocked) {
        setScreen("locked");
        return;
      }
      await loadAccounts();
    } catch (err) {
      console.error("failed to start", err);
      setScreen("no-accounts");
    }
  }, [loadAccounts]);

  useEffect(() => {
    void startUp();
  }, [startUp]);

  // Idle auto-lock: only while the main screen shows.
  useEffect(() => {
    if (screen !== "ready") return;
    let lastActivity = Date.now();
    const touch = () => {
      lastActivity = Date.now();
    };
    const events = ["pointerdown", "keydown", "wheel", "focus"] as const;
    for (const e of events) window.addEventListener(e, touch, true);
    let stopped = false;
    let inFlight = false;
    const timer = setInterval(async () => {
      // A tick still waiting on the core is not doubled by the next one.
      if (inFlight) return;
      inFlight = true;
      try {
        const settings = (await commandApi.settingsGet()) as { auto_lock_after_secs?: number } | null;
        const secs = settings?.auto_lock_after_secs ?? 0;
        if (!secs) return;
        const status = await commandApi.applockStatus();
        if (!status.armed || !status.unlocked) return;
        if (Date.now() - lastActivity < secs * 1000 || stopped) return;
        await commandApi.applockLock();
        setScreen("locked");
      } catch {
        // The next tick tries again.
      } finally {
        inFlight = false;
      }
    }, IDLE_TICK_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
      for (const e of events) window.removeEventListener(e, touch, true);
    };
  }, [screen]);

  const current = accounts.find((a) => a.id === currentId) ?? null;

  // Stale-server warning: recomputed per account; a late answer for another account is dropped.
  useEffect(() => {
    setStaleWarning(null);
    if (!current) return;
    let cancelled = false;
    commandApi
      .providerPreset(current.email_address)
      .then((preset) => {
        if (!cancelled) setStaleWarning(serverMismatchWarning(current, preset as never));
      })
      .catch(() => undefined);
    return () => {
      cancelled = true;
    };
  }, [current?.id, current?.email_address, current?.imap_host]);

  if (screen === "loading") return <main class="center">Loading…</main>;
  if (screen === "locked")
    return (
      <LockScreen
        onUnlocked={() => {
          setScreen("loading");
          void startUp();
        }}
      />
    );
  if (screen === "no-accounts")
    return (
      <main class="page-scroll">
        <h1 class="visually-hidden">Penumbrix Mail</h1>
        <AccountSetupForm
          onAdded={async () => {
            try {
              await loadAccounts();
            } catch (err) {
              console.error("failed to start", err);
            }
          }}
        />
      </main>
    );

  return (
    <div class="app">
      <header class="app-header">
        <h1>Penumbrix Mail</h1>
        {accounts.length >= 2 ? (
          <select class="field account-chooser" aria-label="Account" value={currentId ?? ""}
            onChange={(e) => setCurrentId((e.target as HTMLSelectElement).value)}>
            {accounts.map((a) => (
              <option key={a.id} value={a.id}>{a.email_address}</option>
            ))}
          </select>
        ) : (
          <span class="muted account-address">{current?.email_address}</span>
        )}
        <span class="grow" />
        <button type="button" class="icon-btn" title="Refresh" aria-label="Refresh"><Refresh /></button>
        <button type="button" class="icon-btn" title="Accounts" aria-label="Accounts"><People /></button>
        <button type="button" class="icon-btn" title="Contacts and keys" aria-label="Contacts and keys"><Book /></button>
        <button type="button" class="icon-btn" title="Rules" aria-label="Rules"><Filter /></button>
        <button type="button" class="icon-btn" title="Settings" aria-label="Settings"><Gear /></button>
        <button type="button" class="icon-btn" title="Keys" aria-label="Keys"><Key /></button>
        <button type="button" class="btn btn-primary"><Pen /> Compose</button>
      </header>
      <div class="columns">
        <nav class="folders" aria-label="Folders">
          <h2 class="caption">Mailbox</h2>
          <h2 class="caption">On this computer</h2>
        </nav>
        <section class="list" aria-label="Messages">
          {staleWarning && <p role="status" class="box box-warn stale-warning">{staleWarning}</p>}
        </section>
        <section class="reader" aria-label="Reader" />
      </div>
    </div>
  );
}

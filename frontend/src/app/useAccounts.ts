// Which screen shows, the accounts and the current one, the idle lock and the stale-server warning.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { commandApi } from "../lib/api";
import { serverMismatchWarning } from "./serverWarning";

export interface AccountView {
  id: string;
  display_name: string;
  email_address: string;
  imap_host: string;
  [key: string]: unknown;
}

export type Screen = "loading" | "locked" | "no-accounts" | "ready";

const IDLE_TICK_MS = 15_000;

export function useAccounts() {
  const [screen, setScreen] = useState<Screen>("loading");
  const [accounts, setAccounts] = useState<AccountView[]>([]);
  const [currentId, setCurrentId] = useState<string | null>(null);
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

  async function reloadAccounts() {
    try {
      await loadAccounts();
    } catch (err) {
      console.error("failed to load accounts", err);
    }
  }

  // True when the lock is now armed and closed; the screen has then become the lock screen.
  async function lockChanged(): Promise<boolean> {
    try {
      const status = await commandApi.applockStatus();
      if (status.armed && !status.unlocked) {
        setScreen("locked");
        return true;
      }
    } catch {
      // The lock screen appears at the next start-up or idle check.
    }
    return false;
  }

  function unlocked() {
    setScreen("loading");
    void startUp();
  }

  useIdleLock(screen === "ready", () => setScreen("locked"));

  const current = accounts.find((a) => a.id === currentId) ?? null;
  const staleWarning = useStaleWarning(current);

  return {
    screen, accounts, currentId, current, currentRef, staleWarning,
    chooseAccount: setCurrentId, reloadAccounts, lockChanged, unlocked,
  };
}

// Idle auto-lock, active only while the main screen shows.
function useIdleLock(active: boolean, locked: () => void) {
  const lockedRef = useRef(locked);
  lockedRef.current = locked;
  useEffect(() => {
    if (!active) return;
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
        lockedRef.current();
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
  }, [active]);
}

// Recomputed per account; a late answer for another account is dropped.
function useStaleWarning(current: AccountView | null): string | null {
  const [warning, setWarning] = useState<string | null>(null);
  useEffect(() => {
    setWarning(null);
    if (!current) return;
    let cancelled = false;
    commandApi
      .providerPreset(current.email_address)
      .then((preset) => {
        if (!cancelled) setWarning(serverMismatchWarning(current, preset as never));
      })
      .catch(() => undefined);
    return () => {
      cancelled = true;
    };
  }, [current?.id, current?.email_address, current?.imap_host]);
  return warning;
}

import { useEffect, useState } from "preact/hooks";
import { commandApi, errorText } from "../lib/api";
import { formatScheduleTime } from "../lib/time";
import { AlarmClock } from "./ComposeIcons";

export interface SnoozedEntry {
  mailbox: string;
  uidValidity: number;
  uid: number;
  until: number;
  subject: string | null;
  from: string | null;
}

export const snoozedFolderLabel = (mailbox: string) => (mailbox.toUpperCase() === "INBOX" ? "Inbox" : mailbox);

// Messages of one account snoozed on this computer, each with a way to bring it back now.
export function SnoozedView(props: { accountId: string; onChanged: () => void }) {
  const [entries, setEntries] = useState<SnoozedEntry[]>([]);
  const [error, setError] = useState<string | null>(null);

  async function load() {
    try {
      const list = await commandApi.snoozedList(props.accountId);
      setEntries(Array.isArray(list) ? (list as SnoozedEntry[]) : []);
    } catch (err) {
      setError(errorText(err));
    }
  }

  useEffect(() => {
    setEntries([]);
    setError(null);
    void load();
  }, [props.accountId]);

  async function unsnooze(e: SnoozedEntry) {
    setError(null);
    try {
      await commandApi.messageUnsnooze(props.accountId, e.mailbox, e.uidValidity, e.uid);
      await load();
      props.onChanged();
    } catch (err) {
      setError(errorText(err));
    }
  }

  return (
    <section class="local-view stack" aria-labelledby="snoozed-title">
      <div class="stack-tight">
        <h2 id="snoozed-title" class="heading">Snoozed</h2>
        <p class="small muted">Kept on this computer only. The messages stay in their folders on the server, so other mail apps still show them.</p>
      </div>
      {error && <p role="alert" class="box box-bad snoozed-error">{error}</p>}
      {entries.length === 0 ? (
        <p class="list-empty">Nothing is snoozed.</p>
      ) : (
        <ul class="stack-tight" aria-label="Snoozed messages">
          {entries.map((e) => (
            <li key={`${e.mailbox}\u0000${e.uidValidity}\u0000${e.uid}`} class="local-item" data-uid={e.uid}>
              <p class="medium snoozed-subject">{e.subject || "(no subject)"}</p>
              <p class="small muted snoozed-from">{e.from ?? ""}</p>
              <div class="row spread">
                <p class="small snoozed-when"><AlarmClock />{` Back in ${snoozedFolderLabel(e.mailbox)} ${formatScheduleTime(e.until)}`}</p>
                <button type="button" class="btn btn-small" onClick={() => void unsnooze(e)}><AlarmClock /> Unsnooze</button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

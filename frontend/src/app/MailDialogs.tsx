// Which dialog is open over the main screen, and the dialogs themselves.
import { useState } from "preact/hooks";
import { AccountsDialog } from "../components/AccountsDialog";
import { ContactsAndKeysDialog } from "../components/ContactsAndKeysDialog";
import { PgpKeysDialog } from "../components/PgpKeysDialog";
import { RulesDialog } from "../components/RulesDialog";
import { SettingsDialog } from "../components/SettingsDialog";
import { ShortcutsDialog } from "../components/ShortcutsDialog";
import type { Folder } from "../lib/folders";
import type { AccountView } from "./useAccounts";

export type DialogName = "keys" | "contacts" | "rules" | "settings" | "accounts" | "shortcuts";

export function useDialogs() {
  const [dialog, setDialog] = useState<DialogName | null>(null);
  return { dialog, show: setDialog, close: () => setDialog(null) };
}

export function MailDialogs(props: {
  dialog: DialogName | null;
  onClose: () => void;
  accountId: string | null;
  accounts: AccountView[];
  folder: string;
  folderLabel: string;
  folders: Folder[];
  onRulesRan: () => void;
  onAccountsChanged: () => void;
  onLockChanged: () => void;
}) {
  const { dialog, accountId, onClose } = props;
  return (
    <>
      {dialog === "keys" && accountId && <PgpKeysDialog accountId={accountId} onClose={onClose} />}
      {dialog === "contacts" && accountId && <ContactsAndKeysDialog accountId={accountId} onClose={onClose} />}
      {dialog === "rules" && accountId && (
        <RulesDialog accountId={accountId} mailbox={props.folder} mailboxLabel={props.folderLabel} folderKinds={props.folders}
          onClose={onClose} onRan={props.onRulesRan} />
      )}
      {dialog === "settings" && <SettingsDialog onClose={onClose} onLockChanged={props.onLockChanged} />}
      {dialog === "shortcuts" && <ShortcutsDialog onClose={onClose} />}
      {dialog === "accounts" && <AccountsDialog accounts={props.accounts} onChanged={props.onAccountsChanged} onClose={onClose} />}
    </>
  );
}

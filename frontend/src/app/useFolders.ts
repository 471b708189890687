// The folder list of the current account and the current folder; both belong to one account, so a
// change of account shows no folder of the previous one.
import { useEffect, useRef, useState } from "preact/hooks";
import { commandApi, withServerTimeout } from "../lib/api";
import { createFolderLoader, folderLabel, keptFolder, type Folder } from "../lib/folders";

export function useFolders(accountId: string | null, ready: boolean) {
  const [list, setList] = useState<{ account: string | null; folders: Folder[]; error: string | null }>({ account: null, folders: [], error: null });
  const [current, setCurrent] = useState<{ account: string | null; name: string }>({ account: null, name: "INBOX" });
  const [loading, setLoading] = useState(false);
  const [tick, setTick] = useState(0);
  const loader = useRef(createFolderLoader()).current;

  const mine = list.account === accountId;
  const folders = mine ? list.folders : [];
  const error = mine ? list.error : null;
  const folder = current.account === accountId ? current.name : "INBOX";

  // A running load for the previous account is dropped.
  useEffect(() => {
    loader.cancel();
    if (!accountId || !ready) return;
    const account = accountId;
    void loader.load(() => withServerTimeout(commandApi.mailboxesList(account) as Promise<Folder[]>), {
      loading: setLoading,
      error: (text) => setList((l) => ({ account, folders: l.account === account ? l.folders : [], error: text })),
      loaded: (loaded) => {
        setList({ account, folders: loaded, error: null });
        setCurrent((c) => ({ account, name: keptFolder(loaded, c.account === account ? c.name : "INBOX") }));
      },
    });
  }, [accountId, tick, ready]);

  const label = folderLabel(folders.find((f) => f.name === folder)?.special_use, folder);

  return {
    folders,
    loading,
    error,
    folder,
    label,
    choose: (name: string) => setCurrent({ account: accountId, name }),
    reload: () => setTick((t) => t + 1),
  };
}

import { useEffect, useState } from "preact/hooks";
import { commandApi, errorText } from "../lib/api";

type Phase = { kind: "starting" } | { kind: "ready"; accounts: number } | { kind: "failed"; text: string };

export function MailApp() {
  const [phase, setPhase] = useState<Phase>({ kind: "starting" });
  useEffect(() => {
    commandApi
      .accountsList()
      .then((list) => setPhase({ kind: "ready", accounts: Array.isArray(list) ? list.length : 0 }))
      .catch((err: unknown) => setPhase({ kind: "failed", text: errorText(err) }));
  }, []);
  return (
    <main class="center">
      {phase.kind === "starting" && <div role="progressbar" aria-label="Starting" class="progress" />}
      {phase.kind === "failed" && <p role="alert" class="box box-bad">{phase.text}</p>}
      {phase.kind === "ready" && <h1 class="heading">Penumbrix Mail</h1>}
    </main>
  );
}

import { Modal } from "./Modal";

export const SHORTCUTS: [string, string][] = [
  ["/", "Search mail"],
  ["c", "Compose a new message"],
  ["j or ↓", "Next message in the list"],
  ["k or ↑", "Previous message in the list"],
  ["Enter", "Open the highlighted message"],
  ["r", "Reply"],
  ["a", "Reply to all"],
  ["f", "Forward"],
  ["s", "Star or remove the star"],
  ["Delete", "Delete the open message"],
  ["?", "Show these shortcuts"],
];

// The single-key shortcuts of the main screen; they work outside text fields.
export function ShortcutsDialog(props: { onClose: () => void }) {
  return (
    <Modal title="Keyboard shortcuts" onClose={props.onClose}>
      <dl class="shortcut-list">
        {SHORTCUTS.map(([key, what]) => (
          <div key={key} class="row spread">
            <dt><kbd>{key}</kbd></dt>
            <dd>{what}</dd>
          </div>
        ))}
      </dl>
    </Modal>
  );
}

// The "?" sheet: every keyboard shortcut on one small card.
import { Fragment } from "preact";
import { CloseIcon } from "../icons";
import { shortcuts } from "../keys";
import { Modal } from "./Modal";

export function ShortcutSheet({ onClose }: { onClose: () => void }) {
  return (
    <Modal label="Keyboard shortcuts" onClose={onClose} panelClass="shortcut-panel">
      <div class="dialog-header">
        <div class="dialog-title">Keyboard shortcuts</div>
        <button type="button" class="dialog-close" aria-label="Close" onClick={onClose}>
          <CloseIcon size={16} />
        </button>
      </div>
      <dl class="shortcut-list">
        {shortcuts.map(({ keys, label }) => (
          <Fragment key={label}>
            <dt class="shortcut-keys">
              {keys.map((key, index) => (
                <Fragment key={key}>
                  {index > 0 ? <span class="shortcut-or">or</span> : null}
                  <kbd class="key-cap mono">{key}</kbd>
                </Fragment>
              ))}
            </dt>
            <dd class="shortcut-label">{label}</dd>
          </Fragment>
        ))}
      </dl>
    </Modal>
  );
}

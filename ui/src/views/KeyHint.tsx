// Key caps with a label, as in the status bar's "j / k navigate".
import { Fragment } from "preact";

export function KeyHint({ keys, label }: { keys: string[]; label: string }) {
  return (
    <span class="key-hint">
      <span class="key-hint-keys">
        {keys.map((key, index) => (
          <Fragment key={key}>
            {index > 0 ? <span class="key-hint-separator">/</span> : null}
            <kbd class="key-hint-cap mono">{key}</kbd>
          </Fragment>
        ))}
      </span>
      <span class="key-hint-label">{label}</span>
    </span>
  );
}

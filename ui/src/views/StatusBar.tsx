// The strip along the bottom: the SMTP listener, the totals and the keyboard hints.
import type { Stats } from "../types";
import { KeyHint } from "./KeyHint";

export function StatusBar({ stats }: { stats: Stats }) {
  return (
    <footer class="status-bar">
      <span class="status-group">
        <span class="status-dot animate-glow" />
        <span class="status-strong">SMTP</span>
        <span class="status-port mono">:1025</span>
      </span>
      <span class="status-divider" />
      <span class="status-total" data-testid="status-total">
        {stats.total} <span class="status-word">email{stats.total === 1 ? "" : "s"}</span>
      </span>
      {stats.unread > 0 ? (
        <>
          <span class="status-divider" />
          <span class="status-unread" data-testid="status-unread">
            {stats.unread} unread
          </span>
        </>
      ) : null}
      <span class="status-spacer" />
      <span class="key-hints">
        <KeyHint keys={["j", "k"]} label="navigate" />
        <KeyHint keys={["/"]} label="search" />
        <KeyHint keys={["del"]} label="delete" />
      </span>
    </footer>
  );
}

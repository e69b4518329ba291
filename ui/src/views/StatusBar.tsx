// The strip along the bottom: the SMTP listener, the totals and the keyboard hints.
import { smtpClientAddress } from "../format";
import type { SmtpStatus, Stats } from "../types";
import { KeyHint } from "./KeyHint";

interface Props {
  stats: Stats;
  smtp: SmtpStatus | null;
}

function SmtpIndicator({ smtp }: { smtp: SmtpStatus | null }) {
  // A listener that is not there must not look like one: no pulsing dot, the error colour, the
  // reason, and what to change.
  if (smtp?.state === "not_listening") {
    return (
      <span class="status-group status-smtp-down" role="status" data-testid="smtp-status">
        <span class="status-dot-down" />
        <span class="status-strong">SMTP not listening</span>
        <span class="status-reason">
          {smtp.reason ? `${smtp.reason}: ` : ""}set <code class="mono">smtp_port</code> or start
          with <code class="mono">--smtp HOST:PORT</code>
        </span>
      </span>
    );
  }
  const { port } = smtpClientAddress(smtp);
  const starting = smtp === null || smtp.state === "starting";
  return (
    <span
      class="status-group"
      role="status"
      data-testid="smtp-status"
      title={starting ? "SMTP is starting" : `SMTP listening on ${smtp.host}:${smtp.port}`}
    >
      <span class={starting ? "status-dot" : "status-dot animate-glow"} />
      <span class="status-strong">SMTP</span>
      <span class="status-port mono">:{port}</span>
    </span>
  );
}

export function StatusBar({ stats, smtp }: Props) {
  return (
    <footer class="status-bar">
      <SmtpIndicator smtp={smtp} />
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
        <KeyHint keys={["?"]} label="shortcuts" />
      </span>
    </footer>
  );
}

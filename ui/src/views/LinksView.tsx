// The Links tab: each checked link with its status badge, and "Check all links" while some wait.
import { useState } from "preact/hooks";
import type { LinkCheck } from "../types";
import { EmptyState } from "./EmptyState";

const statusLooks: Record<string, { tone: string; label: string }> = {
  ok: { tone: "link-ok", label: "200" },
  redirect: { tone: "link-warn", label: "3xx" },
  client_error: { tone: "link-bad", label: "4xx" },
  server_error: { tone: "link-bad", label: "5xx" },
  error: { tone: "link-bad", label: "ERR" },
  timeout: { tone: "link-warn", label: "T/O" },
  dns_error: { tone: "link-bad", label: "DNS" },
  pending: { tone: "link-pending", label: "..." },
};

/** The badge's colour class and text: the HTTP code when there is one, else the status label. */
export function linkBadge(check: Pick<LinkCheck, "status" | "status_code">): {
  tone: string;
  text: string;
} {
  const look = statusLooks[check.status] ?? statusLooks.pending!;
  const text = check.status_code ? String(check.status_code) : look.label;
  return { tone: look.tone, text };
}

interface Props {
  linkChecks: LinkCheck[];
  onCheckAll: () => Promise<void>;
}

export function LinksView({ linkChecks, onCheckAll }: Props) {
  // A run takes as long as its slowest link; a second click meanwhile would only start another.
  const [checking, setChecking] = useState(false);
  if (linkChecks.length === 0) return <EmptyState>No links found in this email</EmptyState>;
  const anyPending = linkChecks.some((check) => check.status === "pending");
  const checkAll = async () => {
    setChecking(true);
    try {
      await onCheckAll();
    } finally {
      setChecking(false);
    }
  };
  return (
    <div>
      {anyPending || checking ? (
        <button
          type="button"
          class="check-links"
          disabled={checking}
          aria-busy={checking}
          onClick={() => void checkAll()}
        >
          {checking ? "Checking links..." : "Check all links"}
        </button>
      ) : null}
      <div class="link-list">
        {linkChecks.map((check) => {
          const badge = linkBadge(check);
          return (
            <div class="link-card" key={check.id}>
              <span class={`link-badge mono ${badge.tone}`}>{badge.text}</span>
              <div class="link-text">
                <div class="link-url mono" title={check.url}>
                  {check.url}
                </div>
                {check.error_msg ? <div class="link-error">{check.error_msg}</div> : null}
              </div>
              {check.method ? <span class="link-method mono">{check.method}</span> : null}
            </div>
          );
        })}
      </div>
    </div>
  );
}

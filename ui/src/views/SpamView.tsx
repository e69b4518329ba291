// The Spam tab: the SpamAssassin score with its colour band, and the report.
import type { Email } from "../types";
import { CodeBlock } from "./CodeBlock";
import { EmptyState } from "./EmptyState";

/** Green up to 2, amber up to 5, red above; grey when the message was not scored. */
export function spamScoreTone(score: number | null): string {
  if (score === null) return "score-none";
  if (score <= 2) return "score-low";
  if (score <= 5) return "score-middle";
  return "score-high";
}

export function SpamView({ email }: { email: Pick<Email, "spam_score" | "spam_report"> }) {
  const score = email.spam_score;
  const report = email.spam_report ?? "";
  if (score === null && report === "") {
    return (
      <div>
        <EmptyState>SpamAssassin not available</EmptyState>
        <p class="spam-hint">
          Install SpamAssassin and ensure <span class="mono">spamc</span> is in your PATH, then
          enable in Settings.
        </p>
      </div>
    );
  }
  return (
    <div>
      <div class="spam-card">
        <div class="spam-score-row">
          <span class="spam-label">Spam Score</span>
          <span class={`spam-score mono ${spamScoreTone(score)}`}>
            {score === null ? "N/A" : score.toFixed(1)}
          </span>
        </div>
        <div class="spam-note">
          This score is an indicator only. Actual mail provider scoring may vary.
        </div>
      </div>
      {report !== "" ? <CodeBlock text={report} /> : null}
    </div>
  );
}

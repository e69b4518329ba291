// The Headers tab: one row per header name with its values.
import { parseJsonObject } from "../format";
import { EmptyState } from "./EmptyState";

function headerValues(value: unknown): string {
  return Array.isArray(value) ? value.map(String).join(", ") : String(value);
}

export function HeadersView({ headersJson }: { headersJson: string }) {
  const entries = Object.entries(parseJsonObject(headersJson));
  if (entries.length === 0) return <EmptyState>No headers</EmptyState>;
  return (
    <div class="headers-table">
      {entries.map(([name, value]) => (
        <div class="header-row" key={name}>
          <span class="header-name mono">{name}</span>
          <span class="header-value mono">{headerValues(value)}</span>
        </div>
      ))}
    </div>
  );
}

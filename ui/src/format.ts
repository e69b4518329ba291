// Pure formatters for times, sizes, the JSON texts inside records and how a message came.
import type { SmtpSession } from "./types";

const minute = 60_000;
const hour = 60 * minute;
const day = 24 * hour;
const week = 7 * day;

/** Age of a message for the list: "now", "5m", "3h", "6d", then a short date. */
export function formatRelativeTime(receivedAt: number, now: number = Date.now()): string {
  const age = now - receivedAt * 1000;
  if (age < minute) return "now";
  if (age < hour) return `${Math.floor(age / minute)}m`;
  if (age < day) return `${Math.floor(age / hour)}h`;
  if (age < week) return `${Math.floor(age / day)}d`;
  return new Date(receivedAt * 1000).toLocaleDateString(undefined, {
    month: "short",
    day: "numeric",
  });
}

/** Size for the list's third line: "1023B", "2K", "1.5M". */
export function formatCompactSize(bytes: number): string {
  if (bytes < 1024) return `${bytes}B`;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)}K`;
  return `${(bytes / 1_048_576).toFixed(1)}M`;
}

/** Size for attachment cards: "512 B", "1.5 KB", "2.0 MB". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

/** Local date and time for the viewer's "Date" row. */
export function formatFullDate(receivedAt: number): string {
  return new Date(receivedAt * 1000).toLocaleString(undefined, {
    weekday: "short",
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

/** An address list stored as JSON text; anything that is not a JSON array reads as empty. */
export function parseJsonArray(text: string): unknown[] {
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

/** The header map stored as JSON text; anything that is not a JSON object reads as empty. */
export function parseJsonObject(text: string): Record<string, unknown> {
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

/** "1 email", "2 emails", "0 emails". */
export function countEmails(count: number): string {
  return `${count} email${count === 1 ? "" : "s"}`;
}

/** Where a client on this machine sends mail: a wildcard listener is reached on loopback. */
export function smtpClientAddress(status: { host: string; port: number } | null): {
  host: string;
  port: string;
} {
  if (!status || status.port === 0) return { host: "127.0.0.1", port: "1025" };
  const wildcard = status.host === "0.0.0.0" || status.host === "::" || status.host === "";
  return { host: wildcard ? "127.0.0.1" : status.host, port: String(status.port) };
}

/** The empty list's "Send to" address: loopback is written "localhost", as people say it. */
export function smtpSendTo(status: { host: string; port: number } | null): string {
  const { host, port } = smtpClientAddress(status);
  const loopback = host === "127.0.0.1" || host === "::1" || host === "localhost";
  return `${loopback ? "localhost" : host.includes(":") ? `[${host}]` : host}:${port}`;
}

/** "1,234": counts that can run into the thousands. */
export function formatCount(n: number): string {
  return n.toLocaleString("en-US");
}

/** How a message came, on one line: "127.0.0.1 (HELO app) · port 1587 · TLSv1.3 … · AUTH PLAIN as dev". */
export function smtpSessionLine(session: SmtpSession): string {
  const client = session.client ?? "unknown client";
  const parts = [session.helo ? `${client} (HELO ${session.helo})` : client];
  if (session.port !== null) parts.push(`port ${session.port}`);
  parts.push(session.tls ?? "no TLS");
  if (session.auth_mechanism)
    parts.push(`AUTH ${session.auth_mechanism}${session.auth_user ? ` as ${session.auth_user}` : ""}`);
  return parts.join(" · ");
}

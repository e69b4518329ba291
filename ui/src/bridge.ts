// The page's only way to the program: invoke(command, args) and listen(event, handler). Inside the
// desktop window the shell injects a native channel before any script runs; everywhere else (the
// headless server) commands are HTTP POSTs and events arrive over one Server-Sent Events stream.
import type { CommandName, Commands, EventName, Events } from "./types";

export type Unlisten = () => void;

export interface Bridge {
  invoke<C extends CommandName>(
    command: C,
    args: Commands[C]["args"],
  ): Promise<Commands[C]["result"]>;
  listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<Unlisten>;
  /**
   * Called once the program was asked to restart and the request ended. Served over HTTP, the
   * page reloads as soon as the program answers again, so it comes from the restarted release.
   * In the window there is nothing to do: the old process takes its window along.
   */
  reloadWhenBack(): Promise<void>;
  /**
   * `handler` runs whenever the event stream is back after it was lost: events sent meanwhile were
   * missed, so whatever they would have refreshed is stale. The window's channel is never lost.
   */
  onReconnect(handler: () => void): Unlisten;
  /** True inside the desktop window, whose shell tells of new mail on its own. */
  inWindow(): boolean;
}

interface NativeChannel {
  invoke(command: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __quillmereNative?: NativeChannel;
  }
}

function native(): NativeChannel | undefined {
  return typeof window === "undefined" ? undefined : window.__quillmereNative;
}

/** Every rejection carries the error text, whichever transport produced it. */
function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

async function invokeHttp(command: string, args: object): Promise<unknown> {
  let response: Response;
  try {
    response = await fetch(`/api/invoke/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...authorization() },
      body: JSON.stringify(args),
    });
  } catch (error) {
    throw errorText(error);
  }
  const body = await response.text();
  if (response.ok) return body === "" ? null : JSON.parse(body);
  // A rejected command answers with its error text as a JSON string; anything else (an unknown
  // command, a proxy in the way) is reported with what the server said.
  let message: unknown = body;
  try {
    message = JSON.parse(body);
  } catch {
    // not JSON: keep the raw text
  }
  if (typeof message === "string" && message !== "") throw message;
  throw response.status === 404 ? `unknown command: ${command}` : `HTTP ${response.status}`;
}

// One stream for the page's whole life: subscriptions come and go often (the message list
// re-subscribes on every keystroke in the search box) and must not reopen the connection.
const handlers = new Map<string, Set<(payload: unknown) => void>>();
// Off loopback the server asks for a token; it prints the page's address with the token in the
// fragment, which no request carries. Kept for the tab's life, and taken out of the address bar.
let token: string | null | undefined;
function apiToken(): string | null {
  if (token !== undefined) return token;
  const match = /(?:^#|&)token=([^&]+)/.exec(globalThis.location?.hash ?? "");
  token = match ? decodeURIComponent(match[1]) : (globalThis.sessionStorage?.getItem("quillmere-token") ?? null);
  if (match) {
    globalThis.sessionStorage?.setItem("quillmere-token", token!);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return token;
}
function authorization(): Record<string, string> {
  const value = apiToken();
  return value ? { Authorization: `Bearer ${value}` } : {};
}

let source: EventSource | null = null;
let attached = new Set<string>();
let streamWasOpen = false;
const reconnectHandlers = new Set<() => void>();
let retryDelay = 1000;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
const maxRetryDelay = 15000;

function dispatch(event: string, data: string): void {
  let payload: unknown;
  try {
    payload = JSON.parse(data);
  } catch {
    console.error(`Malformed ${event} event:`, data);
    return;
  }
  for (const handler of [...(handlers.get(event) ?? [])]) handler(payload);
}

function attach(event: string): void {
  if (!source || attached.has(event)) return;
  attached.add(event);
  source.addEventListener(event, (message) => dispatch(event, (message as MessageEvent).data));
}

function openStream(): void {
  retryTimer = null;
  const token = apiToken();
  const stream = new EventSource(token ? `/api/events?token=${encodeURIComponent(token)}` : "/api/events");
  source = stream;
  attached = new Set();
  for (const event of handlers.keys()) attach(event);
  // Also runs when the browser's own retry succeeds on the same stream.
  stream.onopen = () => {
    retryDelay = 1000;
    if (streamWasOpen) for (const handler of [...reconnectHandlers]) handler();
    streamWasOpen = true;
  };
  stream.onerror = () => {
    // While CONNECTING the browser retries on its own. CLOSED means it gave up (the server
    // answered with an error, or was restarting): open a fresh stream after a pause.
    if (stream.readyState !== EventSource.CLOSED || source !== stream) return;
    stream.close();
    source = null;
    retryTimer = setTimeout(openStream, retryDelay);
    retryDelay = Math.min(retryDelay * 2, maxRetryDelay);
  };
}

function listenHttp(event: string, handler: (payload: unknown) => void): Unlisten {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  if (!source && !retryTimer) openStream();
  else attach(event);
  return () => {
    handlers.get(event)?.delete(handler);
  };
}

export function invoke<C extends CommandName>(
  command: C,
  args: Commands[C]["args"],
): Promise<Commands[C]["result"]> {
  const channel = native();
  const call = channel
    ? channel.invoke(command, args).catch((error: unknown) => {
        throw errorText(error);
      })
    : invokeHttp(command, args);
  return call as Promise<Commands[C]["result"]>;
}

export function listen<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<Unlisten> {
  const channel = native();
  const untyped = handler as (payload: unknown) => void;
  try {
    return Promise.resolve(channel ? channel.listen(event, untyped) : listenHttp(event, untyped));
  } catch (error) {
    return Promise.reject(errorText(error));
  }
}

export function onReconnect(handler: () => void): Unlisten {
  if (native()) return () => {};
  reconnectHandlers.add(handler);
  return () => void reconnectHandlers.delete(handler);
}

export const restartPollInterval = 500;
export const restartWaitLimit = 120_000;

export async function reloadWhenBack(reload = () => window.location.reload()): Promise<void> {
  if (native()) return;
  const deadline = Date.now() + restartWaitLimit;
  while (Date.now() < deadline) {
    await new Promise((done) => setTimeout(done, restartPollInterval));
    try {
      const response = await fetch("/", { cache: "no-store" });
      if (response.ok) {
        reload();
        return;
      }
    } catch {
      // not listening yet: the restarted program is still starting
    }
  }
}

export const bridge: Bridge = {
  invoke,
  listen,
  reloadWhenBack: () => reloadWhenBack(),
  onReconnect,
  inWindow: () => native() !== undefined,
};

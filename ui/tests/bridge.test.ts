import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type BridgeModule = typeof import("../src/bridge");

async function freshBridge(): Promise<BridgeModule> {
  vi.resetModules();
  return import("../src/bridge");
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  delete window.__quillmereNative;
});

describe("invoke over HTTP", () => {
  function stubFetch(status: number, body: string) {
    const fetch = vi.fn(async () => new Response(body, { status }));
    vi.stubGlobal("fetch", fetch);
    return fetch;
  }

  it("posts the arguments as JSON to the command's address", async () => {
    const fetch = stubFetch(200, '[{"id":"i1"}]');
    const { invoke } = await freshBridge();
    await expect(invoke("search_emails", { query: "a b", inboxId: null })).resolves.toEqual([{ id: "i1" }]);
    expect(fetch).toHaveBeenCalledWith("/api/invoke/search_emails", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: '{"query":"a b","inboxId":null}',
    });
  });

  const rejections = [
    { name: "a command error is its text", status: 400, body: '"Email not found"', want: "Email not found" },
    { name: "an argument error is its text", status: 400, body: '"invalid type for key id of get_email"', want: "invalid type for key id of get_email" },
    { name: "an unknown command without a body", status: 404, body: "", want: "unknown command: check_for_update" },
    { name: "an unknown command with a plain-text body", status: 404, body: "no such command", want: "no such command" },
    { name: "a server failure without text", status: 500, body: "", want: "HTTP 500" },
  ];
  it.each(rejections)("$name", async ({ status, body, want }) => {
    stubFetch(status, body);
    const { invoke } = await freshBridge();
    await expect(invoke("check_for_update", {})).rejects.toBe(want);
  });

  it("a refused connection rejects with the browser's message", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    const { invoke } = await freshBridge();
    await expect(invoke("get_stats", {})).rejects.toBe("Failed to fetch");
  });

  it("a JSON null result is null", async () => {
    stubFetch(200, "null");
    const { invoke } = await freshBridge();
    await expect(invoke("get_email", { id: "x" })).resolves.toBeNull();
  });
});

describe("the native channel", () => {
  it("is used for commands and events when the shell provides it", async () => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    const unlisten = vi.fn();
    window.__quillmereNative = {
      invoke: vi.fn(async (command: string) => (command === "get_stats" ? { total: 1, unread: 0 } : Promise.reject("Email not found"))),
      listen: vi.fn(() => unlisten),
    };
    const { invoke, listen } = await freshBridge();
    await expect(invoke("get_stats", {})).resolves.toEqual({ total: 1, unread: 0 });
    await expect(invoke("export_email_eml", { id: "x" })).rejects.toBe("Email not found");
    const stop = await listen("new-email", () => {});
    stop();
    expect(unlisten).toHaveBeenCalledOnce();
    expect(window.__quillmereNative.invoke).toHaveBeenCalledWith("export_email_eml", { id: "x" });
    expect(fetch).not.toHaveBeenCalled();
  });

  it("rejects with the text of an Error", async () => {
    window.__quillmereNative = {
      invoke: vi.fn(async () => Promise.reject(new Error("channel closed"))),
      listen: vi.fn(() => () => {}),
    };
    const { invoke } = await freshBridge();
    await expect(invoke("get_stats", {})).rejects.toBe("channel closed");
  });
});

class FakeEventSource {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 2;
  static opened: FakeEventSource[] = [];
  readyState = FakeEventSource.CONNECTING;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  closed = false;
  private listeners = new Map<string, ((event: { data: string }) => void)[]>();

  constructor(readonly url: string) {
    FakeEventSource.opened.push(this);
  }
  addEventListener(name: string, handler: (event: { data: string }) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), handler]);
  }
  close() {
    this.closed = true;
    this.readyState = FakeEventSource.CLOSED;
  }
  send(name: string, data: string) {
    for (const handler of this.listeners.get(name) ?? []) handler({ data });
  }
  fail(readyState: number) {
    this.readyState = readyState;
    this.onerror?.();
  }
}

describe("events over Server-Sent Events", () => {
  beforeEach(() => {
    FakeEventSource.opened = [];
    vi.stubGlobal("EventSource", FakeEventSource);
  });

  it("delivers parsed payloads to the current handlers over one stream", async () => {
    const { listen } = await freshBridge();
    const mail: unknown[] = [];
    const progress: unknown[] = [];
    const stopMail = await listen("new-email", (payload) => mail.push(payload));
    await listen("update_progress", (payload) => progress.push(payload));
    expect(FakeEventSource.opened.map((s) => s.url)).toEqual(["/api/events"]);
    const stream = FakeEventSource.opened[0]!;
    stream.send("new-email", '{"email_id":"m1","inbox_id":"i1"}');
    stream.send("update_progress", "37");
    stopMail();
    stream.send("new-email", '{"email_id":"m2","inbox_id":"i1"}');
    expect(mail).toEqual([{ email_id: "m1", inbox_id: "i1" }]);
    expect(progress).toEqual([37]);
  });

  it("keeps the stream when the last handler leaves and a new one comes", async () => {
    const { listen } = await freshBridge();
    const seen: unknown[] = [];
    (await listen("new-email", () => {}))();
    await listen("new-email", (payload) => seen.push(payload));
    FakeEventSource.opened[0]!.send("new-email", '{"email_id":"m1","inbox_id":"i1"}');
    expect(FakeEventSource.opened).toHaveLength(1);
    expect(seen).toHaveLength(1);
  });

  it("ignores a malformed payload", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { listen } = await freshBridge();
    const seen: unknown[] = [];
    await listen("update_progress", (payload) => seen.push(payload));
    FakeEventSource.opened[0]!.send("update_progress", "{not json");
    expect(seen).toEqual([]);
    expect(error).toHaveBeenCalled();
  });

  it("leaves a dropped connection to the browser's own retry", async () => {
    const { listen } = await freshBridge();
    await listen("new-email", () => {});
    FakeEventSource.opened[0]!.fail(FakeEventSource.CONNECTING);
    expect(FakeEventSource.opened).toHaveLength(1);
  });

  it("opens a new stream after the browser gave up, with the same handlers", async () => {
    vi.useFakeTimers();
    const { listen } = await freshBridge();
    const seen: unknown[] = [];
    await listen("new-email", (payload) => seen.push(payload));
    const first = FakeEventSource.opened[0]!;
    first.fail(FakeEventSource.CLOSED);
    expect(first.closed).toBe(true);
    vi.advanceTimersByTime(999);
    expect(FakeEventSource.opened).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeEventSource.opened).toHaveLength(2);
    FakeEventSource.opened[1]!.send("new-email", '{"email_id":"m1","inbox_id":"i1"}');
    expect(seen).toHaveLength(1);

    // Failing again waits longer; a successful open resets the wait.
    FakeEventSource.opened[1]!.fail(FakeEventSource.CLOSED);
    vi.advanceTimersByTime(1999);
    expect(FakeEventSource.opened).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(FakeEventSource.opened).toHaveLength(3);
    FakeEventSource.opened[2]!.onopen?.();
    FakeEventSource.opened[2]!.fail(FakeEventSource.CLOSED);
    vi.advanceTimersByTime(1000);
    expect(FakeEventSource.opened).toHaveLength(4);
  });

  it("tells reconnect handlers when a stream is back, not when the first one opens", async () => {
    vi.useFakeTimers();
    const { listen, onReconnect } = await freshBridge();
    const reconnects = vi.fn();
    const stop = onReconnect(reconnects);
    await listen("new-email", () => {});
    FakeEventSource.opened[0]!.onopen?.();
    expect(reconnects).not.toHaveBeenCalled();

    // The browser's own retry reopens the same stream.
    FakeEventSource.opened[0]!.fail(FakeEventSource.CONNECTING);
    FakeEventSource.opened[0]!.onopen?.();
    expect(reconnects).toHaveBeenCalledTimes(1);

    // A fresh stream after the browser gave up.
    FakeEventSource.opened[0]!.fail(FakeEventSource.CLOSED);
    vi.advanceTimersByTime(1000);
    FakeEventSource.opened[1]!.onopen?.();
    expect(reconnects).toHaveBeenCalledTimes(2);

    stop();
    FakeEventSource.opened[1]!.fail(FakeEventSource.CONNECTING);
    FakeEventSource.opened[1]!.onopen?.();
    expect(reconnects).toHaveBeenCalledTimes(2);
  });

  it("a handler added while waiting to reconnect is attached to the new stream", async () => {
    vi.useFakeTimers();
    const { listen } = await freshBridge();
    await listen("new-email", () => {});
    FakeEventSource.opened[0]!.fail(FakeEventSource.CLOSED);
    const seen: unknown[] = [];
    await listen("update_progress", (payload) => seen.push(payload));
    expect(FakeEventSource.opened).toHaveLength(1);
    vi.advanceTimersByTime(1000);
    FakeEventSource.opened[1]!.send("update_progress", "5");
    expect(seen).toEqual([5]);
  });
});

describe("reloading after a restart", () => {
  it("over HTTP, polls the page until the restarted program serves it, then reloads once", async () => {
    vi.useFakeTimers();
    const replies: Array<() => Promise<Response>> = [
      () => Promise.reject(new TypeError("Failed to fetch")),
      () => Promise.reject(new TypeError("Failed to fetch")),
      async () => new Response("starting", { status: 503 }),
      async () => new Response("<!doctype html>", { status: 200 }),
    ];
    const fetch = vi.fn(() => replies.shift()!());
    vi.stubGlobal("fetch", fetch);
    const reload = vi.fn();
    const { reloadWhenBack, restartPollInterval } = await freshBridge();
    const done = reloadWhenBack(reload);
    await vi.advanceTimersByTimeAsync(restartPollInterval * 3);
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(reload).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(restartPollInterval);
    await done;
    expect(fetch).toHaveBeenCalledTimes(4);
    expect(fetch).toHaveBeenCalledWith("/", { cache: "no-store" });
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("over HTTP, gives up when the program never comes back", async () => {
    vi.useFakeTimers();
    const fetch = vi.fn(() => Promise.reject(new TypeError("Failed to fetch")));
    vi.stubGlobal("fetch", fetch);
    const reload = vi.fn();
    const { reloadWhenBack, restartWaitLimit } = await freshBridge();
    const done = reloadWhenBack(reload);
    await vi.advanceTimersByTimeAsync(restartWaitLimit + 1000);
    await done;
    const calls = fetch.mock.calls.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fetch).toHaveBeenCalledTimes(calls);
    expect(reload).not.toHaveBeenCalled();
  });

  it("in the window, does nothing: the old process takes its window along", async () => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    window.__quillmereNative = { invoke: vi.fn(), listen: vi.fn() };
    const reload = vi.fn();
    const { reloadWhenBack } = await freshBridge();
    await reloadWhenBack(reload);
    expect(fetch).not.toHaveBeenCalled();
    expect(reload).not.toHaveBeenCalled();
  });
});

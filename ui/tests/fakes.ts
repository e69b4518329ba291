// Stand-ins for the program and the browser's surroundings, shared by the tests.
import type { Bridge, Unlisten } from "../src/bridge";
import type { ThemeEnv } from "../src/theme";
import type { CommandName, Commands, Email, EmailSummary, EventName, Inbox } from "../src/types";

type Answer = (args: object) => unknown;

export interface Call {
  command: CommandName;
  args: object;
}

interface Held {
  args: object;
  answer: ReturnType<typeof deferred<unknown>>;
}

/**
 * Records every call in order and answers from `answers` (a value, or a function of the
 * arguments; a thrown value or rejected promise becomes a rejected call). Unanswered commands
 * resolve to null. Calls of a held command wait for the test to settle them one by one. Events
 * are delivered with emit().
 */
export class FakeBridge implements Bridge {
  calls: Call[] = [];
  answers: Partial<Record<CommandName, Answer>> = {};
  listeners = new Map<string, Set<(payload: unknown) => void>>();

  answer<C extends CommandName>(
    command: C,
    value: Commands[C]["result"] | ((args: Commands[C]["args"]) => unknown),
  ): this {
    this.answers[command] = (typeof value === "function" ? value : () => value) as Answer;
    return this;
  }

  fail(command: CommandName, error: string): this {
    this.answers[command] = () => Promise.reject(error);
    return this;
  }

  private held = new Map<CommandName, Held[]>();
  private open = new Map<CommandName, number>();
  private peak = new Map<CommandName, number>();

  /** Leaves every later call of `command` unanswered until release() or reject() settles it. */
  hold(command: CommandName): this {
    if (!this.held.has(command)) this.held.set(command, []);
    return this;
  }

  /** Answers the oldest held call of `command` with `value`; returns that call's arguments. */
  release<C extends CommandName>(command: C, value: Commands[C]["result"]): object {
    const call = this.nextHeld(command);
    call.answer.resolve(value);
    return call.args;
  }

  /** Fails the oldest held call of `command` with `error`; returns that call's arguments. */
  reject(command: CommandName, error: string): object {
    const call = this.nextHeld(command);
    call.answer.reject(error);
    return call.args;
  }

  /** Held calls of `command` not yet settled. */
  waiting(command: CommandName): number {
    return this.held.get(command)?.length ?? 0;
  }

  /** Calls of `command` started and not yet settled. */
  inFlight(command: CommandName): number {
    return this.open.get(command) ?? 0;
  }

  /** The most calls of `command` that were ever in flight at once. */
  peakInFlight(command: CommandName): number {
    return this.peak.get(command) ?? 0;
  }

  private nextHeld(command: CommandName): Held {
    const call = this.held.get(command)?.shift();
    if (!call) throw new Error(`no held call of ${command}`);
    return call;
  }

  invoke<C extends CommandName>(
    command: C,
    args: Commands[C]["args"],
  ): Promise<Commands[C]["result"]> {
    this.calls.push({ command, args });
    const open = this.inFlight(command) + 1;
    this.open.set(command, open);
    this.peak.set(command, Math.max(open, this.peakInFlight(command)));
    // Counted as settled before the caller's own continuation runs, as with a real round trip.
    return this.answerFor(command, args).finally(() =>
      this.open.set(command, this.inFlight(command) - 1),
    ) as Promise<Commands[C]["result"]>;
  }

  private answerFor(command: CommandName, args: object): Promise<unknown> {
    const held = this.held.get(command);
    if (held) {
      const answer = deferred<unknown>();
      held.push({ args, answer });
      return answer.promise;
    }
    const answer = this.answers[command];
    try {
      return Promise.resolve(answer ? answer(args) : (emptyAnswers[command] ?? null));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen<E extends EventName>(event: E, handler: (payload: never) => void): Promise<Unlisten> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const untyped = handler as (payload: unknown) => void;
    set.add(untyped);
    return Promise.resolve(() => void set.delete(untyped));
  }

  window = false;
  inWindow(): boolean {
    return this.window;
  }

  reloads = 0;
  reconnectHandlers = new Set<() => void>();

  onReconnect(handler: () => void): Unlisten {
    this.reconnectHandlers.add(handler);
    return () => void this.reconnectHandlers.delete(handler);
  }

  reconnect(): void {
    for (const handler of [...this.reconnectHandlers]) handler();
  }

  reloadWhenBack(): Promise<void> {
    this.reloads++;
    return Promise.resolve();
  }

  emit(event: EventName, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: EventName): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Command names called so far, optionally only those after the given count of calls. */
  names(from = 0): string[] {
    return this.calls.slice(from).map((call) => call.command);
  }
}

// Unanswered lists are empty, as the program's are.
const emptyAnswers: Partial<Record<CommandName, unknown>> = {
  list_emails: [],
  search_emails: [],
  list_inboxes: [],
};

/** A promise whose settling the test decides. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await new Promise((done) => setTimeout(done, 0));
}

export class FakeMediaQuery {
  matches: boolean;
  private handlers = new Set<() => void>();
  constructor(matches: boolean) {
    this.matches = matches;
  }
  addEventListener(_type: string, handler: () => void) {
    this.handlers.add(handler);
  }
  removeEventListener(_type: string, handler: () => void) {
    this.handlers.delete(handler);
  }
  change(matches: boolean) {
    this.matches = matches;
    for (const handler of [...this.handlers]) handler();
  }
  get listenerCount() {
    return this.handlers.size;
  }
}

export function fakeThemeEnv(stored: string | null = null, systemLight = false) {
  const storage = new Map<string, string>();
  if (stored !== null) storage.set("quillmere-theme", stored);
  const query = new FakeMediaQuery(systemLight);
  const root = document.createElement("html");
  const env: ThemeEnv = {
    storage: {
      getItem: (key) => storage.get(key) ?? null,
      setItem: (key, value) => void storage.set(key, value),
    },
    matchMedia: () => query as unknown as MediaQueryList,
    root,
  };
  return { env, storage, query, root };
}

export function inbox(id: string, fields: Partial<Inbox> = {}): Inbox {
  return { id, name: id, address: "", email_count: 0, unread_count: 0, ...fields };
}

export function summary(id: string, fields: Partial<EmailSummary> = {}): EmailSummary {
  return {
    id,
    inbox_id: "i1",
    from_name: "",
    from_address: `${id}@example.com`,
    subject: `Subject ${id}`,
    received_at: 1_700_000_000,
    read: true,
    has_attachments: false,
    size_bytes: 100,
    ...fields,
  };
}

export function email(id: string, fields: Partial<Email> = {}): Email {
  return {
    id,
    inbox_id: "i1",
    read: true,
    subject: `Subject ${id}`,
    from_name: "",
    from_address: "sender@example.com",
    to_addresses: '["to@example.com"]',
    cc_addresses: "[]",
    bcc_addresses: "[]",
    received_at: 1_700_000_000,
    html_body: "",
    text_body: "",
    raw_source: "",
    headers_json: "{}",
    spam_score: null,
    spam_report: "",
    ...fields,
  };
}

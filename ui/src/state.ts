// AppState: everything the page shows, as signals, and the operations that change it. The views
// read the signals and call the operations; only this module talks to the bridge about mail.
import { effect, signal, untracked, type Signal } from "@preact/signals";
import type { Bridge, Unlisten } from "./bridge";
import type { Events } from "./types";
import { MailBurst, type NotifyEnv } from "./notify";
import { applyTheme, lightQuery, readStoredTheme, storeTheme, type ThemeEnv } from "./theme";
import type {
  AttachmentMeta,
  Email,
  EmailSummary,
  Inbox,
  LinkCheck,
  SmtpSession,
  SmtpStatus,
  Stats,
  ThemeMode,
} from "./types";

/** Rows the list asks for at a time; "Load more" asks for as many again. */
export const pageSize = 200;

export class AppState {
  readonly inboxes = signal<Inbox[]>([]);
  readonly selectedInboxId = signal<string | null>(null);
  readonly emails = signal<EmailSummary[]>([]);
  readonly selectedEmailId = signal<string | null>(null);
  readonly selectedEmail = signal<Email | null>(null);
  readonly attachments = signal<AttachmentMeta[]>([]);
  readonly linkChecks = signal<LinkCheck[]>([]);
  /** How the selected message came over SMTP; null when that is unknown. */
  readonly smtpSession = signal<SmtpSession | null>(null);
  readonly stats = signal<Stats>({ total: 0, unread: 0 });
  readonly searchQuery = signal("");
  readonly loading = signal(false);
  readonly themeMode: Signal<ThemeMode>;
  /** Null until the program has answered. */
  readonly smtpStatus = signal<SmtpStatus | null>(null);
  /** The `notifications_enabled` setting. */
  readonly notificationsEnabled = signal(false);
  /** How many rows the plain list asks for: a page, and a page more for each "Load more". */
  readonly listLimit = signal(pageSize);

  private readonly list = new Refresh(
    () => {
      const query = this.searchQuery.value;
      const inboxId = this.selectedInboxId.value;
      return query.trim() !== ""
        ? this.bridge.invoke("search_emails", { query, inboxId })
        : this.bridge.invoke("list_emails", { inboxId, limit: this.listLimit.peek(), offset: 0 });
    },
    (emails) => (this.emails.value = this.asSeenHere(emails)),
    "Failed to list emails:",
  );
  private readonly inboxList = new Refresh(
    () => this.bridge.invoke("list_inboxes", {}),
    (inboxes) => (this.inboxes.value = inboxes),
    "Failed to list inboxes:",
  );
  private readonly totals = new Refresh(
    () => this.bridge.invoke("get_stats", {}),
    (stats) => (this.stats.value = stats),
    "Failed to get stats:",
  );
  // Numbered so that clicking through messages never leaves an earlier one's parts on screen.
  private selection = 0;
  // Set by setTheme: a choice made while the stored setting was still being read wins over it.
  private themeChosen = false;
  // Messages opened or deleted on this page. An answer to a call that started before the store
  // knew of it must not bring a deleted row back or show an opened one as unread again.
  private readonly openedHere = new Set<string>();
  private readonly deletedHere = new Set<string>();
  private readonly burst: MailBurst | null;

  constructor(
    private readonly bridge: Bridge,
    private readonly env: ThemeEnv,
    notifyEnv: NotifyEnv | null = null,
  ) {
    this.themeMode = signal<ThemeMode>(readStoredTheme(env));
    this.burst = notifyEnv ? new MailBurst(notifyEnv) : null;
  }

  private asSeenHere(emails: EmailSummary[]): EmailSummary[] {
    return emails
      .filter((email) => !this.deletedHere.has(email.id))
      .map((email) => (!email.read && this.openedHere.has(email.id) ? { ...email, read: true } : email));
  }

  /** Fetches everything once, follows new mail and the system colour scheme; returns the stop. */
  start(): () => void {
    applyTheme(this.env, this.themeMode.value);
    const stopSchemeWatcher = effect(() => {
      if (this.themeMode.value !== "system") return;
      const query = this.env.matchMedia(lightQuery);
      const follow = () => applyTheme(this.env, "system");
      query.addEventListener("change", follow);
      return () => query.removeEventListener("change", follow);
    });
    void this.loadThemeSetting();
    void this.loadNotificationSetting();
    void this.loadSmtpStatus();
    const stopSmtpFollower = this.follow("smtp-status", (status) => (this.smtpStatus.value = status));
    void this.refreshInboxes();
    void this.refreshStats();
    // Runs now and on every change of inbox or search text: fetch the list again, and subscribe
    // anew so that new mail re-runs the list with the current inbox and query.
    const stopListFollower = effect(() => {
      this.selectedInboxId.value;
      this.searchQuery.value;
      return untracked(() => {
        this.listLimit.value = pageSize;
        void this.refreshEmails();
        return this.followNewMail();
      });
    });
    // Mail that arrived while the event stream was down announced itself to nobody.
    const stopReconnectWatch = this.bridge.onReconnect(() => {
      this.refreshForNewMail();
      void this.loadSmtpStatus();
    });
    return () => {
      stopReconnectWatch();
      stopSmtpFollower();
      stopListFollower();
      stopSchemeWatcher();
    };
  }

  private followNewMail(): () => void {
    // A handler of its own per subscription: the bridge keeps handlers in a set, and the
    // previous subscription's stop would otherwise remove this one too.
    return this.follow("new-email", () => {
      this.refreshForNewMail();
      this.burst?.add();
    });
  }

  private follow<E extends "new-email" | "smtp-status">(
    event: E,
    handler: (payload: Events[E]) => void,
  ): () => void {
    let ended = false;
    let unlisten: Unlisten | null = null;
    this.bridge.listen(event, handler).then(
      (stop) => (ended ? stop() : (unlisten = stop)),
      (error: unknown) => console.error(`Failed to listen for ${event}:`, error),
    );
    return () => {
      ended = true;
      unlisten?.();
    };
  }

  /** The page came to the front: new mail so far needs no notification. */
  mailSeen = (): void => this.burst?.seen();

  private async loadSmtpStatus(): Promise<void> {
    try {
      this.smtpStatus.value = await this.bridge.invoke("get_smtp_status", {});
    } catch (error) {
      console.error("Failed to get SMTP status:", error);
    }
  }

  private async loadNotificationSetting(): Promise<void> {
    try {
      const stored = await this.bridge.invoke("get_setting", { key: "notifications_enabled" });
      this.notificationsEnabled.value = stored === "true";
    } catch {
      // as with the theme: the switch shows off, and a click writes the setting
    }
  }

  setNotificationsEnabled = async (on: boolean): Promise<void> => {
    const before = this.notificationsEnabled.value;
    // The user is at the page to flip the switch: what came before has been seen.
    if (on) this.burst?.seen();
    this.notificationsEnabled.value = on;
    try {
      await this.bridge.invoke("update_setting", {
        key: "notifications_enabled",
        value: on ? "true" : "false",
      });
    } catch (error) {
      console.error("Failed to save notifications setting:", error);
      this.notificationsEnabled.value = before;
    }
  };

  /** The plain list's whole size (the inbox's, or every inbox's), or null while searching. */
  listTotal(): number | null {
    if (this.searchQuery.value.trim() !== "") return null;
    const inboxId = this.selectedInboxId.value;
    if (inboxId === null) return this.stats.value.total;
    return this.inboxes.value.find((inbox) => inbox.id === inboxId)?.email_count ?? null;
  }

  /** Asks for another page of the plain list; resolves once it is shown. */
  loadMore = (): Promise<void> => {
    this.listLimit.value += pageSize;
    return this.list.request(false);
  };

  /**
   * List, inboxes and totals, all started at once. New mail makes an answer on its way older but
   * not wrong, so that answer is still shown: dropping it would freeze the page for as long as
   * mail arrives faster than a call returns.
   */
  private refreshForNewMail = (): void => {
    void this.list.request(false);
    void this.inboxList.request(false);
    void this.totals.request(false);
  };

  private async loadThemeSetting(): Promise<void> {
    try {
      const stored = await this.bridge.invoke("get_setting", { key: "theme" });
      if (this.themeChosen) return;
      if (typeof stored !== "string" || stored === "" || stored === this.themeMode.value) return;
      this.themeMode.value = stored as ThemeMode;
      storeTheme(this.env, stored as ThemeMode);
      applyTheme(this.env, stored);
    } catch {
      // the copy in local storage stays in force
    }
  }

  // Each resolves once the state shows an answer to a call started after it was asked for, so
  // awaiting one after a change means the change is on screen. An answer to a call started
  // earlier is dropped: it may hold another inbox's or search's rows, or a deleted message.
  refreshInboxes = (): Promise<void> => this.inboxList.request(true);
  refreshEmails = (): Promise<void> => this.list.request(true);
  refreshStats = (): Promise<void> => this.totals.request(true);

  selectEmail = async (id: string): Promise<void> => {
    // The message on screen chosen again: fetching it anew would only lose the viewer's scroll.
    if (id === this.selectedEmailId.value && this.selectedEmail.value?.id === id) return;
    const selection = ++this.selection;
    const current = () => selection === this.selection;
    this.selectedEmailId.value = id;
    this.loading.value = true;
    this.smtpSession.value = null;
    this.showAsRead(id);
    try {
      const email = await this.bridge.invoke("get_email", { id });
      // It answers with the state before it marked the message read: the counts shown were a
      // guess until now, so have them confirmed.
      if (email !== null && !email.read) {
        void this.inboxList.request(false);
        void this.totals.request(false);
      }
      if (!current()) return;
      this.selectedEmail.value = email;
      if (email === null) return;
      const attachments = await this.bridge.invoke("list_attachments", { emailId: id });
      if (!current()) return;
      this.attachments.value = attachments;
      const linkChecks = await this.bridge.invoke("get_link_checks", { emailId: id });
      if (!current()) return;
      this.linkChecks.value = linkChecks;
      const session = await this.bridge.invoke("get_smtp_session", { id });
      if (!current()) return;
      this.smtpSession.value = session;
    } catch (error) {
      console.error("Failed to get email:", error);
    } finally {
      if (current()) this.loading.value = false;
    }
  };

  /** Opening marks a message read in the store; the row and the counts say so at once. */
  private showAsRead(id: string): void {
    this.openedHere.add(id);
    const row = this.emails.value.find((email) => email.id === id);
    if (!row || row.read) return;
    this.emails.value = this.emails.value.map((email) =>
      email.id === id ? { ...email, read: true } : email,
    );
    const stats = this.stats.value;
    this.stats.value = { ...stats, unread: Math.max(stats.unread - 1, 0) };
    this.inboxes.value = this.inboxes.value.map((inbox) =>
      inbox.id === row.inbox_id
        ? { ...inbox, unread_count: Math.max(inbox.unread_count - 1, 0) }
        : inbox,
    );
  }

  private clearSelection(): void {
    this.selection++; // answers for the cleared selection must not bring it back
    this.selectedEmailId.value = null;
    this.selectedEmail.value = null;
    this.loading.value = false;
  }

  private async refreshAfterDelete(): Promise<void> {
    await this.refreshEmails();
    await this.refreshInboxes();
    await this.refreshStats();
  }

  /**
   * The row goes at once and the selection moves to the next message (the previous one at the
   * end), as in mail clients, so that Delete pressed again deletes the next one and not the same.
   */
  deleteEmail = async (id: string): Promise<void> => {
    const rows = this.emails.value;
    const at = rows.findIndex((email) => email.id === id);
    this.deletedHere.add(id);
    if (at >= 0) this.emails.value = rows.filter((email) => email.id !== id);
    const wasSelected = id === this.selectedEmailId.value;
    const neighbour = at >= 0 ? (rows[at + 1] ?? rows[at - 1]) : undefined;
    if (wasSelected) {
      if (neighbour) void this.selectEmail(neighbour.id);
      else this.clearSelection();
    }
    try {
      await this.bridge.invoke("delete_email", { id });
    } catch (error) {
      console.error("Failed to delete email:", error);
      // Still in the store: show it again, and choose it again unless the user moved on.
      this.deletedHere.delete(id);
      if (wasSelected && this.selectedEmailId.value === (neighbour?.id ?? null))
        void this.selectEmail(id);
      await this.refreshEmails();
      return;
    }
    await this.refreshAfterDelete();
  };

  deleteAllEmails = async (): Promise<void> => {
    try {
      await this.bridge.invoke("delete_all_emails", { inboxId: this.selectedInboxId.value });
    } catch (error) {
      console.error("Failed to delete emails:", error);
      return;
    }
    this.clearSelection();
    await this.refreshAfterDelete();
  };

  createInbox = async (name: string, address: string): Promise<void> => {
    try {
      await this.bridge.invoke("create_inbox", { name, address });
    } catch (error) {
      console.error("Failed to create inbox:", error);
      return;
    }
    await this.refreshInboxes();
  };

  deleteInbox = async (id: string): Promise<void> => {
    try {
      await this.bridge.invoke("delete_inbox", { id });
    } catch (error) {
      console.error("Failed to delete inbox:", error);
      return;
    }
    // Switching to all inboxes only after the deletion has happened: a list fetched earlier
    // would still hold the deleted inbox's messages.
    if (id === this.selectedInboxId.value) this.selectedInboxId.value = null;
    await this.refreshInboxes();
  };

  runLinkCheck = async (emailId: string): Promise<void> => {
    try {
      await this.bridge.invoke("run_link_check", { emailId });
      const linkChecks = await this.bridge.invoke("get_link_checks", { emailId });
      if (emailId === this.selectedEmailId.value) this.linkChecks.value = linkChecks;
    } catch (error) {
      console.error("Failed to run link check:", error);
    }
  };

  /**
   * The mail's whole cleaned document for the preview frame. `emailId`: the message whose own
   * parts show behind its cid: images.
   */
  previewDocument = async (html: string, emailId?: string): Promise<string> => {
    try {
      return await this.bridge.invoke("preview_document", emailId === undefined ? { html } : { html, emailId });
    } catch (error) {
      console.error("Failed to prepare the preview:", error);
      return "";
    }
  };

  // The bytes as received, so that 8-bit mail exports unchanged.
  exportEmail = async (id: string): Promise<Uint8Array<ArrayBuffer>> => {
    try {
      return fromBase64(await this.bridge.invoke("export_email_raw", { id }));
    } catch (error) {
      console.error("Failed to export email:", error);
      return new Uint8Array();
    }
  };

  attachmentContent = async (id: string): Promise<Uint8Array<ArrayBuffer> | null> => {
    try {
      const bytes = await this.bridge.invoke("get_attachment_content", { id });
      return bytes === null ? null : fromBase64(bytes);
    } catch (error) {
      console.error("Failed to get attachment:", error);
      return null;
    }
  };

  setSelectedInboxId = (id: string | null): void => {
    this.selectedInboxId.value = id;
  };

  setSearchQuery = (text: string): void => {
    this.searchQuery.value = text;
  };

  setTheme = (mode: ThemeMode): void => {
    this.themeChosen = true;
    this.themeMode.value = mode;
    storeTheme(this.env, mode);
    applyTheme(this.env, mode);
    this.bridge.invoke("update_setting", { key: "theme", value: mode }).catch(() => {
      // local storage already holds the choice; the next successful write catches up
    });
  };
}

/** Bytes sent as base64 text: JSON carries text only, and a number per byte was 4 to 5 times the size. */
export function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * One kind of refresh: the list, the inboxes or the totals. The program runs every command on one
 * thread, so asking again for each new message of a burst would queue thousands of calls, and
 * everything else (opening a message) would wait behind them. Instead at most one call is in
 * flight and at most one waits; every request made meanwhile shares the waiting call, which starts
 * when the one in flight settles and only then reads what to fetch, so it sees the latest inbox
 * and search text and runs after the last request.
 */
class Refresh<T> {
  private running = false;
  private again = false;
  private started = 0;
  // Raised by a request whose reason makes the answer of the call in flight unfit to show.
  private generation = 0;
  private waiters: { startedBefore: number; done: () => void }[] = [];

  constructor(
    private readonly fetch: () => Promise<T>,
    private readonly show: (value: T) => void,
    private readonly failure: string,
  ) {}

  /** `outdates`: drop the answer of a call already in flight. */
  request(outdates: boolean): Promise<void> {
    if (outdates) this.generation++;
    const done = new Promise<void>((resolve) =>
      this.waiters.push({ startedBefore: this.started, done: resolve }),
    );
    if (this.running) this.again = true;
    else void this.run();
    return done;
  }

  private async run(): Promise<void> {
    this.running = true;
    this.again = false;
    const call = ++this.started;
    const generation = this.generation;
    try {
      const value = await this.fetch();
      if (generation === this.generation) this.show(value);
    } catch (error) {
      console.error(this.failure, error);
    }
    this.running = false;
    // A failed call still ends the wait: the refresh functions never reject, and callers must not
    // hang on a broken store. A dropped answer ends nothing; the request that outdated it has
    // queued the next call, which serves its waiters too.
    if (generation === this.generation) {
      const waiting = this.waiters;
      this.waiters = waiting.filter((waiter) => waiter.startedBefore >= call);
      for (const waiter of waiting) if (waiter.startedBefore < call) waiter.done();
    }
    if (this.again) void this.run();
  }
}

// New-mail notifications in a browser: one per burst, worded by count, only while the page is not
// in front and only after the user allowed them with a click. (The desktop window's shell posts
// its own, so the page leaves that to it there.)

/** "1 new message", "12 new messages". */
export function newMailText(count: number): string {
  return `${count} new message${count === 1 ? "" : "s"}`;
}

/** A burst is over once no message has come for `quietMs`, or `longestMs` after its first one. */
export const quietMs = 1500;
export const longestMs = 10_000;

export interface NotifyEnv {
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  /** The user is looking at the page: nothing to tell. */
  inFront(): boolean;
  /** Whether the user allowed notifications and keeps them on (read when a burst ends). */
  allowed(): boolean;
  show(text: string): void;
}

export class MailBurst {
  private unseen = 0;
  private started: number | null = null;
  private last = 0;
  private timer: unknown = null;

  constructor(private readonly env: NotifyEnv) {}

  /** One more message arrived. */
  add(): void {
    if (this.env.inFront()) {
      this.seen();
      return;
    }
    this.unseen++;
    this.last = this.env.now();
    if (this.started === null) {
      this.started = this.last;
      this.arm();
    }
  }

  /** The page came to the front: everything so far has been seen. */
  seen(): void {
    this.unseen = 0;
    this.started = null;
    if (this.timer !== null) this.env.clearTimer(this.timer);
    this.timer = null;
  }

  private arm(): void {
    if (this.started === null) return;
    const end = Math.min(this.last + quietMs, this.started + longestMs);
    this.timer = this.env.setTimer(() => this.due(), Math.max(end - this.env.now(), 0));
  }

  private due(): void {
    this.timer = null;
    if (this.started === null) return;
    const end = Math.min(this.last + quietMs, this.started + longestMs);
    if (end > this.env.now()) {
      this.arm();
      return;
    }
    this.started = null;
    if (this.env.inFront() || !this.env.allowed()) return;
    this.env.show(newMailText(this.unseen));
  }
}

/** The browser's side: the page's focus and the Notification API, where there is one. */
export function browserNotifyEnv(enabled: () => boolean): NotifyEnv {
  return {
    now: () => Date.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    inFront: () => document.visibilityState === "visible" && document.hasFocus(),
    allowed: () => enabled() && notificationPermission() === "granted",
    show: (text) => {
      const note = new Notification("Quillmere", { body: text, tag: "new-mail" });
      note.onclick = () => window.focus();
    },
  };
}

export function notificationPermission(): NotificationPermission | "unsupported" {
  return typeof Notification === "undefined" ? "unsupported" : Notification.permission;
}

/** Asks the browser; must run inside the user's click. */
export async function askNotificationPermission(): Promise<boolean> {
  if (typeof Notification === "undefined") return false;
  if (Notification.permission === "granted") return true;
  return (await Notification.requestPermission()) === "granted";
}

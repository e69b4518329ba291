import { describe, expect, it } from "vitest";
import { longestMs, MailBurst, newMailText, quietMs, type NotifyEnv } from "../src/notify";

/** A clock and timers the test moves by hand. */
function fakeEnv(inFront = false, allowed = true) {
  let now = 0;
  let timers: { at: number; run: () => void; id: number }[] = [];
  let next = 0;
  const shown: string[] = [];
  const env: NotifyEnv & { front: boolean; ok: boolean } = {
    front: inFront,
    ok: allowed,
    now: () => now,
    setTimer: (run, ms) => {
      timers.push({ at: now + ms, run, id: ++next });
      return next;
    },
    clearTimer: (id) => void (timers = timers.filter((t) => t.id !== id)),
    inFront: () => env.front,
    allowed: () => env.ok,
    show: (text) => void shown.push(text),
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      timers = timers.filter((t) => t !== due);
      now = due.at;
      due.run();
    }
    now = end;
  };
  return { env, shown, advance };
}

describe("new-mail notifications in a browser", () => {
  it.each([
    [1, "1 new message"],
    [12, "12 new messages"],
  ])("%i reads %s", (count, text) => {
    expect(newMailText(count)).toBe(text);
  });

  it("tells a burst once, by count, when it has gone quiet", () => {
    const { env, shown, advance } = fakeEnv();
    const burst = new MailBurst(env);
    for (let i = 0; i < 12; i++) {
      burst.add();
      advance(100);
    }
    expect(shown).toEqual([]);
    advance(quietMs);
    expect(shown).toEqual(["12 new messages"]);
  });

  it("tells a steady trickle after the longest wait, and counts everything unseen", () => {
    const { env, shown, advance } = fakeEnv();
    const burst = new MailBurst(env);
    for (let t = 0; t < longestMs + 2000; t += 1000) {
      burst.add();
      advance(1000);
    }
    expect(shown).toEqual(["10 new messages"]);
    advance(quietMs);
    expect(shown).toEqual(["10 new messages", "12 new messages"]);
  });

  it.each([
    { name: "the page is in front", front: true, ok: true },
    { name: "the user has not allowed it", front: false, ok: false },
  ])("tells nothing while $name", ({ front, ok }) => {
    const { env, shown, advance } = fakeEnv(front, ok);
    const burst = new MailBurst(env);
    burst.add();
    burst.add();
    advance(longestMs);
    expect(shown).toEqual([]);
  });

  it("forgets what was seen when the page comes to the front", () => {
    const { env, shown, advance } = fakeEnv();
    const burst = new MailBurst(env);
    burst.add();
    burst.add();
    burst.seen();
    advance(longestMs);
    expect(shown).toEqual([]);
    burst.add();
    advance(quietMs);
    expect(shown).toEqual(["1 new message"]);
  });
});

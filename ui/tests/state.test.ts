import { afterEach, describe, expect, it, vi } from "vitest";
import { AppState } from "../src/state";
import type { CommandName } from "../src/types";
import { deferred, email, FakeBridge, fakeThemeEnv, inbox, settle, summary } from "./fakes";

const stops: (() => void)[] = [];
afterEach(() => {
  while (stops.length) stops.pop()!();
});

/** Calls in a fixed order, for comparing what was asked for regardless of the order asked in. */
function sortedCalls(calls: readonly { command: string; args: unknown }[]) {
  return calls.map((call) => JSON.stringify(call)).sort();
}

function started(bridge = new FakeBridge(), stored: string | null = null, systemLight = false) {
  const theme = fakeThemeEnv(stored, systemLight);
  const state = new AppState(bridge, theme.env);
  stops.push(state.start());
  return { state, bridge, ...theme };
}

describe("start", () => {
  it("fetches settings, inboxes, totals and the list, and follows new mail", async () => {
    const bridge = new FakeBridge()
      .answer("list_inboxes", [inbox("i1", { email_count: 2 })])
      .answer("get_stats", { total: 2, unread: 1 })
      .answer("list_emails", [summary("m1"), summary("m2")]);
    const { state } = started(bridge);
    await settle();
    // Each once; the order among them is the page's own business.
    expect(sortedCalls(bridge.calls)).toEqual(sortedCalls([
      { command: "get_setting", args: { key: "theme" } },
      { command: "get_setting", args: { key: "notifications_enabled" } },
      { command: "get_smtp_status", args: {} },
      { command: "list_inboxes", args: {} },
      { command: "get_stats", args: {} },
      { command: "list_emails", args: { inboxId: null, limit: 200, offset: 0 } },
    ]));
    expect(bridge.listenerCount("new-email")).toBe(1);
    expect(state.inboxes.value.map((i) => i.id)).toEqual(["i1"]);
    expect(state.stats.value).toEqual({ total: 2, unread: 1 });
    expect(state.emails.value.map((e) => e.id)).toEqual(["m1", "m2"]);
  });

  it("ends the subscription when stopped", async () => {
    const bridge = new FakeBridge();
    const theme = fakeThemeEnv();
    const stop = new AppState(bridge, theme.env).start();
    await settle();
    stop();
    expect(bridge.listenerCount("new-email")).toBe(0);
    expect(bridge.reconnectHandlers.size).toBe(0);
  });
});

describe("a lost event stream", () => {
  it("fetches the current search, inboxes and totals again once it is back", async () => {
    const { state, bridge } = started();
    await settle();
    state.setSelectedInboxId("i3");
    state.setSearchQuery("reset");
    await settle();
    bridge.answer("search_emails", [summary("m7")]);
    bridge.answer("get_stats", { total: 7, unread: 7 });
    const before = bridge.calls.length;
    bridge.reconnect();
    await settle();
    expect(sortedCalls(bridge.calls.slice(before))).toEqual(sortedCalls([
      { command: "search_emails", args: { query: "reset", inboxId: "i3" } },
      { command: "list_inboxes", args: {} },
      { command: "get_stats", args: {} },
      // a restarted program may listen elsewhere
      { command: "get_smtp_status", args: {} },
    ]));
    expect(state.emails.value.map((e) => e.id)).toEqual(["m7"]);
    expect(state.stats.value).toEqual({ total: 7, unread: 7 });
  });
});

describe("refreshEmails", () => {
  const cases = [
    { name: "an emptied search box lists", query: "", inboxId: "i1", want: { command: "list_emails", args: { inboxId: "i1", limit: 200, offset: 0 } } },
    { name: "spaces only list", query: "   ", inboxId: "i1", want: { command: "list_emails", args: { inboxId: "i1", limit: 200, offset: 0 } } },
    { name: "a search text is sent exactly as typed", query: " invoice ", inboxId: null, want: { command: "search_emails", args: { query: " invoice ", inboxId: null } } },
    { name: "a search stays in the chosen inbox", query: "x", inboxId: "i2", want: { command: "search_emails", args: { query: "x", inboxId: "i2" } } },
  ];
  it.each(cases)("$name", async ({ query, inboxId, want }) => {
    const { state, bridge } = started();
    await settle();
    const before = bridge.calls.length;
    state.setSearchQuery("previous");
    state.setSelectedInboxId(inboxId);
    state.setSearchQuery(query);
    await settle();
    expect(bridge.calls.slice(before).at(-1)).toEqual(want);
  });

  it("runs again on every change of inbox or search text, and new mail then refreshes the current view once", async () => {
    const { state, bridge } = started();
    await settle();
    const before = bridge.calls.length;
    state.setSelectedInboxId("i1");
    await settle();
    state.setSearchQuery("a");
    await settle();
    state.setSearchQuery("ab");
    await settle();
    state.setSearchQuery("ab"); // unchanged: nothing happens
    await settle();
    expect(bridge.names(before)).toEqual(["list_emails", "search_emails", "search_emails"]);
    // The listeners of the earlier views are gone: one message, one search of the view shown.
    expect(bridge.listenerCount("new-email")).toBe(1);
    const afterChanges = bridge.calls.length;
    bridge.emit("new-email", { email_id: "m9", inbox_id: "i1" });
    await settle();
    expect(bridge.calls.slice(afterChanges).filter((c) => c.command === "search_emails" || c.command === "list_emails")).toEqual([
      { command: "search_emails", args: { query: "ab", inboxId: "i1" } },
    ]);
  });

  it("drops a list that arrives after a newer one", async () => {
    const bridge = new FakeBridge();
    const slow = deferred<ReturnType<typeof summary>[]>();
    bridge.answer("search_emails", ({ query }) =>
      query === "a" ? slow.promise : [summary("ab-match")],
    );
    const { state } = started(bridge);
    await settle();
    state.setSearchQuery("a");
    state.setSearchQuery("ab");
    await settle();
    slow.resolve([summary("a-match")]);
    await settle();
    expect(state.emails.value.map((e) => e.id)).toEqual(["ab-match"]);
  });

  it("keeps the rows and the selection when the list fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = new FakeBridge().answer("list_emails", [summary("m1")]);
    const { state } = started(bridge);
    await settle();
    state.selectedEmailId.value = "m1";
    bridge.fail("search_emails", "disk I/O error");
    state.setSearchQuery("x");
    await settle();
    expect(state.emails.value.map((e) => e.id)).toEqual(["m1"]);
    expect(state.selectedEmailId.value).toBe("m1");
    expect(error).toHaveBeenCalledWith("Failed to list emails:", "disk I/O error");
  });
});

describe("new-email", () => {
  it("starts list, inboxes and totals at once, without waiting for one another", async () => {
    const bridge = new FakeBridge();
    const { state } = started(bridge);
    await settle();
    const hold = deferred<never[]>();
    bridge.answer("list_emails", () => hold.promise);
    bridge.answer("list_inboxes", () => hold.promise);
    const before = bridge.calls.length;
    bridge.emit("new-email", { email_id: "m9", inbox_id: "i1" });
    expect(bridge.names(before)).toEqual(["list_emails", "list_inboxes", "get_stats"]);
    hold.resolve([]);
    await settle();
    expect(state.emails.value).toEqual([]);
  });

  it("re-runs the current search in the current inbox", async () => {
    const { state, bridge } = started();
    await settle();
    state.setSelectedInboxId("i3");
    state.setSearchQuery("reset");
    await settle();
    const before = bridge.calls.length;
    bridge.emit("new-email", { email_id: "m9", inbox_id: "i3" });
    await settle();
    expect(bridge.calls[before]).toEqual({
      command: "search_emails",
      args: { query: "reset", inboxId: "i3" },
    });
  });
});

describe("coalesced refreshes", () => {
  const countOf = (bridge: FakeBridge, command: CommandName, from: number) =>
    bridge.names(from).filter((name) => name === command).length;

  const kinds: {
    name: string;
    command: CommandName;
    query?: string;
    args: object;
    older: unknown;
    newest: unknown;
    shown: (s: AppState) => unknown;
  }[] = [
    { name: "inboxes", command: "list_inboxes", args: {}, older: [inbox("i1")], newest: [inbox("i1"), inbox("i2")], shown: (s) => s.inboxes.value },
    { name: "totals", command: "get_stats", args: {}, older: { total: 1, unread: 1 }, newest: { total: 50, unread: 49 }, shown: (s) => s.stats.value },
    { name: "list", command: "list_emails", args: { inboxId: null, limit: 200, offset: 0 }, older: [summary("m1")], newest: [summary("m50"), summary("m1")], shown: (s) => s.emails.value },
    { name: "search", command: "search_emails", query: "m", args: { query: "m", inboxId: null }, older: [summary("m1")], newest: [summary("m50")], shown: (s) => s.emails.value },
  ];

  it.each(kinds)(
    "50 new messages cost at most one $name call in flight and one waiting, the newest answer last",
    async ({ command, query, args, older, newest, shown }) => {
      const { state, bridge } = started();
      if (query) state.setSearchQuery(query);
      await settle();
      bridge.hold(command);
      const before = bridge.calls.length;
      for (let i = 1; i <= 50; i++) {
        bridge.emit("new-email", { email_id: `m${i}`, inbox_id: "i1" });
        await settle();
      }
      expect(countOf(bridge, command, before)).toBe(1);
      expect(bridge.release(command, older as never)).toEqual(args);
      await settle();
      // The waiting call starts only now, after the last message, and is the only one left.
      expect(countOf(bridge, command, before)).toBe(2);
      expect(bridge.release(command, newest as never)).toEqual(args);
      await settle();
      expect(shown(state)).toEqual(newest);
      expect(countOf(bridge, command, before)).toBe(2);
      expect(bridge.peakInFlight(command)).toBe(1);
      expect(bridge.inFlight(command)).toBe(0);
    },
  );

  it("mail that keeps coming faster than the answers still shows each answer in turn", async () => {
    const { state, bridge } = started();
    await settle();
    bridge.hold("list_inboxes");
    bridge.emit("new-email", { email_id: "m0", inbox_id: "i1" });
    for (let i = 1; i <= 5; i++) {
      bridge.emit("new-email", { email_id: `m${i}`, inbox_id: "i1" });
      bridge.release("list_inboxes", [inbox(`after-${i}`)]);
      await settle();
      expect(state.inboxes.value.map((i) => i.id)).toEqual([`after-${i}`]);
      expect(bridge.waiting("list_inboxes")).toBe(1);
    }
    expect(bridge.peakInFlight("list_inboxes")).toBe(1);
  });

  const typed = "quarterly invoice q3";
  const typing: { name: string; then: (s: AppState) => void; want: { command: CommandName; args: object } }[] = [
    { name: "the whole text typed", then: () => {}, want: { command: "search_emails", args: { query: typed, inboxId: null } } },
    { name: "a box emptied afterwards lists", then: (s) => s.setSearchQuery(""), want: { command: "list_emails", args: { inboxId: null, limit: 200, offset: 0 } } },
    { name: "the inbox chosen afterwards", then: (s) => s.setSelectedInboxId("i2"), want: { command: "search_emails", args: { query: typed, inboxId: "i2" } } },
  ];
  it.each(typing)(
    "typing while a search is out sends one more call, with $name",
    async ({ then, want }) => {
      const bridge = new FakeBridge().answer("list_emails", [summary("shown")]);
      const { state } = started(bridge);
      await settle();
      bridge.hold("search_emails").hold("list_emails");
      const before = bridge.calls.length;
      const listCalls = () => bridge.calls.slice(before).filter((c) => c.command !== "list_inboxes" && c.command !== "get_stats");
      for (let i = 1; i <= typed.length; i++) {
        state.setSearchQuery(typed.slice(0, i));
        await settle();
        expect(bridge.inFlight("search_emails") + bridge.inFlight("list_emails")).toBe(1);
      }
      then(state);
      await settle();
      expect(listCalls()).toEqual([{ command: "search_emails", args: { query: "q", inboxId: null } }]);
      bridge.release("search_emails", [summary("q-match")]);
      await settle();
      expect(state.emails.value.map((e) => e.id)).toEqual(["shown"]);
      expect(listCalls()).toHaveLength(2);
      expect(listCalls()[1]).toEqual(want);
      bridge.release(want.command, [summary("fresh")]);
      await settle();
      expect(state.emails.value.map((e) => e.id)).toEqual(["fresh"]);
      expect(listCalls()).toHaveLength(2);
    },
  );

  it.each([
    { name: "answers with the rows from before", settleOlder: (b: FakeBridge) => b.release("list_emails", [summary("m1"), summary("m2"), summary("m3")]) },
    { name: "fails", settleOlder: (b: FakeBridge) => b.reject("list_emails", "database is locked") },
  ])(
    "a deletion while an older list call $name still ends with a list fetched after it",
    async ({ settleOlder }) => {
      vi.spyOn(console, "error").mockImplementation(() => {});
      const bridge = new FakeBridge().answer("list_emails", [summary("m1"), summary("m2")]);
      const { state } = started(bridge);
      await settle();
      bridge.hold("list_emails");
      bridge.emit("new-email", { email_id: "m3", inbox_id: "i1" });
      let finished = false;
      const done = state.deleteEmail("m1").then(() => (finished = true));
      await settle();
      const deletedAt = bridge.names().lastIndexOf("delete_email");
      expect(deletedAt).toBeGreaterThanOrEqual(0);
      settleOlder(bridge);
      await settle();
      // The deleted row went at once and an older answer does not bring it back.
      expect(state.emails.value.map((e) => e.id)).toEqual(["m2"]);
      expect(finished).toBe(false);
      expect(bridge.names().lastIndexOf("list_emails")).toBeGreaterThan(deletedAt);
      bridge.release("list_emails", [summary("m2"), summary("m3")]);
      await done;
      expect(state.emails.value.map((e) => e.id)).toEqual(["m2", "m3"]);
      expect(bridge.names().slice(-2)).toEqual(["list_inboxes", "get_stats"]);
    },
  );

  const refreshes: { name: string; command: CommandName; run: (s: AppState) => Promise<void>; older: unknown; fresh: unknown; shown: (s: AppState) => unknown }[] = [
    { name: "refreshEmails", command: "list_emails", run: (s) => s.refreshEmails(), older: [summary("old")], fresh: [summary("fresh")], shown: (s) => s.emails.value },
    { name: "refreshInboxes", command: "list_inboxes", run: (s) => s.refreshInboxes(), older: [inbox("old")], fresh: [inbox("fresh")], shown: (s) => s.inboxes.value },
    { name: "refreshStats", command: "get_stats", run: (s) => s.refreshStats(), older: { total: 1, unread: 0 }, fresh: { total: 2, unread: 2 }, shown: (s) => s.stats.value },
  ];
  it.each(refreshes)(
    "$name asked while a call is out resolves only with a later answer on screen",
    async ({ command, run, older, fresh, shown }) => {
      const { state, bridge } = started();
      await settle();
      bridge.hold(command);
      const before = bridge.calls.length;
      const resolved: string[] = [];
      void run(state).then(() => resolved.push("first"));
      void run(state).then(() => resolved.push("second"));
      void run(state).then(() => resolved.push("third"));
      await settle();
      expect(countOf(bridge, command, before)).toBe(1);
      bridge.release(command, older as never);
      await settle();
      // The first call's answer was overtaken by the later requests: nobody is done yet.
      expect(resolved).toEqual([]);
      expect(shown(state)).not.toEqual(older);
      expect(countOf(bridge, command, before)).toBe(2);
      bridge.release(command, fresh as never);
      await settle();
      expect(resolved).toEqual(["first", "second", "third"]);
      expect(shown(state)).toEqual(fresh);
      expect(countOf(bridge, command, before)).toBe(2);
    },
  );

  it("an awaited list refresh whose call is overtaken by a new search waits for that search", async () => {
    const { state, bridge } = started();
    await settle();
    bridge.hold("list_emails").hold("search_emails");
    let finished = false;
    const done = state.refreshEmails().then(() => (finished = true));
    state.setSearchQuery("x");
    await settle();
    bridge.release("list_emails", [summary("unfiltered")]);
    await settle();
    expect(finished).toBe(false);
    expect(state.emails.value).not.toEqual([summary("unfiltered")]);
    bridge.release("search_emails", [summary("x-match")]);
    await done;
    expect(state.emails.value.map((e) => e.id)).toEqual(["x-match"]);
  });
});

describe("selectEmail", () => {
  it("fetches the message, then its attachments, its links and how it came, loading meanwhile", async () => {
    const bridge = new FakeBridge();
    const { state } = started(bridge);
    await settle();
    const message = deferred<ReturnType<typeof email>>();
    bridge
      .answer("get_email", () => message.promise)
      .answer("list_attachments", [{ id: "a1", filename: "a.txt", content_type: "text/plain", size_bytes: 3 }])
      .answer("get_link_checks", [{ id: "l1", url: "https://example.com", status: "ok", status_code: 200, method: "HEAD", error_msg: null }])
      .answer("get_smtp_session", { client: "127.0.0.1", helo: "app", port: 1587, tls: "TLSv1.3 X", auth_mechanism: null, auth_user: null });
    const before = bridge.calls.length;
    const done = state.selectEmail("m1");
    expect(state.selectedEmailId.value).toBe("m1");
    expect(state.loading.value).toBe(true);
    message.resolve(email("m1"));
    await done;
    expect(bridge.calls.slice(before)).toEqual([
      { command: "get_email", args: { id: "m1" } },
      { command: "list_attachments", args: { emailId: "m1" } },
      { command: "get_link_checks", args: { emailId: "m1" } },
      { command: "get_smtp_session", args: { id: "m1" } },
    ]);
    expect(state.smtpSession.value?.port).toBe(1587);
    expect(state.selectedEmail.value?.id).toBe("m1");
    expect(state.attachments.value.map((a) => a.id)).toEqual(["a1"]);
    expect(state.linkChecks.value.map((l) => l.id)).toEqual(["l1"]);
    expect(state.loading.value).toBe(false);
  });

  it("asks for nothing more when the message is gone", async () => {
    const bridge = new FakeBridge().answer("get_email", null);
    const { state } = started(bridge);
    await settle();
    const before = bridge.calls.length;
    await state.selectEmail("gone");
    expect(bridge.names(before)).toEqual(["get_email"]);
    expect(state.selectedEmail.value).toBeNull();
    expect(state.loading.value).toBe(false);
  });

  it("keeps what it had and stops loading when a call fails part-way", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = new FakeBridge()
      .answer("get_email", email("m1"))
      .fail("list_attachments", "database is locked");
    const { state } = started(bridge);
    await settle();
    await state.selectEmail("m1");
    expect(state.selectedEmail.value?.id).toBe("m1");
    expect(state.loading.value).toBe(false);
    expect(error).toHaveBeenCalledWith("Failed to get email:", "database is locked");
  });

  it("shows the last chosen message when an earlier one answers late", async () => {
    const bridge = new FakeBridge();
    const first = deferred<ReturnType<typeof email>>();
    bridge.answer("get_email", ({ id }) => (id === "m1" ? first.promise : email(id)));
    const { state } = started(bridge);
    await settle();
    void state.selectEmail("m1");
    await state.selectEmail("m2");
    first.resolve(email("m1"));
    await settle();
    expect(state.selectedEmailId.value).toBe("m2");
    expect(state.selectedEmail.value?.id).toBe("m2");
    expect(state.loading.value).toBe(false);
    expect(bridge.calls.filter((c) => c.command === "list_attachments").map((c) => c.args)).toEqual([
      { emailId: "m2" },
    ]);
  });
});

describe("deleting", () => {
  it("deletes a message, clears it when chosen, then refreshes list, inboxes and totals in turn", async () => {
    const bridge = new FakeBridge().answer("get_email", email("m1"));
    const { state } = started(bridge);
    await settle();
    await state.selectEmail("m1");
    const list = deferred<never[]>();
    bridge.answer("list_emails", () => list.promise);
    const before = bridge.calls.length;
    const done = state.deleteEmail("m1");
    await settle();
    expect(bridge.calls.slice(before)).toEqual([
      { command: "delete_email", args: { id: "m1" } },
      { command: "list_emails", args: { inboxId: null, limit: 200, offset: 0 } },
    ]);
    expect(state.selectedEmailId.value).toBeNull();
    expect(state.selectedEmail.value).toBeNull();
    list.resolve([]);
    await done;
    expect(bridge.names(before)).toEqual(["delete_email", "list_emails", "list_inboxes", "get_stats"]);
  });

  it("keeps the chosen message when another one is deleted", async () => {
    const bridge = new FakeBridge().answer("get_email", email("m1"));
    const { state } = started(bridge);
    await settle();
    await state.selectEmail("m1");
    await state.deleteEmail("m2");
    expect(state.selectedEmail.value?.id).toBe("m1");
  });

  it("does not bring back a message deleted while it was still loading", async () => {
    const bridge = new FakeBridge();
    const message = deferred<ReturnType<typeof email>>();
    bridge.answer("get_email", () => message.promise);
    const { state } = started(bridge);
    await settle();
    void state.selectEmail("m1");
    await state.deleteEmail("m1");
    message.resolve(email("m1"));
    await settle();
    expect(state.selectedEmail.value).toBeNull();
    expect(state.loading.value).toBe(false);
  });

  it("clears all messages of the chosen inbox and forgets the selection", async () => {
    const bridge = new FakeBridge().answer("get_email", email("m1")).answer("delete_all_emails", 3);
    const { state } = started(bridge);
    await settle();
    state.setSelectedInboxId("i2");
    await state.selectEmail("m1");
    const before = bridge.calls.length;
    await state.deleteAllEmails();
    expect(bridge.calls.slice(before)).toEqual([
      { command: "delete_all_emails", args: { inboxId: "i2" } },
      { command: "list_emails", args: { inboxId: "i2", limit: 200, offset: 0 } },
      { command: "list_inboxes", args: {} },
      { command: "get_stats", args: {} },
    ]);
    expect(state.selectedEmailId.value).toBeNull();
  });

  it("shows the message again, still chosen, when the deletion fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = new FakeBridge()
      .answer("list_emails", [summary("m1"), summary("m2")])
      .answer("get_email", ({ id }) => email(id))
      .fail("delete_email", "boom");
    const { state } = started(bridge);
    await settle();
    await state.selectEmail("m1");
    await state.deleteEmail("m1");
    await settle();
    expect(state.emails.value.map((e) => e.id)).toEqual(["m1", "m2"]);
    expect(state.selectedEmailId.value).toBe("m1");
    expect(state.selectedEmail.value?.id).toBe("m1");
    expect(error).toHaveBeenCalledWith("Failed to delete email:", "boom");
  });
});

describe("inboxes", () => {
  it("creates an inbox and refreshes only the inboxes", async () => {
    const { state, bridge } = started();
    await settle();
    const before = bridge.calls.length;
    await state.createInbox("Staging", "*@staging.test");
    expect(bridge.calls.slice(before)).toEqual([
      { command: "create_inbox", args: { name: "Staging", address: "*@staging.test" } },
      { command: "list_inboxes", args: {} },
    ]);
  });

  it.each([
    {
      name: "the chosen inbox switches to all inboxes after the deletion",
      chosen: "i2",
      selectedAfter: null,
      calls: ["delete_inbox", "list_emails", "list_inboxes"],
    },
    { name: "another inbox leaves the list alone", chosen: "i1", selectedAfter: "i1", calls: ["delete_inbox", "list_inboxes"] },
  ])("deleting $name", async ({ chosen, selectedAfter, calls }) => {
    const { state, bridge } = started();
    await settle();
    state.setSelectedInboxId(chosen);
    await settle();
    const before = bridge.calls.length;
    await state.deleteInbox("i2");
    await settle();
    expect(state.selectedInboxId.value).toBe(selectedAfter);
    expect(bridge.calls[before]).toEqual({ command: "delete_inbox", args: { id: "i2" } });
    expect(bridge.names(before)).toEqual(calls);
    if (selectedAfter === null) {
      expect(bridge.calls.slice(before).find((c) => c.command === "list_emails")?.args).toEqual({ inboxId: null, limit: 200, offset: 0 });
    }
  });
});

describe("runLinkCheck", () => {
  const rows = [{ id: "l1", url: "https://example.com", status: "ok", status_code: 200, method: "HEAD", error_msg: null }];

  it("waits for the check, then reads the rows again", async () => {
    const bridge = new FakeBridge().answer("get_email", email("m1")).answer("get_link_checks", []);
    const { state } = started(bridge);
    await settle();
    await state.selectEmail("m1");
    bridge.answer("get_link_checks", rows);
    const before = bridge.calls.length;
    await state.runLinkCheck("m1");
    expect(bridge.calls.slice(before)).toEqual([
      { command: "run_link_check", args: { emailId: "m1" } },
      { command: "get_link_checks", args: { emailId: "m1" } },
    ]);
    expect(state.linkChecks.value).toEqual(rows);
  });

  it("does not show the rows of a message the user has left", async () => {
    const bridge = new FakeBridge().answer("get_email", ({ id }) => email(id)).answer("get_link_checks", []);
    const { state } = started(bridge);
    await settle();
    await state.selectEmail("m1");
    const check = deferred<null>();
    bridge.answer("run_link_check", () => check.promise);
    const running = state.runLinkCheck("m1");
    await state.selectEmail("m2");
    bridge.answer("get_link_checks", rows);
    check.resolve(null);
    await running;
    expect(state.linkChecks.value).toEqual([]);
  });
});

describe("failures", () => {
  const cases: { name: string; command: CommandName; run: (s: AppState) => Promise<unknown>; message: string; result?: unknown }[] = [
    { name: "refreshInboxes", command: "list_inboxes", run: (s) => s.refreshInboxes(), message: "Failed to list inboxes:" },
    { name: "refreshStats", command: "get_stats", run: (s) => s.refreshStats(), message: "Failed to get stats:" },
    { name: "deleteAllEmails", command: "delete_all_emails", run: (s) => s.deleteAllEmails(), message: "Failed to delete emails:" },
    { name: "createInbox", command: "create_inbox", run: (s) => s.createInbox("a", ""), message: "Failed to create inbox:" },
    { name: "deleteInbox", command: "delete_inbox", run: (s) => s.deleteInbox("i1"), message: "Failed to delete inbox:" },
    { name: "runLinkCheck", command: "run_link_check", run: (s) => s.runLinkCheck("m1"), message: "Failed to run link check:" },
    { name: "previewDocument", command: "preview_document", run: (s) => s.previewDocument("<p>x</p>"), message: "Failed to prepare the preview:", result: "" },
    { name: "exportEmail", command: "export_email_raw", run: (s) => s.exportEmail("m1"), message: "Failed to export email:", result: new Uint8Array() },
  ];
  it.each(cases)("$name logs its message with the error", async ({ command, run, message, result }) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { state, bridge } = started();
    await settle();
    bridge.fail(command, "SQL logic error");
    const value = await run(state);
    expect(error).toHaveBeenCalledWith(message, "SQL logic error");
    if (result !== undefined) expect(value).toEqual(result);
  });

  it("a failed refresh leaves the previous state", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = new FakeBridge().answer("list_inboxes", [inbox("i1")]).answer("get_stats", { total: 4, unread: 1 });
    const { state } = started(bridge);
    await settle();
    bridge.fail("list_inboxes", "x").fail("get_stats", "x");
    await state.refreshInboxes();
    await state.refreshStats();
    expect(state.inboxes.value.map((i) => i.id)).toEqual(["i1"]);
    expect(state.stats.value).toEqual({ total: 4, unread: 1 });
  });
});

describe("theme", () => {
  it("starts from local storage and lets the settings store win", async () => {
    const bridge = new FakeBridge();
    const answer = deferred<string | null>();
    bridge.answer("get_setting", () => answer.promise);
    const { state, root, storage } = started(bridge, "light");
    expect(state.themeMode.value).toBe("light");
    expect(root.getAttribute("data-theme")).toBe("light");
    answer.resolve("dark");
    await settle();
    expect(state.themeMode.value).toBe("dark");
    expect(storage.get("quillmere-theme")).toBe("dark");
    expect(root.hasAttribute("data-theme")).toBe(false);
  });

  it.each([
    { name: "null", answer: null },
    { name: "empty text", answer: "" },
  ])("ignores a settings answer of $name", async ({ answer }) => {
    const bridge = new FakeBridge().answer("get_setting", answer);
    const { state, storage } = started(bridge, "light");
    await settle();
    expect(state.themeMode.value).toBe("light");
    expect(storage.get("quillmere-theme")).toBe("light");
  });

  it("ignores a failed settings read silently", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = new FakeBridge().fail("get_setting", "no such table");
    const { state } = started(bridge, "system");
    await settle();
    expect(state.themeMode.value).toBe("system");
    expect(error).not.toHaveBeenCalled();
  });

  it("a choice made before the stored setting arrives is not overturned by it", async () => {
    const bridge = new FakeBridge();
    const answer = deferred<string | null>();
    bridge.answer("get_setting", () => answer.promise);
    const { state, root, storage } = started(bridge, "dark");
    state.setTheme("light");
    answer.resolve("dark");
    await settle();
    expect(state.themeMode.value).toBe("light");
    expect(storage.get("quillmere-theme")).toBe("light");
    expect(root.getAttribute("data-theme")).toBe("light");
  });

  it("setTheme records the choice everywhere and applies it", async () => {
    const { state, bridge, root, storage } = started();
    await settle();
    state.setTheme("light");
    expect(state.themeMode.value).toBe("light");
    expect(storage.get("quillmere-theme")).toBe("light");
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(bridge.calls.at(-1)).toEqual({
      command: "update_setting",
      args: { key: "theme", value: "light" },
    });
  });

  it("setTheme survives a failed settings write", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { state, bridge, root } = started();
    await settle();
    bridge.fail("update_setting", "readonly database");
    state.setTheme("light");
    await settle();
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(error).not.toHaveBeenCalled();
  });

  it("follows the system scheme only while the mode is system", async () => {
    const { state, root, query } = started(new FakeBridge(), "dark", false);
    await settle();
    state.setTheme("system");
    expect(root.hasAttribute("data-theme")).toBe(false);
    query.change(true);
    expect(root.getAttribute("data-theme")).toBe("light");
    query.change(false);
    expect(root.hasAttribute("data-theme")).toBe(false);
    state.setTheme("dark");
    expect(query.listenerCount).toBe(0);
    query.change(true);
    expect(root.hasAttribute("data-theme")).toBe(false);
  });
});

describe("a day's triage", () => {
  function triage(ids: string[]) {
    const bridge = new FakeBridge()
      .answer("list_emails", () => ids.filter((id) => !deleted.has(id)).map((id) => summary(id)))
      .answer("get_email", ({ id }) => email(id))
      .answer("delete_email", ({ id }) => void deleted.add(id));
    const deleted = new Set<string>();
    return { ...started(bridge), deleted };
  }

  it.each([
    { name: "the next message", ids: ["a", "b", "c"], chosen: "b", then: "c" },
    { name: "the previous one at the end", ids: ["a", "b", "c"], chosen: "c", then: "b" },
    { name: "nothing when it was the only one", ids: ["a"], chosen: "a", then: null },
  ])("deleting the chosen message chooses $name", async ({ ids, chosen, then }) => {
    const { state } = triage(ids);
    await settle();
    await state.selectEmail(chosen);
    await state.deleteEmail(chosen);
    await settle();
    expect(state.selectedEmailId.value).toBe(then);
    expect(state.selectedEmail.value?.id ?? null).toBe(then);
  });

  it("Delete pressed twice before the program answers deletes two consecutive messages", async () => {
    const { state, bridge } = triage(["a", "b", "c", "d"]);
    await settle();
    await state.selectEmail("a");
    bridge.hold("delete_email");
    void state.deleteEmail(state.selectedEmailId.value!);
    void state.deleteEmail(state.selectedEmailId.value!);
    expect(state.emails.value.map((e) => e.id)).toEqual(["c", "d"]);
    bridge.release("delete_email", null);
    bridge.release("delete_email", null);
    await settle();
    expect(bridge.calls.filter((c) => c.command === "delete_email").map((c) => c.args)).toEqual([
      { id: "a" },
      { id: "b" },
    ]);
    expect(state.selectedEmailId.value).toBe("c");
  });

  it("an opened message is read at once and its counts drop, then are confirmed", async () => {
    const bridge = new FakeBridge()
      .answer("list_emails", [summary("m1", { read: false, inbox_id: "i1" }), summary("m2", { read: false })])
      .answer("list_inboxes", [inbox("i1", { email_count: 2, unread_count: 2 }), inbox("i2", { unread_count: 1 })])
      .answer("get_stats", { total: 3, unread: 3 });
    const { state } = started(bridge);
    await settle();
    const fetched = deferred<ReturnType<typeof email>>();
    bridge.answer("get_email", () => fetched.promise);
    void state.selectEmail("m1");
    expect(state.emails.value.map((e) => e.read)).toEqual([true, false]);
    expect(state.stats.value).toEqual({ total: 3, unread: 2 });
    expect(state.inboxes.value.map((i) => i.unread_count)).toEqual([1, 1]);
    // The store had it unread when get_email read it: the counts are fetched to confirm.
    const before = bridge.calls.length;
    fetched.resolve(email("m1", { read: false }));
    await settle();
    expect(bridge.names(before)).toEqual(
      expect.arrayContaining(["list_inboxes", "get_stats", "list_attachments"]),
    );
    // A list answer from before the store marked it keeps showing it read.
    bridge.answer("list_emails", [summary("m1", { read: false }), summary("m2", { read: false })]);
    await state.refreshEmails();
    expect(state.emails.value.map((e) => e.read)).toEqual([true, false]);
  });

  it("choosing the message on screen again fetches nothing", async () => {
    const bridge = new FakeBridge().answer("get_email", email("m1"));
    const { state } = started(bridge);
    await settle();
    await state.selectEmail("m1");
    const before = bridge.calls.length;
    await state.selectEmail("m1");
    expect(bridge.names(before)).toEqual([]);
  });

  it("loads a page more each time, and starts from one page in another inbox", async () => {
    const { state, bridge } = started();
    await settle();
    await state.loadMore();
    await state.loadMore();
    const limits = () =>
      bridge.calls.filter((c) => c.command === "list_emails").map((c) => (c.args as { limit: number }).limit);
    expect(limits()).toEqual([200, 400, 600]);
    state.setSelectedInboxId("i2");
    await settle();
    expect(limits().at(-1)).toBe(200);
  });

  it("knows the whole size of what it lists", async () => {
    const bridge = new FakeBridge()
      .answer("list_inboxes", [inbox("i1", { email_count: 250 }), inbox("i2", { email_count: 5 })])
      .answer("get_stats", { total: 255, unread: 0 });
    const { state } = started(bridge);
    await settle();
    expect(state.listTotal()).toBe(255);
    state.setSelectedInboxId("i1");
    expect(state.listTotal()).toBe(250);
    state.setSearchQuery("x");
    expect(state.listTotal()).toBeNull();
  });

  it("follows where SMTP listens", async () => {
    const bridge = new FakeBridge().answer("get_smtp_status", {
      state: "starting",
      host: "127.0.0.1",
      port: 1025,
      reason: null,
    });
    const { state } = started(bridge);
    await settle();
    expect(state.smtpStatus.value?.state).toBe("starting");
    const failed = { state: "not_listening", host: "127.0.0.1", port: 1025, reason: "port 1025 is in use" };
    bridge.emit("smtp-status", failed);
    expect(state.smtpStatus.value).toEqual(failed);
  });

  it("writes the notifications switch, and takes it back when the write fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = new FakeBridge().answer("get_setting", ({ key }) =>
      key === "notifications_enabled" ? "true" : null,
    );
    const { state } = started(bridge);
    await settle();
    expect(state.notificationsEnabled.value).toBe(true);
    await state.setNotificationsEnabled(false);
    expect(bridge.calls.at(-1)).toEqual({
      command: "update_setting",
      args: { key: "notifications_enabled", value: "false" },
    });
    bridge.fail("update_setting", "read-only");
    await state.setNotificationsEnabled(true);
    expect(state.notificationsEnabled.value).toBe(false);
    expect(error).toHaveBeenCalledWith("Failed to save notifications setting:", "read-only");
  });
});

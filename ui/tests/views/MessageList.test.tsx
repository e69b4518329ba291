import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import type { EmailSummary } from "../../src/types";
import { clearQuestion, countLine, MessageList } from "../../src/views/MessageList";
import { summary } from "../fakes";

function renderList(
  emails: EmailSummary[],
  selectedEmailId: string | null = null,
  searchQuery = "",
  more: { total?: number | null; scopeName?: string | null } = {},
) {
  const props = {
    emails,
    selectedEmailId,
    onSelectEmail: vi.fn(),
    searchQuery,
    onSearchChange: vi.fn(),
    onDeleteAll: vi.fn(),
    total: more.total === undefined ? (searchQuery.trim() ? null : emails.length) : more.total,
    scopeName: more.scopeName ?? null,
    onLoadMore: vi.fn(() => Promise.resolve()),
    sendTo: "localhost:11025",
  };
  const view = render(<MessageList {...props} />);
  return { props, ...view };
}

describe("MessageList", () => {
  it.each([
    { count: 1, want: "1 email" },
    { count: 2, want: "2 emails" },
  ])("counts $count messages as $want", ({ count, want }) => {
    renderList(Array.from({ length: count }, (_, i) => summary(`m${i}`)));
    expect(screen.getByText(want)).toBeTruthy();
  });

  it("shows the empty state with the listening address and no count line without messages", () => {
    renderList([]);
    expect(screen.getByText("No emails yet")).toBeTruthy();
    expect(screen.getByTestId("send-to").textContent).toBe("Send to localhost:11025");
    expect(screen.queryByText("Clear all")).toBeNull();
    expect(document.querySelector(".list-count")).toBeNull();
  });

  it("says a search found nothing instead of inviting mail", () => {
    renderList([], null, "nothing matches");
    expect(screen.queryByText("No emails yet")).toBeNull();
    expect(screen.getByText("No matches")).toBeTruthy();
    expect(document.querySelector(".list-empty")!.textContent).toContain("“nothing matches”");
  });

  it("Escape in the search box clears it and leaves it", () => {
    const { props } = renderList([summary("m1")], null, "inv");
    const box = document.getElementById("search-input") as HTMLInputElement;
    box.focus();
    fireEvent.keyDown(box, { key: "Escape" });
    expect(props.onSearchChange).toHaveBeenCalledWith("");
    expect(document.activeElement).not.toBe(box);
  });

  it.each([
    { listed: 200, total: 1234, searching: false, want: "200 of 1,234 emails" },
    { listed: 3, total: 3, searching: false, want: "3 emails" },
    { listed: 1, total: null, searching: true, want: "1 match" },
    { listed: 100, total: null, searching: true, want: "100+ matches (newest shown)" },
  ])("counts $listed listed of $total as $want", ({ listed, total, searching, want }) => {
    expect(countLine(listed, total, searching)).toBe(want);
  });

  it("offers the older messages past the first page", async () => {
    const { props } = renderList([summary("m1"), summary("m2")], null, "", { total: 402 });
    expect(screen.getByTestId("list-count").textContent).toBe("2 of 402 emails");
    fireEvent.click(screen.getByText("Load more (400 older)"));
    expect(props.onLoadMore).toHaveBeenCalledOnce();
  });

  it("offers no more once everything is listed", () => {
    renderList([summary("m1")], null, "", { total: 1 });
    expect(screen.queryByText(/Load more/)).toBeNull();
  });

  it.each([
    { total: 340, scope: null, searching: true, want: "Delete all 340 emails in every inbox, not only the matches?" },
    { total: 1, scope: "Work", searching: false, want: "Delete the 1 email in “Work”?" },
    { total: 1200, scope: "Work", searching: false, want: "Delete all 1,200 emails in “Work”?" },
    { total: null, scope: null, searching: false, want: "Delete every email in every inbox?" },
  ])("the clear-all question names what goes: $want", ({ total, scope, searching, want }) => {
    expect(clearQuestion(total, scope, searching)).toBe(want);
  });

  it("sends every change of the search box as the whole text", () => {
    const { props } = renderList([]);
    const box = document.getElementById("search-input") as HTMLInputElement;
    expect(box.placeholder).toBe("Search emails...");
    fireEvent.input(box, { target: { value: "inv" } });
    expect(props.onSearchChange).toHaveBeenLastCalledWith("inv");
  });

  it("asks before clearing all; No keeps, Yes deletes", () => {
    const { props } = renderList([summary("m1")]);
    fireEvent.click(screen.getByText("Clear all"));
    expect(screen.getByText("Delete the 1 email in every inbox?")).toBeTruthy();
    fireEvent.click(screen.getByText("No"));
    expect(props.onDeleteAll).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("Clear all"));
    fireEvent.click(screen.getByText("Yes"));
    expect(props.onDeleteAll).toHaveBeenCalledOnce();
    expect(screen.queryByText(/^Delete/)).toBeNull();
  });

  it("keeps the question across an empty list until answered", () => {
    const { rerender, props } = renderList([summary("m1")]);
    fireEvent.click(screen.getByText("Clear all"));
    rerender(<MessageList {...props} emails={[]} />);
    expect(screen.queryByText(/^Delete/)).toBeNull();
    rerender(<MessageList {...props} emails={[summary("m2")]} />);
    expect(screen.getByText(/^Delete/)).toBeTruthy();
  });

  it("draws a row: sender or address, subject, time, address, clip and size", () => {
    const now = Math.floor(Date.now() / 1000);
    renderList([
      summary("named", { from_name: "Ada", from_address: "ada@example.com", received_at: now - 120, has_attachments: true, size_bytes: 1536 }),
      summary("bare", { from_name: "", from_address: "bare@example.com", received_at: now, size_bytes: 10 }),
    ]);
    const [named, bare] = document.querySelectorAll<HTMLElement>(".message-row");
    expect(named!.querySelector(".row-sender")!.textContent).toBe("Ada");
    expect(named!.querySelector(".row-time")!.textContent).toBe("2m");
    expect(named!.querySelector(".row-address")!.textContent).toBe("ada@example.com");
    expect(named!.querySelector(".row-size")!.textContent).toBe("2K");
    expect(named!.querySelector(".row-clip")).not.toBeNull();
    expect(bare!.querySelector(".row-sender")!.textContent).toBe("bare@example.com");
    expect(bare!.querySelector(".row-address")!.textContent).toBe("bare@example.com");
    expect(bare!.querySelector(".row-time")!.textContent).toBe("now");
    expect(bare!.querySelector(".row-clip")).toBeNull();
  });

  it("marks unread and selected rows, selection winning the bar", () => {
    renderList(
      [summary("sel-unread", { read: false }), summary("unread", { read: false }), summary("read")],
      "sel-unread",
    );
    const [selected, unread, read] = document.querySelectorAll<HTMLElement>(".message-row");
    expect(selected!.className).toBe("message-row selected unread");
    expect(selected!.getAttribute("aria-selected")).toBe("true");
    expect(unread!.getAttribute("aria-selected")).toBe("false");
    expect(selected!.querySelector(".row-marker")).not.toBeNull();
    expect(selected!.querySelector(".unread-dot")).not.toBeNull();
    expect(unread!.className).toBe("message-row unread");
    expect(unread!.querySelector(".row-marker")).not.toBeNull();
    expect(read!.className).toBe("message-row");
    expect(read!.querySelector(".row-marker")).toBeNull();
    expect(read!.querySelector(".unread-dot")).toBeNull();
  });

  it("chooses a message on click", () => {
    const { props } = renderList([summary("m1"), summary("m2")]);
    fireEvent.click(screen.getByText("Subject m2"));
    expect(props.onSelectEmail).toHaveBeenCalledWith("m2");
  });
});

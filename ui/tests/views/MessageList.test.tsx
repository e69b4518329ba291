import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import type { EmailSummary } from "../../src/types";
import { MessageList } from "../../src/views/MessageList";
import { summary } from "../fakes";

function renderList(emails: EmailSummary[], selectedEmailId: string | null = null, searchQuery = "") {
  const props = {
    emails,
    selectedEmailId,
    onSelectEmail: vi.fn(),
    searchQuery,
    onSearchChange: vi.fn(),
    onDeleteAll: vi.fn(),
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

  it("shows the empty state and no count line without messages", () => {
    renderList([], null, "nothing matches");
    expect(screen.getByText("No emails yet")).toBeTruthy();
    expect(screen.getByText("localhost:1025").parentElement!.textContent).toBe("Send to localhost:1025");
    expect(screen.queryByText("Clear all")).toBeNull();
    expect(document.querySelector(".list-count")).toBeNull();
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
    expect(screen.getByText("Delete all?")).toBeTruthy();
    fireEvent.click(screen.getByText("No"));
    expect(props.onDeleteAll).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("Clear all"));
    fireEvent.click(screen.getByText("Yes"));
    expect(props.onDeleteAll).toHaveBeenCalledOnce();
    expect(screen.queryByText("Delete all?")).toBeNull();
  });

  it("keeps the question across an empty list until answered", () => {
    const { rerender, props } = renderList([summary("m1")]);
    fireEvent.click(screen.getByText("Clear all"));
    rerender(<MessageList {...props} emails={[]} />);
    expect(screen.queryByText("Delete all?")).toBeNull();
    rerender(<MessageList {...props} emails={[summary("m2")]} />);
    expect(screen.getByText("Delete all?")).toBeTruthy();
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

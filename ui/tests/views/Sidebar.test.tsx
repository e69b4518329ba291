import { act, fireEvent, render, screen, within } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { allInboxesCount, inboxCount, Sidebar } from "../../src/views/Sidebar";
import type { Inbox, ThemeMode } from "../../src/types";
import { inbox } from "../fakes";

function renderSidebar(inboxes: Inbox[], overrides: { selectedInboxId?: string | null; themeMode?: ThemeMode } = {}) {
  const props = {
    inboxes,
    selectedInboxId: overrides.selectedInboxId ?? null,
    onSelectInbox: vi.fn(),
    onCreateInbox: vi.fn(),
    onDeleteInbox: vi.fn(),
    themeMode: overrides.themeMode ?? ("dark" as ThemeMode),
    onSetTheme: vi.fn(),
    smtp: null,
    notificationsEnabled: true,
    onSetNotifications: vi.fn(() => Promise.resolve()),
    inWindow: true,
  };
  render(<Sidebar {...props} />);
  return props;
}

function row(label: string): HTMLElement {
  return screen.getByText(label).closest("button")!;
}

describe("counts", () => {
  const cases = [
    { name: "unread wins over total", counts: { email_count: 5, unread_count: 2 }, want: 2 },
    { name: "nothing unread shows the total", counts: { email_count: 5, unread_count: 0 }, want: 5 },
    { name: "empty shows nothing", counts: { email_count: 0, unread_count: 0 }, want: 0 },
  ];
  it.each(cases)("$name", ({ counts, want }) => {
    expect(inboxCount(counts)).toBe(want);
  });

  it("All Inboxes sums unread when any, otherwise totals", () => {
    expect(allInboxesCount([inbox("a", { email_count: 3, unread_count: 1 }), inbox("b", { email_count: 4, unread_count: 2 })])).toBe(3);
    expect(allInboxesCount([inbox("a", { email_count: 3 }), inbox("b", { email_count: 4 })])).toBe(7);
    expect(allInboxesCount([])).toBe(0);
  });

  it("shows badges only above zero, and subtitles only for patterns", () => {
    renderSidebar([
      inbox("i1", { name: "Default", email_count: 3 }),
      inbox("i2", { name: "Staging", address: "*@staging.test", email_count: 2, unread_count: 1 }),
      inbox("i3", { name: "Empty" }),
    ]);
    expect(within(row("All Inboxes")).getByText("1")).toBeTruthy();
    expect(within(row("Default")).getByText("3")).toBeTruthy();
    expect(within(row("Staging")).getByText("1")).toBeTruthy();
    expect(within(row("Staging")).getByText("*@staging.test")).toBeTruthy();
    expect(row("Empty").querySelector(".count-badge")).toBeNull();
    expect(row("Empty").querySelector(".sidebar-item-subtitle")).toBeNull();
  });
});

describe("selection", () => {
  it("marks the chosen inbox and selects on click", () => {
    const props = renderSidebar([inbox("i1", { name: "Default" })], { selectedInboxId: "i1" });
    expect(row("Default").classList.contains("selected")).toBe(true);
    expect(row("All Inboxes").classList.contains("selected")).toBe(false);
    fireEvent.click(row("All Inboxes"));
    expect(props.onSelectInbox).toHaveBeenCalledWith(null);
    fireEvent.click(row("Default"));
    expect(props.onSelectInbox).toHaveBeenCalledWith("i1");
  });
});

describe("inbox deletion", () => {
  it("asks on right click; Yes deletes, No returns", () => {
    const props = renderSidebar([inbox("i1", { name: "Default" }), inbox("i2", { name: "Staging" })]);
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    act(() => void row("Default").dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(screen.getByText("Delete?")).toBeTruthy();

    fireEvent.contextMenu(row("Staging"));
    expect(screen.getAllByText("Delete?")).toHaveLength(1);
    expect(screen.getByText("Default")).toBeTruthy(); // the question moved

    fireEvent.click(screen.getByText("No"));
    expect(screen.queryByText("Delete?")).toBeNull();
    expect(props.onDeleteInbox).not.toHaveBeenCalled();

    fireEvent.contextMenu(row("Staging"));
    fireEvent.click(screen.getByText("Yes"));
    expect(props.onDeleteInbox).toHaveBeenCalledWith("i2");
    expect(screen.queryByText("Delete?")).toBeNull();
  });

  it("All Inboxes cannot be deleted and keeps the browser's menu", () => {
    renderSidebar([inbox("i1")]);
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    act(() => void row("All Inboxes").dispatchEvent(event));
    expect(event.defaultPrevented).toBe(false);
    expect(screen.queryByText("Delete?")).toBeNull();
  });
});

describe("new inbox form", () => {
  function open() {
    fireEvent.click(screen.getByText("New Inbox"));
    return {
      name: screen.getByPlaceholderText("Inbox name") as HTMLInputElement,
      address: screen.getByPlaceholderText("Address pattern (optional)") as HTMLInputElement,
    };
  }

  it("creates with trimmed texts, then empties and closes", () => {
    const props = renderSidebar([]);
    const { name, address } = open();
    expect(document.activeElement).toBe(name);
    fireEvent.input(name, { target: { value: "  Staging  " } });
    fireEvent.input(address, { target: { value: " *@staging.test " } });
    fireEvent.click(screen.getByText("Create"));
    expect(props.onCreateInbox).toHaveBeenCalledWith("Staging", "*@staging.test");
    expect(screen.queryByPlaceholderText("Inbox name")).toBeNull();
    expect(open().name.value).toBe("");
  });

  it("Enter in either field creates; an empty address is passed as empty", () => {
    const props = renderSidebar([]);
    const { name, address } = open();
    fireEvent.input(name, { target: { value: "QA" } });
    fireEvent.keyDown(address, { key: "Enter" });
    expect(props.onCreateInbox).toHaveBeenCalledWith("QA", "");
  });

  it("a name of only spaces creates nothing and keeps the form open", () => {
    const props = renderSidebar([]);
    const { name } = open();
    fireEvent.input(name, { target: { value: "   " } });
    fireEvent.keyDown(name, { key: "Enter" });
    fireEvent.click(screen.getByText("Create"));
    expect(props.onCreateInbox).not.toHaveBeenCalled();
    expect(screen.getByPlaceholderText("Inbox name")).toBeTruthy();
  });

  it("Cancel closes and keeps the typed text for next time", () => {
    renderSidebar([]);
    const { name } = open();
    fireEvent.input(name, { target: { value: "Half typed" } });
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.queryByPlaceholderText("Inbox name")).toBeNull();
    expect(open().name.value).toBe("Half typed");
  });
});

describe("theme switch and setup", () => {
  it("marks the current mode and sets the clicked one", () => {
    const props = renderSidebar([], { themeMode: "system" });
    expect(row("System").classList.contains("active")).toBe(true);
    expect(row("Dark").classList.contains("active")).toBe(false);
    for (const [label, mode] of [["Light", "light"], ["System", "system"], ["Dark", "dark"]] as const) {
      fireEvent.click(row(label));
      expect(props.onSetTheme).toHaveBeenLastCalledWith(mode);
    }
  });

  it("opens the SMTP setup dialog with the fixed address", () => {
    renderSidebar([]);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByText("SMTP Setup"));
    expect(within(screen.getByRole("dialog")).getByText("127.0.0.1:1025")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Close"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

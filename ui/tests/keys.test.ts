import { describe, expect, it, vi } from "vitest";
import { handleKey, keyAction, type KeyAction } from "../src/keys";

const emails = [{ id: "a" }, { id: "b" }, { id: "c" }];

function press(key: string, extra: { metaKey?: boolean; ctrlKey?: boolean; target?: EventTarget | null } = {}) {
  return { key, metaKey: false, ctrlKey: false, target: document.body, ...extra };
}

describe("keyAction", () => {
  const cases: { name: string; key: string; selected: string | null; meta?: boolean; ctrl?: boolean; want: KeyAction | null }[] = [
    { name: "j with nothing chosen picks the newest", key: "j", selected: null, want: { kind: "select", id: "a" } },
    { name: "ArrowDown with nothing chosen picks the newest", key: "ArrowDown", selected: null, want: { kind: "select", id: "a" } },
    { name: "j moves down", key: "j", selected: "a", want: { kind: "select", id: "b" } },
    { name: "ArrowDown on the last stays", key: "ArrowDown", selected: "c", want: { kind: "stay" } },
    { name: "k moves up", key: "k", selected: "c", want: { kind: "select", id: "b" } },
    { name: "ArrowUp on the first stays", key: "ArrowUp", selected: "a", want: { kind: "stay" } },
    { name: "ArrowUp with nothing chosen stays", key: "ArrowUp", selected: null, want: { kind: "stay" } },
    { name: "j from a message not in the list picks the first", key: "j", selected: "gone", want: { kind: "select", id: "a" } },
    { name: "k from a message not in the list stays", key: "k", selected: "gone", want: { kind: "stay" } },
    { name: "modifiers do not matter for moving", key: "j", selected: "a", ctrl: true, want: { kind: "select", id: "b" } },
    { name: "shifted J does nothing", key: "J", selected: "a", want: null },
    { name: "Delete deletes the chosen", key: "Delete", selected: "b", want: { kind: "delete", id: "b" } },
    { name: "Backspace deletes the chosen", key: "Backspace", selected: "b", want: { kind: "delete", id: "b" } },
    { name: "Backspace deletes a chosen message not in the list", key: "Backspace", selected: "gone", want: { kind: "delete", id: "gone" } },
    { name: "Backspace with nothing chosen does nothing", key: "Backspace", selected: null, want: null },
    { name: "Cmd+Backspace does nothing", key: "Backspace", selected: "b", meta: true, want: null },
    { name: "Ctrl+Delete does nothing", key: "Delete", selected: "b", ctrl: true, want: null },
    { name: "/ focuses the search", key: "/", selected: null, want: { kind: "focus-search" } },
    { name: "Ctrl+/ is left to the browser", key: "/", selected: null, ctrl: true, want: null },
    { name: "? shows the shortcuts", key: "?", selected: "a", want: { kind: "help" } },
    { name: "other keys are left alone", key: "x", selected: "a", want: null },
  ];
  it.each(cases)("$name", ({ key, selected, meta, ctrl, want }) => {
    expect(keyAction(press(key, { metaKey: !!meta, ctrlKey: !!ctrl }), emails, selected)).toEqual(want);
  });

  it.each(["j", "k", "/", "Backspace", "Delete", "ArrowDown"])("%s in a text field is left alone", (key) => {
    for (const tag of ["input", "textarea"]) {
      const field = document.createElement(tag);
      expect(keyAction(press(key, { target: field }), emails, "b")).toBeNull();
    }
  });

  it.each(["j", "k", "ArrowDown", "Delete", "Backspace", "/", "?"])(
    "%s does nothing while a dialog is open",
    (key) => {
      expect(keyAction({ ...press(key), modal: true }, emails, "b")).toBeNull();
    },
  );

  it("an empty list has nowhere to move", () => {
    expect(keyAction(press("j"), [], null)).toEqual({ kind: "stay" });
  });
});

describe("handleKey", () => {
  function target(selected: string | null) {
    return {
      emails,
      selectedEmailId: selected,
      selectEmail: vi.fn(),
      deleteEmail: vi.fn(),
      focusSearch: vi.fn(),
      showHelp: vi.fn(),
    };
  }

  it("prevents the default of handled keys and acts", () => {
    const t = target("a");
    const down = new KeyboardEvent("keydown", { key: "ArrowDown", cancelable: true });
    handleKey(down, t);
    expect(down.defaultPrevented).toBe(true);
    expect(t.selectEmail).toHaveBeenCalledWith("b");

    const del = new KeyboardEvent("keydown", { key: "Delete", cancelable: true });
    handleKey(del, t);
    expect(t.deleteEmail).toHaveBeenCalledWith("a");

    const slash = new KeyboardEvent("keydown", { key: "/", cancelable: true });
    handleKey(slash, t);
    expect(slash.defaultPrevented).toBe(true);
    expect(t.focusSearch).toHaveBeenCalledOnce();
  });

  it("prevents scrolling even with nowhere to move", () => {
    const t = target("c");
    const down = new KeyboardEvent("keydown", { key: "ArrowDown", cancelable: true });
    handleKey(down, t);
    expect(down.defaultPrevented).toBe(true);
    expect(t.selectEmail).not.toHaveBeenCalled();
  });

  it("leaves keys behind an open dialog to it", () => {
    const t = target("a");
    const del = new KeyboardEvent("keydown", { key: "Delete", cancelable: true });
    handleKey(del, t, true);
    expect(del.defaultPrevented).toBe(false);
    expect(t.deleteEmail).not.toHaveBeenCalled();
  });

  it("leaves unhandled keys to the browser", () => {
    const t = target("a");
    const other = new KeyboardEvent("keydown", { key: "Backspace", metaKey: true, cancelable: true });
    handleKey(other, t);
    expect(other.defaultPrevented).toBe(false);
    expect(t.deleteEmail).not.toHaveBeenCalled();
  });
});

// The window's keyboard shortcuts: j/k and the arrows move through the list, Delete/Backspace
// deletes the chosen message, "/" jumps to the search box. Typing in a field is left alone.

export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  target: EventTarget | null;
}

export type KeyAction =
  | { kind: "select"; id: string }
  | { kind: "delete"; id: string }
  | { kind: "focus-search" }
  | { kind: "stay" };

function isTextField(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const element = target as HTMLElement;
  const tag = element.tagName.toUpperCase();
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || element.isContentEditable;
}

/**
 * What a key press means for the list, or null when the page leaves the press to the browser.
 * "stay" is a movement key with nowhere to go: the browser must still not scroll.
 */
export function keyAction(
  press: KeyPress,
  emails: readonly { id: string }[],
  selectedId: string | null,
): KeyAction | null {
  if (isTextField(press.target)) return null;
  const position = selectedId === null ? -1 : emails.findIndex((email) => email.id === selectedId);
  const modified = press.metaKey || press.ctrlKey;
  switch (press.key) {
    case "ArrowDown":
    case "j": {
      const next = emails[position + 1];
      return next ? { kind: "select", id: next.id } : { kind: "stay" };
    }
    case "ArrowUp":
    case "k": {
      const previous = position - 1 >= 0 ? emails[position - 1] : undefined;
      return previous ? { kind: "select", id: previous.id } : { kind: "stay" };
    }
    case "Delete":
    case "Backspace":
      return selectedId !== null && !modified ? { kind: "delete", id: selectedId } : null;
    case "/":
      return modified ? null : { kind: "focus-search" };
    default:
      return null;
  }
}

export interface KeyTarget {
  emails: readonly { id: string }[];
  selectedEmailId: string | null;
  selectEmail(id: string): void;
  deleteEmail(id: string): void;
  focusSearch(): void;
}

export function handleKey(event: KeyboardEvent, target: KeyTarget): void {
  const action = keyAction(event, target.emails, target.selectedEmailId);
  if (!action) return;
  event.preventDefault();
  switch (action.kind) {
    case "select":
      target.selectEmail(action.id);
      break;
    case "delete":
      target.deleteEmail(action.id);
      break;
    case "focus-search":
      target.focusSearch();
      break;
    case "stay":
      break;
  }
}

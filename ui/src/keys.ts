// The window's keyboard shortcuts: j/k and the arrows move through the list, Delete/Backspace
// deletes the chosen message, "/" jumps to the search box, "?" shows them all. Typing in a field
// is left alone, and so is everything while a dialog is open: keys act on what the user sees.

export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  target: EventTarget | null;
  /** A modal dialog is open: the list behind it is out of reach. */
  modal?: boolean;
}

/** Every shortcut, for the "?" sheet. */
export const shortcuts: { keys: string[]; label: string }[] = [
  { keys: ["j", "↓"], label: "Next message" },
  { keys: ["k", "↑"], label: "Previous message" },
  { keys: ["Delete", "Backspace"], label: "Delete the message (the next one is chosen)" },
  { keys: ["/"], label: "Search" },
  { keys: ["Esc"], label: "Clear the search and leave it; close a dialog" },
  { keys: ["←", "→"], label: "Previous or next tab, on the viewer's tabs" },
  { keys: ["?"], label: "Show these shortcuts" },
];

export type KeyAction =
  | { kind: "select"; id: string }
  | { kind: "delete"; id: string }
  | { kind: "focus-search" }
  | { kind: "help" }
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
  if (press.modal || isTextField(press.target)) return null;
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
    case "?":
      return modified ? null : { kind: "help" };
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
  showHelp(): void;
}

export function handleKey(event: KeyboardEvent, target: KeyTarget, modal = false): void {
  const press = {
    key: event.key,
    metaKey: event.metaKey,
    ctrlKey: event.ctrlKey,
    target: event.target,
    modal,
  };
  const action = keyAction(press, target.emails, target.selectedEmailId);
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
    case "help":
      target.showHelp();
      break;
    case "stay":
      break;
  }
}

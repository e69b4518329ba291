// A modal dialog: the dimmed layer, the panel, and what makes it modal for keyboard users too.
// Focus moves into the panel on opening, stays inside while Tab goes round, and returns to where
// it was on closing; Escape closes. A click closes only when it both began and ended on the layer,
// so a text selection dragged out of the panel does not close it.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

interface Props {
  label: string;
  onClose: () => void;
  panelClass?: string;
  children: ComponentChildren;
}

const focusable =
  'a[href], button:not([disabled]), input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

export function Modal({ label, onClose, panelClass, children }: Props) {
  const panel = useRef<HTMLDivElement>(null);
  const pressedOnLayer = useRef(false);
  const close = useRef(onClose);
  close.current = onClose;

  // Before the panel is painted: a key pressed as soon as it shows must already reach the panel
  // (Escape would otherwise go to the page behind it and be lost).
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = panel.current?.querySelector<HTMLElement>(focusable);
    (first ?? panel.current)?.focus();
    return () => {
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close.current();
      return;
    }
    if (event.key !== "Tab" || !panel.current) return;
    const items = [...panel.current.querySelectorAll<HTMLElement>(focusable)];
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      class="dialog-layer"
      onMouseDown={(event) => (pressedOnLayer.current = event.target === event.currentTarget)}
      onClick={(event) => {
        if (pressedOnLayer.current && event.target === event.currentTarget) onClose();
        pressedOnLayer.current = false;
      }}
      onKeyDown={onKeyDown}
    >
      <div
        ref={panel}
        class={`dialog-panel animate-fade-in${panelClass ? ` ${panelClass}` : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
      >
        {children}
      </div>
    </div>
  );
}

// The small bordered button of the viewer's head and the attachment cards.
import type { ComponentChildren } from "preact";

interface Props {
  onClick: () => void;
  danger?: boolean;
  children: ComponentChildren;
}

export function ActionButton({ onClick, danger, children }: Props) {
  return (
    <button type="button" class={`action-button${danger ? " danger" : ""}`} onClick={onClick}>
      {children}
    </button>
  );
}

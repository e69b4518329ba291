// One row of the sidebar: an inbox (or "All Inboxes") with its count, or its delete question.
import type { ComponentChildren } from "preact";

interface Props {
  label: string;
  count: number;
  isSelected: boolean;
  onClick: () => void;
  icon?: ComponentChildren;
  subtitle?: string;
  onContextMenu?: (event: MouseEvent) => void;
  confirmDelete?: boolean;
  onConfirmDelete?: () => void;
  onCancelDelete?: () => void;
}

export function SidebarItem(props: Props) {
  if (props.confirmDelete) {
    return (
      <div class="sidebar-item-confirm animate-fade-in" data-testid="inbox-confirm">
        <span class="confirm-question">Delete?</span>
        <span class="confirm-answers">
          <button type="button" class="text-button danger" onClick={props.onConfirmDelete}>
            Yes
          </button>
          <button type="button" class="text-button" onClick={props.onCancelDelete}>
            No
          </button>
        </span>
      </div>
    );
  }
  return (
    <button
      type="button"
      class={`sidebar-item${props.isSelected ? " selected" : ""}`}
      onClick={props.onClick}
      onContextMenu={props.onContextMenu}
    >
      {props.icon ? (
        <span class="sidebar-item-icon">{props.icon}</span>
      ) : (
        <span class="sidebar-dot" />
      )}
      <span class="sidebar-item-text">
        <span class="sidebar-item-label">{props.label}</span>
        {props.subtitle ? <span class="sidebar-item-subtitle mono">{props.subtitle}</span> : null}
      </span>
      {props.count > 0 ? <span class="count-badge mono">{props.count}</span> : null}
    </button>
  );
}

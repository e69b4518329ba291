// The left column: product header, inbox list with counts, SMTP setup, theme and new inbox.
import { useEffect, useRef, useState } from "preact/hooks";
import { GearIcon, InboxIcon, PlusIcon } from "../icons";
import { smtpClientAddress } from "../format";
import type { Inbox, SmtpStatus, ThemeMode } from "../types";
import { NotificationSwitch } from "./NotificationSwitch";
import { SidebarItem } from "./SidebarItem";
import { SmtpSetupDialog } from "./SmtpSetupDialog";
import { ThemeSwitch } from "./ThemeSwitch";

interface Props {
  inboxes: Inbox[];
  selectedInboxId: string | null;
  onSelectInbox: (id: string | null) => void;
  onCreateInbox: (name: string, address: string) => void;
  onDeleteInbox: (id: string) => void;
  themeMode: ThemeMode;
  onSetTheme: (mode: ThemeMode) => void;
  smtp: SmtpStatus | null;
  notificationsEnabled: boolean;
  onSetNotifications: (on: boolean) => Promise<void>;
  /** In the desktop window the shell notifies; in a browser the page asks the browser first. */
  inWindow: boolean;
}

/** Unread messages when there are any, otherwise all messages. */
export function inboxCount(inbox: Pick<Inbox, "email_count" | "unread_count">): number {
  return inbox.unread_count > 0 ? inbox.unread_count : inbox.email_count;
}

export function allInboxesCount(inboxes: Inbox[]): number {
  const sum = (key: "email_count" | "unread_count") =>
    inboxes.reduce((total, inbox) => total + inbox[key], 0);
  return inboxCount({ email_count: sum("email_count"), unread_count: sum("unread_count") });
}

export function Sidebar(props: Props) {
  const [showCreate, setShowCreate] = useState(false);
  const [newName, setNewName] = useState("");
  const [newAddress, setNewAddress] = useState("");
  const [showSetup, setShowSetup] = useState(false);
  const [confirmDeleteId, setConfirmDeleteId] = useState<string | null>(null);
  const nameField = useRef<HTMLInputElement>(null);
  // The snippets name the address SMTP really listens on, not a fixed one.
  const smtp = smtpClientAddress(props.smtp);

  useEffect(() => {
    if (showCreate) nameField.current?.focus();
  }, [showCreate]);

  const create = () => {
    const name = newName.trim();
    if (name === "") return;
    props.onCreateInbox(name, newAddress.trim());
    setNewName("");
    setNewAddress("");
    setShowCreate(false);
  };
  const createOnEnter = (event: KeyboardEvent) => {
    if (event.key === "Enter") create();
  };

  return (
    <aside class="sidebar">
      <div class="sidebar-header">
        <div class="logo-badge">Q</div>
        <div>
          <div class="product-name">Quillmere</div>
          <div class="product-tagline">Email Testing</div>
        </div>
      </div>

      <nav class="inbox-list">
        <SidebarItem
          label="All Inboxes"
          icon={<InboxIcon size={16} />}
          count={allInboxesCount(props.inboxes)}
          isSelected={props.selectedInboxId === null}
          onClick={() => props.onSelectInbox(null)}
        />
        <div class="section-label">Inboxes</div>
        {props.inboxes.map((inbox) => (
          <SidebarItem
            key={inbox.id}
            label={inbox.name}
            subtitle={inbox.address}
            count={inboxCount(inbox)}
            isSelected={inbox.id === props.selectedInboxId}
            onClick={() => props.onSelectInbox(inbox.id)}
            onContextMenu={(event) => {
              event.preventDefault();
              setConfirmDeleteId(inbox.id);
            }}
            confirmDelete={confirmDeleteId === inbox.id}
            onConfirmDelete={() => {
              setConfirmDeleteId(null);
              props.onDeleteInbox(inbox.id);
            }}
            onCancelDelete={() => setConfirmDeleteId(null)}
          />
        ))}
      </nav>

      <div class="sidebar-tools">
        <button
          type="button"
          class="sidebar-button sidebar-button-solid"
          onClick={() => setShowSetup(true)}
        >
          <GearIcon size={14} />
          SMTP Setup
        </button>
        <ThemeSwitch themeMode={props.themeMode} onSetTheme={props.onSetTheme} />
        <NotificationSwitch
          enabled={props.notificationsEnabled}
          onSet={props.onSetNotifications}
          inWindow={props.inWindow}
        />
      </div>

      <div class="sidebar-create">
        {showCreate ? (
          <div class="new-inbox-form animate-fade-in">
            <input
              ref={nameField}
              class="text-field"
              type="text"
              aria-label="Inbox name"
              placeholder="Inbox name"
              value={newName}
              onInput={(event) => setNewName(event.currentTarget.value)}
              onKeyDown={createOnEnter}
            />
            <input
              class="text-field address-field mono"
              type="text"
              aria-label="Address pattern (optional)"
              placeholder="Address pattern (optional)"
              value={newAddress}
              onInput={(event) => setNewAddress(event.currentTarget.value)}
              onKeyDown={createOnEnter}
            />
            <div class="form-buttons">
              <button type="button" class="form-button form-button-primary" onClick={create}>
                Create
              </button>
              <button
                type="button"
                class="form-button form-button-quiet"
                onClick={() => setShowCreate(false)}
              >
                Cancel
              </button>
            </div>
          </div>
        ) : (
          <button
            type="button"
            class="sidebar-button sidebar-button-dashed"
            onClick={() => setShowCreate(true)}
          >
            <PlusIcon size={14} />
            New Inbox
          </button>
        )}
      </div>

      <SmtpSetupDialog
        open={showSetup}
        onClose={() => setShowSetup(false)}
        smtpHost={smtp.host}
        smtpPort={smtp.port}
        notListening={props.smtp?.state === "not_listening" ? (props.smtp.reason ?? "") : null}
      />
    </aside>
  );
}

// The middle column: search box, message count with "Clear all", and one row per message.
import { useState } from "preact/hooks";
import { countEmails, formatCompactSize, formatRelativeTime } from "../format";
import { EnvelopeIcon, PaperclipIcon, SearchIcon } from "../icons";
import type { EmailSummary } from "../types";

interface Props {
  emails: EmailSummary[];
  selectedEmailId: string | null;
  onSelectEmail: (id: string) => void;
  searchQuery: string;
  onSearchChange: (text: string) => void;
  onDeleteAll: () => void;
}

function MessageRow({
  email,
  selected,
  onSelect,
}: {
  email: EmailSummary;
  selected: boolean;
  onSelect: () => void;
}) {
  const unread = !email.read;
  const classes = ["message-row", selected ? "selected" : "", unread ? "unread" : ""];
  return (
    <button
      type="button"
      class={classes.filter(Boolean).join(" ")}
      data-email-id={email.id}
      onClick={onSelect}
    >
      {selected || unread ? <span class="row-marker" /> : null}
      <span class="row-line row-first">
        <span class="row-sender-group">
          {unread ? <span class="unread-dot" /> : null}
          <span class="row-sender">{email.from_name || email.from_address}</span>
        </span>
        <span class="row-time mono">{formatRelativeTime(email.received_at)}</span>
      </span>
      <span class="row-subject">{email.subject}</span>
      <span class="row-line row-third">
        <span class="row-address mono">{email.from_address}</span>
        {email.has_attachments ? <PaperclipIcon class="row-clip" size={12} /> : null}
        <span class="row-size mono">{formatCompactSize(email.size_bytes)}</span>
      </span>
    </button>
  );
}

export function MessageList(props: Props) {
  const [confirmClear, setConfirmClear] = useState(false);
  const { emails } = props;

  return (
    <section class="message-list">
      <div class="list-top">
        <div class="search-box">
          <SearchIcon class="search-icon" size={16} />
          <input
            id="search-input"
            class="search-input"
            type="text"
            placeholder="Search emails..."
            autocomplete="off"
            spellcheck={false}
            value={props.searchQuery}
            onInput={(event) => props.onSearchChange(event.currentTarget.value)}
          />
          <span class="search-key mono">/</span>
        </div>
        {emails.length > 0 ? (
          <div class="list-count-line">
            <span class="list-count">{countEmails(emails.length)}</span>
            {confirmClear ? (
              <span class="clear-confirm">
                <span class="clear-question">Delete all?</span>
                <button
                  type="button"
                  class="text-button danger"
                  onClick={() => {
                    setConfirmClear(false);
                    props.onDeleteAll();
                  }}
                >
                  Yes
                </button>
                <button type="button" class="text-button" onClick={() => setConfirmClear(false)}>
                  No
                </button>
              </span>
            ) : (
              <button type="button" class="clear-all" onClick={() => setConfirmClear(true)}>
                Clear all
              </button>
            )}
          </div>
        ) : null}
      </div>

      {emails.length > 0 ? (
        <div class="list-rows">
          {emails.map((email) => (
            <MessageRow
              key={email.id}
              email={email}
              selected={email.id === props.selectedEmailId}
              onSelect={() => props.onSelectEmail(email.id)}
            />
          ))}
        </div>
      ) : (
        <div class="list-rows list-empty">
          <div class="empty-tile">
            <EnvelopeIcon size={28} />
          </div>
          <div class="empty-title">No emails yet</div>
          <div class="empty-hint mono">
            Send to <span class="accent">localhost:1025</span>
          </div>
        </div>
      )}
    </section>
  );
}

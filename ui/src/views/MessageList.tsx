// The middle column: search box, message count with "Clear all", and one row per message.
import { useEffect, useRef, useState } from "preact/hooks";
import { countEmails, formatCompactSize, formatCount, formatRelativeTime } from "../format";
import { EnvelopeIcon, PaperclipIcon, SearchIcon } from "../icons";
import type { EmailSummary } from "../types";

/** The search's own cap: a full page of matches may not be all of them. */
export const searchCap = 100;

interface Props {
  emails: EmailSummary[];
  selectedEmailId: string | null;
  onSelectEmail: (id: string) => void;
  searchQuery: string;
  onSearchChange: (text: string) => void;
  onDeleteAll: () => void;
  /** How many the listed inbox (or all inboxes) holds; null while searching. */
  total: number | null;
  /** The selected inbox's name, or null for all inboxes: what "Clear all" empties. */
  scopeName: string | null;
  onLoadMore: () => Promise<void>;
  /** Where to send mail, e.g. "localhost:1025". */
  sendTo: string;
}

/** The count line: what is listed, and of how many when that is not all of them. */
export function countLine(listed: number, total: number | null, searching: boolean): string {
  if (searching) {
    const matches = listed === 1 ? "match" : "matches";
    return listed >= searchCap ? `${searchCap}+ ${matches} (newest shown)` : `${listed} ${matches}`;
  }
  if (total !== null && total > listed) return `${formatCount(listed)} of ${countEmails(total).replace(/^\d+/, formatCount(total))}`;
  return countEmails(listed);
}

/**
 * "Clear all" deletes the inbox's (or every inbox's) whole content, not the rows a search shows:
 * the question says exactly that.
 */
export function clearQuestion(total: number | null, scopeName: string | null, searching: boolean): string {
  const what = total === null ? "every email" : total === 1 ? "the 1 email" : `all ${formatCount(total)} emails`;
  const where = scopeName === null ? "in every inbox" : `in “${scopeName}”`;
  return `Delete ${what} ${where}${searching ? ", not only the matches" : ""}?`;
}

function MessageRow({
  email,
  selected,
  focusable,
  onSelect,
}: {
  email: EmailSummary;
  selected: boolean;
  /** One row takes Tab's stop (the chosen one); j/k move from there. */
  focusable: boolean;
  onSelect: () => void;
}) {
  const unread = !email.read;
  const classes = ["message-row", selected ? "selected" : "", unread ? "unread" : ""];
  return (
    <button
      type="button"
      role="option"
      aria-selected={selected}
      class={classes.filter(Boolean).join(" ")}
      data-email-id={email.id}
      tabIndex={focusable ? 0 : -1}
      onClick={onSelect}
    >
      {selected || unread ? <span class="row-marker" /> : null}
      <span class="row-line row-first">
        <span class="row-sender-group">
          {unread ? <span class="unread-dot" aria-label="unread" role="img" /> : null}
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
  const [loadingMore, setLoadingMore] = useState(false);
  const rowsBox = useRef<HTMLDivElement>(null);
  const { emails } = props;
  const searching = props.searchQuery.trim() !== "";
  const more = !searching && props.total !== null && props.total > emails.length;

  // The chosen row stays in sight however it was chosen (j/k, Delete, a click).
  useEffect(() => {
    if (props.selectedEmailId === null) return;
    const row = rowsBox.current?.querySelector<HTMLElement>(
      `[data-email-id="${CSS.escape(props.selectedEmailId)}"]`,
    );
    row?.scrollIntoView({ block: "nearest" });
  }, [props.selectedEmailId, emails]);

  const loadMore = async () => {
    setLoadingMore(true);
    try {
      await props.onLoadMore();
    } finally {
      setLoadingMore(false);
    }
  };

  return (
    <section class="message-list" aria-label="Messages">
      <div class="list-top">
        <div class="search-box">
          <SearchIcon class="search-icon" size={16} />
          <input
            id="search-input"
            class="search-input"
            type="search"
            placeholder="Search emails..."
            aria-label="Search emails"
            autocomplete="off"
            spellcheck={false}
            value={props.searchQuery}
            onInput={(event) => props.onSearchChange(event.currentTarget.value)}
            onKeyDown={(event) => {
              // Escape empties the box and leaves it, so j and k work again at once.
              if (event.key !== "Escape") return;
              event.preventDefault();
              if (props.searchQuery !== "") props.onSearchChange("");
              event.currentTarget.blur();
            }}
          />
          <span class="search-key mono" aria-hidden="true">
            /
          </span>
        </div>
        {emails.length > 0 ? (
          <div class="list-count-line">
            <span class="list-count" data-testid="list-count">
              {countLine(emails.length, props.total, searching)}
            </span>
            {confirmClear ? (
              <span class="clear-confirm">
                <span class="clear-question" role="alert">
                  {clearQuestion(props.total, props.scopeName, searching)}
                </span>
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
        <div class="list-rows" ref={rowsBox}>
          <div role="listbox" aria-label="Messages">
            {emails.map((email, index) => (
              <MessageRow
                key={email.id}
                email={email}
                selected={email.id === props.selectedEmailId}
                focusable={
                  props.selectedEmailId === null
                    ? index === 0
                    : email.id === props.selectedEmailId
                }
                onSelect={() => props.onSelectEmail(email.id)}
              />
            ))}
          </div>
          {more ? (
            <button
              type="button"
              class="load-more"
              disabled={loadingMore}
              aria-busy={loadingMore}
              onClick={() => void loadMore()}
            >
              {loadingMore ? "Loading..." : `Load more (${formatCount(props.total! - emails.length)} older)`}
            </button>
          ) : null}
        </div>
      ) : searching ? (
        <div class="list-rows list-empty">
          <div class="empty-tile">
            <SearchIcon size={28} />
          </div>
          <div class="empty-title">No matches</div>
          <div class="empty-hint">
            Nothing matches “{props.searchQuery}”. <kbd class="key-cap mono">Esc</kbd> clears the search.
          </div>
        </div>
      ) : (
        <div class="list-rows list-empty">
          <div class="empty-tile">
            <EnvelopeIcon size={28} />
          </div>
          <div class="empty-title">No emails yet</div>
          <div class="empty-hint mono" data-testid="send-to">
            Send to <span class="accent">{props.sendTo}</span>
          </div>
        </div>
      )}
    </section>
  );
}

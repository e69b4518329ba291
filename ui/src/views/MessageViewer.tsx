// The right column: the chosen message's head, its actions and eight tabs of views on it.
import { useEffect, useMemo, useState } from "preact/hooks";
import { offerDownload } from "../download";
import { formatFullDate, parseJsonArray, smtpSessionLine } from "../format";
import { hasHtmlPart, type PreviewScheme } from "../preview";
import {
  EnvelopeIcon,
  HeadersIcon,
  HtmlIcon,
  LinkIcon,
  PaperclipIcon,
  RawIcon,
  SourceIcon,
  TextIcon,
  WarningIcon,
} from "../icons";
import type { AttachmentMeta, Email, LinkCheck, SmtpSession } from "../types";
import { ActionButton } from "./ActionButton";
import { AttachmentsView } from "./AttachmentsView";
import { CodeBlock } from "./CodeBlock";
import { EmptyState } from "./EmptyState";
import { HeadersView } from "./HeadersView";
import { HtmlPreview, type PreviewWidth } from "./HtmlPreview";
import { LinksView } from "./LinksView";
import { SpamView } from "./SpamView";

export type TabKey = "html" | "text" | "source" | "raw" | "headers" | "attachments" | "links" | "spam";

export const viewerTabs: { key: TabKey; label: string; Icon: typeof HtmlIcon }[] = [
  { key: "html", label: "HTML", Icon: HtmlIcon },
  { key: "text", label: "Text", Icon: TextIcon },
  { key: "source", label: "Source", Icon: SourceIcon },
  { key: "raw", label: "Raw", Icon: RawIcon },
  { key: "headers", label: "Headers", Icon: HeadersIcon },
  { key: "attachments", label: "Files", Icon: PaperclipIcon },
  { key: "links", label: "Links", Icon: LinkIcon },
  { key: "spam", label: "Spam", Icon: WarningIcon },
];

interface Props {
  email: Email | null;
  attachments: AttachmentMeta[];
  linkChecks: LinkCheck[];
  /** How the message came over SMTP, shown beside the envelope; absent when unknown. */
  smtpSession?: SmtpSession | null;
  loading: boolean;
  onRunLinkCheck: (emailId: string) => Promise<void>;
  /** The mail's cleaned document for the preview frame. */
  onPreviewDocument: (html: string, emailId: string) => Promise<string>;
  onExport: (id: string) => Promise<Uint8Array<ArrayBuffer>>;
  onDelete: (id: string) => void;
  onSaveAttachment: (attachment: AttachmentMeta) => void;
}

export function fromLine(email: Pick<Email, "from_name" | "from_address">): string {
  return email.from_name ? `${email.from_name} <${email.from_address}>` : email.from_address;
}

export function exportFilename(subject: string): string {
  return `${subject || "email"}.eml`;
}

function addressList(json: string): string[] {
  return parseJsonArray(json).map(String);
}

function AddressRow({ label, value, from }: { label: string; value: string; from?: boolean }) {
  return (
    <div class="address-row">
      <span class="address-label">{label}</span>
      <span class={from ? "address-value from" : "address-value mono"}>{value}</span>
    </div>
  );
}

function NothingChosen() {
  return (
    <div class="viewer-empty">
      <div class="viewer-empty-tile">
        <EnvelopeIcon size={30} />
      </div>
      <div class="viewer-empty-title">Select an email to inspect</div>
      <div class="viewer-empty-hint mono">
        <kbd class="key-cap mono">j</kbd> / <kbd class="key-cap mono">k</kbd> to navigate
      </div>
    </div>
  );
}

export function MessageViewer(props: Props) {
  const { email } = props;
  // The tab the user chose, kept for the next message.
  const [chosenTab, setChosenTab] = useState<TabKey>("html");
  // Kept like the open tab: the next message is checked at the same width and scheme.
  const [previewWidth, setPreviewWidth] = useState<PreviewWidth>("full");
  const [previewScheme, setPreviewScheme] = useState<PreviewScheme>("light");
  const emailId = email?.id ?? null;
  const htmlBody = email?.html_body ?? "";
  // A fresh token whenever the message or its HTML changes. The per-message view state is kept
  // against the token it was set for, so it is back at rest in the very first frame of another
  // message: no frame shows the previous message's HTML, or loads images the user did not ask for.
  const generation = useMemo(() => ({}), [emailId, htmlBody]);
  const [sanitized, setSanitized] = useState<{ generation: object; html: string } | null>(null);
  const [imagesShownFor, setImagesShownFor] = useState<object | null>(null);
  const [confirmDeleteFor, setConfirmDeleteFor] = useState<object | null>(null);
  const [htmlChosenFor, setHtmlChosenFor] = useState<object | null>(null);
  const sanitizedHtml = sanitized?.generation === generation ? sanitized.html : "";
  const showImages = imagesShownFor === generation;
  const confirmDelete = confirmDeleteFor === generation;
  const hasHtml = email !== null && hasHtmlPart(email);
  // A plain-text mail opens on its text, as a mail program shows it; the HTML tab, when chosen for
  // it, says there is no HTML part. The next HTML mail opens on HTML again.
  const activeTab: TabKey =
    chosenTab === "html" && !hasHtml && htmlChosenFor !== generation ? "text" : chosenTab;
  const setActiveTab = (tab: TabKey) => {
    setChosenTab(tab);
    if (tab === "html") setHtmlChosenFor(generation);
  };

  useEffect(() => {
    if (emailId === null || htmlBody === "" || !hasHtml) return;
    let current = true;
    // The answer of a message no longer chosen is dropped: the generation has moved on.
    void props.onPreviewDocument(htmlBody, emailId).then((html) => {
      if (current) setSanitized({ generation, html });
    });
    return () => {
      current = false;
    };
  }, [generation]);

  if (email === null) return <NothingChosen />;
  if (props.loading) {
    return (
      <div class="viewer-loading">
        <span class="loading-dot animate-glow" />
        <span class="loading-text">Loading...</span>
      </div>
    );
  }

  const to = addressList(email.to_addresses);
  const cc = addressList(email.cc_addresses);
  const bcc = addressList(email.bcc_addresses);
  const badges: Partial<Record<TabKey, number>> = {
    attachments: props.attachments.length,
    links: props.linkChecks.length,
  };

  // Left and right move between the tabs, as in every tab strip; the tab that gets the focus opens.
  const moveBetweenTabs = (event: KeyboardEvent) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    const at = viewerTabs.findIndex((tab) => tab.key === activeTab);
    const step = event.key === "ArrowRight" ? 1 : viewerTabs.length - 1;
    const next = viewerTabs[(at + step) % viewerTabs.length]!.key;
    setActiveTab(next);
    document.getElementById(`tab-${next}`)?.focus();
  };

  const exportEmail = async () => {
    const bytes = await props.onExport(email.id);
    offerDownload(bytes, "message/rfc822", exportFilename(email.subject));
  };

  return (
    <section class="viewer">
      <header class="viewer-head">
        <div class="viewer-title-row">
          <h1 class="viewer-subject">{email.subject}</h1>
          <div class="viewer-actions">
            <ActionButton onClick={() => void exportEmail()}>Export</ActionButton>
            {confirmDelete ? (
              <>
                <ActionButton onClick={() => setConfirmDeleteFor(null)}>Cancel</ActionButton>
                <ActionButton
                  danger
                  onClick={() => {
                    setConfirmDeleteFor(null);
                    props.onDelete(email.id);
                  }}
                >
                  Confirm
                </ActionButton>
              </>
            ) : (
              <ActionButton danger onClick={() => setConfirmDeleteFor(generation)}>
                Delete
              </ActionButton>
            )}
          </div>
        </div>
        <div class="address-rows">
          <AddressRow label="From" value={fromLine(email)} from />
          <AddressRow label="To" value={to.length > 0 ? to.join(", ") : "-"} />
          {cc.length > 0 ? <AddressRow label="CC" value={cc.join(", ")} /> : null}
          {bcc.length > 0 ? <AddressRow label="BCC" value={bcc.join(", ")} /> : null}
          <AddressRow label="Date" value={formatFullDate(email.received_at)} />
          {props.smtpSession ? (
            <AddressRow label="Via" value={smtpSessionLine(props.smtpSession)} />
          ) : null}
        </div>
      </header>

      <nav class="tab-bar" role="tablist" aria-label="Views of the message" onKeyDown={moveBetweenTabs}>
        {viewerTabs.map(({ key, label, Icon }) => {
          const badge = badges[key] ?? 0;
          return (
            <button
              type="button"
              role="tab"
              key={key}
              id={`tab-${key}`}
              data-tab={key}
              aria-selected={key === activeTab}
              aria-controls="tab-panel"
              tabIndex={key === activeTab ? 0 : -1}
              class={`tab${key === activeTab ? " active" : ""}`}
              onClick={() => setActiveTab(key)}
            >
              <Icon size={14} strokeWidth={1.5} />
              {label}
              {badge > 0 ? <span class="tab-badge mono">{badge}</span> : null}
            </button>
          );
        })}
      </nav>

      <div
        class="tab-content animate-fade-in"
        key={email.id}
        id="tab-panel"
        role="tabpanel"
        aria-labelledby={`tab-${activeTab}`}
        tabIndex={0}
      >
        {activeTab === "html" ? (
          <HtmlPreview
            width={previewWidth}
            onWidth={setPreviewWidth}
            scheme={previewScheme}
            onScheme={setPreviewScheme}
            hasHtml={hasHtml}
            htmlBody={email.html_body}
            sanitizedHtml={sanitizedHtml}
            showImages={showImages}
            onToggleImages={() => setImagesShownFor(showImages ? null : generation)}
          />
        ) : activeTab === "text" ? (
          email.text_body ? (
            <CodeBlock text={email.text_body} />
          ) : (
            <EmptyState>No plain text content</EmptyState>
          )
        ) : activeTab === "source" ? (
          hasHtml ? (
            <CodeBlock text={email.html_body} />
          ) : (
            <EmptyState>No HTML source</EmptyState>
          )
        ) : activeTab === "raw" ? (
          <CodeBlock text={email.raw_source} />
        ) : activeTab === "headers" ? (
          <HeadersView headersJson={email.headers_json} />
        ) : activeTab === "attachments" ? (
          <AttachmentsView attachments={props.attachments} onSave={props.onSaveAttachment} />
        ) : activeTab === "links" ? (
          <LinksView
            linkChecks={props.linkChecks}
            onCheckAll={() => props.onRunLinkCheck(email.id)}
          />
        ) : (
          <SpamView email={email} />
        )}
      </div>
    </section>
  );
}

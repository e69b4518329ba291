// The Files tab: one card per attachment with its type, size and a Save button.
import { formatSize } from "../format";
import { PaperclipIcon } from "../icons";
import type { AttachmentMeta } from "../types";
import { ActionButton } from "./ActionButton";
import { EmptyState } from "./EmptyState";

interface Props {
  attachments: AttachmentMeta[];
  onSave: (attachment: AttachmentMeta) => void;
}

export function AttachmentsView({ attachments, onSave }: Props) {
  if (attachments.length === 0) return <EmptyState>No attachments</EmptyState>;
  return (
    <div class="attachment-list">
      {attachments.map((attachment) => (
        <div class="attachment-card" key={attachment.id}>
          <div class="attachment-tile">
            <PaperclipIcon size={16} />
          </div>
          <div class="attachment-text">
            <div class="attachment-name">{attachment.filename}</div>
            <div class="attachment-meta mono">
              {attachment.content_type} · {formatSize(attachment.size_bytes)}
            </div>
          </div>
          <ActionButton onClick={() => onSave(attachment)}>Save</ActionButton>
        </div>
      ))}
    </div>
  );
}

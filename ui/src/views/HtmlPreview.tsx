// The HTML tab: the sanitised mail in a sandboxed frame, remote content held back until asked.
import { useMemo } from "preact/hooks";
import { frameDocument, type PreviewScheme } from "../preview";
import { EmptyState } from "./EmptyState";

/** Widths a template is checked at: a phone's, a tablet's, or the column's. */
export type PreviewWidth = "phone" | "tablet" | "full";
export const previewWidths: { width: PreviewWidth; label: string }[] = [
  { width: "phone", label: "Phone 375" },
  { width: "tablet", label: "Tablet 768" },
  { width: "full", label: "Full" },
];
export const previewSchemes: { scheme: PreviewScheme; label: string }[] = [
  { scheme: "light", label: "Light" },
  { scheme: "dark", label: "Dark" },
];

interface Props {
  width: PreviewWidth;
  onWidth: (width: PreviewWidth) => void;
  scheme: PreviewScheme;
  onScheme: (scheme: PreviewScheme) => void;
  /** False for a plain-text mail: the HTML the program made from its text is not shown here. */
  hasHtml: boolean;
  htmlBody: string;
  sanitizedHtml: string;
  showImages: boolean;
  onToggleImages: () => void;
}

/**
 * Sandboxed without scripts and without its origin: the mail's markup and styles reach nothing of
 * the page (a fixed element covers the frame, not the window), and the frame's own policy, which
 * the browser enforces, decides what may load. Popups stay allowed, unsandboxed, so that a link
 * opens as it would from any mail client. The page cannot measure a frame of another origin, so
 * the frame fills the preview's height and scrolls inside.
 */
export function HtmlPreview({
  width,
  onWidth,
  scheme,
  onScheme,
  hasHtml,
  htmlBody,
  sanitizedHtml,
  showImages,
  onToggleImages,
}: Props) {
  const document = useMemo(
    () => frameDocument(sanitizedHtml, showImages, scheme),
    [sanitizedHtml, showImages, scheme],
  );

  if (!hasHtml || htmlBody === "") {
    return <EmptyState>This mail has no HTML part</EmptyState>;
  }

  return (
    <div class="html-tab">
      <div class="preview-toolbar">
        <button
          type="button"
          class={`image-toggle${showImages ? " showing" : ""}`}
          onClick={onToggleImages}
        >
          {showImages ? "Hide remote images" : "Load remote images"}
        </button>
        <span class="preview-hint">Remote images blocked by default</span>
        <span class="preview-widths" role="group" aria-label="Preview width">
          {previewWidths.map((option) => (
            <button
              type="button"
              key={option.width}
              class={`preview-width${option.width === width ? " active" : ""}`}
              aria-pressed={option.width === width}
              onClick={() => onWidth(option.width)}
            >
              {option.label}
            </button>
          ))}
        </span>
        {/* The frame's colour scheme, which its prefers-color-scheme rules follow. */}
        <span class="preview-widths preview-schemes" role="group" aria-label="Preview colour scheme">
          {previewSchemes.map((option) => (
            <button
              type="button"
              key={option.scheme}
              class={`preview-width${option.scheme === scheme ? " active" : ""}`}
              aria-pressed={option.scheme === scheme}
              onClick={() => onScheme(option.scheme)}
            >
              {option.label}
            </button>
          ))}
        </span>
      </div>
      {/* The box draws the border and the margin around the mail; the frame itself has none, as
          a padded frame puts its content where tools and hit tests do not expect it. */}
      <div class={`email-html-box preview-${width} preview-${scheme}`}>
        {/* No frame until the cleaned mail is there: one document per mail, not an empty one
            first. */}
        {sanitizedHtml === "" ? null : <iframe
          sandbox="allow-popups allow-popups-to-escape-sandbox"
          referrerpolicy="no-referrer"
          title="Message"
          class={`email-html-preview preview-${width} preview-${scheme}`}
          srcdoc={document}
        />}
      </div>
    </div>
  );
}

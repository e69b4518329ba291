// The HTML tab: the sanitised mail rendered in the page, remote images held back until asked.
import { useLayoutEffect, useRef } from "preact/hooks";
import { holdBackRemoteContent, openLinksOutside, stripImageSources } from "../preview";
import { EmptyState } from "./EmptyState";

/** Widths a template is checked at: a phone's, a tablet's, or the column's. */
export type PreviewWidth = "phone" | "tablet" | "full";
export const previewWidths: { width: PreviewWidth; label: string }[] = [
  { width: "phone", label: "Phone 375" },
  { width: "tablet", label: "Tablet 768" },
  { width: "full", label: "Full" },
];

interface Props {
  width: PreviewWidth;
  onWidth: (width: PreviewWidth) => void;
  htmlBody: string;
  sanitizedHtml: string;
  showImages: boolean;
  onToggleImages: () => void;
}

// Lives inside the shadow root, so it reaches the mail and nothing else.
const previewBaseCss = "img { max-width: 100%; height: auto; }";

/**
 * The mail goes into a shadow root of the preview container: still markup of the page itself,
 * but the mail's own style sheets (which the sanitiser keeps) style the mail alone and cannot
 * restyle the application around it.
 */
export function renderMail(container: HTMLElement, html: string, showImages: boolean): void {
  const root = container.shadowRoot ?? container.attachShadow({ mode: "open" });
  const template = document.createElement("template");
  // Parsed into an inert template first: nothing in it is fetched before it is cleaned.
  template.innerHTML = showImages ? html : stripImageSources(html);
  if (!showImages) holdBackRemoteContent(template.content);
  openLinksOutside(template.content);
  const base = document.createElement("style");
  base.textContent = previewBaseCss;
  root.replaceChildren(base, template.content);
}

export function HtmlPreview({
  width,
  onWidth,
  htmlBody,
  sanitizedHtml,
  showImages,
  onToggleImages,
}: Props) {
  const container = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (container.current) renderMail(container.current, sanitizedHtml, showImages);
  }, [sanitizedHtml, showImages, htmlBody === ""]);

  if (htmlBody === "") return <EmptyState>No HTML content</EmptyState>;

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
      </div>
      <div class={`email-html-preview preview-${width}`} ref={container} />
    </div>
  );
}

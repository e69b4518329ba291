// The document a mail is shown in: a sandboxed frame whose own policy lets the browser load
// nothing from outside until the user asks for remote images, and whose links leave the page.

/**
 * The frame's policy. Held back, only what came with the mail loads (data: addresses, which the
 * program also writes for the mail's own embedded parts); shown, images, sheets, fonts and media
 * may come from any web address. Nothing else, ever: no scripts (the sandbox forbids them as
 * well), no frames, no forms, no base address.
 */
export function framePolicy(showRemote: boolean): string {
  const remote = showRemote ? " http: https:" : "";
  return [
    "default-src 'none'",
    `img-src data:${remote}`,
    `style-src 'unsafe-inline'${remote}`,
    `font-src data:${remote}`,
    `media-src data:${remote}`,
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

/** The colour scheme the frame is shown in: a mail's `prefers-color-scheme` rules follow it. */
export type PreviewScheme = "light" | "dark";

// Inside the frame only: the mail's own rules come later and win. Dark is what a mail program in
// dark mode gives a mail that sets no colours of its own. The backdrop is the frame element's
// (styles.css), not the root's: a root background would keep the body's from filling the frame,
// as a mail's body colour does in a mail program.
const frameBaseCss = {
  light: "html{color:#1a1a2e;color-scheme:light}",
  dark: "html{color:#e4e4ec;color-scheme:dark}",
};
const frameLayoutCss = "body{margin:0}img{max-width:100%;height:auto}";

/**
 * Whether the mail has an HTML part of its own. For a plain-text mail the program stores, for its
 * callers, HTML it made from the text: each line break a `<br/>`, `<` escaped, carriage returns
 * dropped, inside `<html><body>`. That HTML is not what was sent, so it is recognised here.
 */
export function hasHtmlPart(email: { html_body: string; text_body: string }): boolean {
  if (email.html_body === "") return false;
  const made = email.text_body.replace(/\r/g, "").replace(/</g, "&lt;").replace(/\n/g, "<br/>");
  return email.html_body !== `<html><body>${made}</body></html>`;
}

const outsideLink = /^\s*(?:https?:\/\/|mailto:|tel:)/i;

/**
 * A link in the mail is the mail author's, not ours. Outside links open in a new browsing context
 * (a tab, or in the window the system's default handler), never in the frame; nothing learns
 * where the click came from. Any other link (relative, a fragment, another scheme) would resolve
 * against the page's own address: it keeps its text and loses its address.
 */
export function openLinksOutside(root: ParentNode): void {
  for (const link of root.querySelectorAll("a")) {
    const href = link.getAttribute("href");
    if (href !== null && outsideLink.test(href)) {
      link.setAttribute("target", "_blank");
      link.setAttribute("rel", "noopener noreferrer");
    } else {
      link.removeAttribute("href");
      link.removeAttribute("target");
    }
  }
}

const schemeFeature = /\(\s*prefers-color-scheme\s*:\s*(dark|light)\s*\)/gi;

/**
 * A frame's `prefers-color-scheme` follows the browser's (or the desktop's) preference, never the
 * frame element's colour scheme, so the mail's own conditions are decided here: the chosen scheme's
 * hold, the other's do not, whatever the machine prefers.
 */
export function decideColorScheme(media: string, scheme: PreviewScheme): string {
  // "(grid: 0)" holds on every screen and "(grid)" on none: a bitmap display is no grid.
  return media.replace(schemeFeature, (_, value: string) =>
    value.toLowerCase() === scheme ? "(grid: 0)" : "(grid)",
  );
}

function applyColorScheme(root: ParentNode, scheme: PreviewScheme): void {
  for (const style of root.querySelectorAll("style")) {
    const text = style.textContent ?? "";
    const decided = decideColorScheme(text, scheme);
    if (decided !== text) style.textContent = decided;
  }
  for (const element of root.querySelectorAll("[media]")) {
    element.setAttribute("media", decideColorScheme(element.getAttribute("media")!, scheme));
  }
}

/**
 * The frame's whole document for the mail's cleaned document `mail`: parsed in an inert document
 * (nothing in it loads), the policy, the referrer rule and the base style put first in its head,
 * so that the policy governs everything after it and the mail's own rules win over the base
 * style; then its links and its colour-scheme conditions settled.
 */
export function frameDocument(mail: string, showRemote: boolean, scheme: PreviewScheme = "light"): string {
  const parsed = new DOMParser().parseFromString(mail, "text/html");
  openLinksOutside(parsed.body);
  applyColorScheme(parsed, scheme);
  const element = (name: string, attributes: Record<string, string>, text = "") => {
    const made = parsed.createElement(name);
    for (const [key, value] of Object.entries(attributes)) made.setAttribute(key, value);
    made.textContent = text;
    return made;
  };
  parsed.head.prepend(
    element("meta", { charset: "utf-8" }),
    element("meta", { "http-equiv": "Content-Security-Policy", content: framePolicy(showRemote) }),
    element("meta", { name: "referrer", content: "no-referrer" }),
    element("style", {}, `${frameBaseCss[scheme]}${frameLayoutCss}`),
  );
  return `<!DOCTYPE html>${parsed.documentElement.outerHTML}`;
}

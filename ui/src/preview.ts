// Holding back remote content in a mail's HTML until the user asks for it, and keeping its links
// from taking the page away.

// Empties the first src attribute of every <img> tag: the value is dropped before the markup
// reaches the document, so the browser never requests it.
const imageSource = /(<img[^>]*?)src\s*=\s*["'][^"']*["']/gi;

export function stripImageSources(html: string): string {
  return html.replace(imageSource, '$1src=""');
}

const cssUrl = /url\(\s*("[^"]*"|'[^']*'|[^)"']*)\s*\)/gi;

function isRemote(address: string): boolean {
  return /^\s*(?:https?:)?\/\//i.test(address);
}

/** Replaces every url(...) that points at another host with an empty url(). */
export function stripRemoteCssUrls(css: string): string {
  return css.replace(cssUrl, (whole, inner: string) => {
    const address = inner.replace(/^["']|["']$/g, "");
    return isRemote(address) ? "url()" : whole;
  });
}

/**
 * The second line of defence, run on the parsed (still inert) markup: the text pattern above can
 * be fooled by an attribute value that itself contains "src=", and a mail's style sheet can fetch
 * remote backgrounds. Images must stay blank and backgrounds unloaded until the user asks.
 */
export function holdBackRemoteContent(root: DocumentFragment): void {
  for (const image of root.querySelectorAll("img")) {
    if (image.getAttribute("src")) image.setAttribute("src", "");
  }
  for (const element of root.querySelectorAll("[style]")) {
    const style = element.getAttribute("style") ?? "";
    const held = stripRemoteCssUrls(style);
    if (held !== style) element.setAttribute("style", held);
  }
  for (const sheet of root.querySelectorAll("style")) {
    const css = sheet.textContent ?? "";
    const held = stripRemoteCssUrls(css);
    if (held !== css) sheet.textContent = held;
  }
}

const outsideLink = /^\s*(?:https?:\/\/|mailto:|tel:)/i;

/**
 * A link in the mail is the mail author's, not ours: followed in place it would replace the page
 * (served over HTTP, the tab leaves the application). Outside links open on their own, in a new tab
 * or, in the window, in the system's default handler; nothing learns where the click came from.
 */
export function openLinksOutside(root: DocumentFragment): void {
  for (const link of root.querySelectorAll("a[href]")) {
    if (!outsideLink.test(link.getAttribute("href") ?? "")) continue;
    link.setAttribute("target", "_blank");
    link.setAttribute("rel", "noopener noreferrer");
  }
}

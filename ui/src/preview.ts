// Holding back remote content in a mail's HTML until the user asks for it.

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

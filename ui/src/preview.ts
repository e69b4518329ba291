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

// Inside the frame only: the mail's own rules come later and win.
const frameBaseCss =
  "html{color:#1a1a2e;background:#fdfdfd;color-scheme:light}body{margin:0}" +
  "img{max-width:100%;height:auto}";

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

/**
 * The frame's whole document for the sanitised `html`. The markup is parsed as the body of a
 * document, as the sanitiser wrote it for, in an inert document (nothing in it loads), for the
 * links; the frame parses the result in the same place again.
 */
export function frameDocument(html: string, showRemote: boolean): string {
  const parsed = new DOMParser().parseFromString(`<!DOCTYPE html><body>${html}`, "text/html");
  openLinksOutside(parsed.body);
  return (
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" +
    `<meta http-equiv="Content-Security-Policy" content="${framePolicy(showRemote)}">` +
    '<meta name="referrer" content="no-referrer">' +
    `<style>${frameBaseCss}</style></head><body>${parsed.body.innerHTML}</body></html>`
  );
}

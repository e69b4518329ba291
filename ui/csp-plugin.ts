// Computes the page's Content-Security-Policy after the build: the SHA-256 of every inline script
// left in the built host document goes into script-src, so no 'unsafe-inline' is needed there.
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";

export const releaseOrigin = "https://releases.quillmere.dev";

// Classic inline scripts only: a <script> with a src attribute is an external file under 'self'.
const inlineScript = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;

export function inlineScriptHashes(html: string): string[] {
  const hashes: string[] = [];
  for (const match of html.matchAll(inlineScript)) {
    const attributes = match[1] ?? "";
    if (/\bsrc\s*=/i.test(attributes)) continue;
    const body = match[2] ?? "";
    hashes.push(`'sha256-${createHash("sha256").update(body, "utf8").digest("base64")}'`);
  }
  return hashes;
}

export function contentSecurityPolicy(html: string): string {
  const directives = [
    "default-src 'self'",
    // The mail's preview is a frame written from the page (srcdoc), and such a frame is held to
    // this policy as well as to its own. Its own policy keeps everything remote out until the
    // user asks for remote content; this one must then let that through, or the button would do
    // nothing: remote images, style sheets and fonts, and inline styles (the views set style
    // attributes too).
    "style-src 'self' 'unsafe-inline' http: https:",
    "font-src 'self' data: http: https:",
    "img-src 'self' data: http: https:",
    `connect-src 'self' ${releaseOrigin}`,
    ["script-src 'self'", ...inlineScriptHashes(html)].join(" "),
  ];
  return directives.join("; ");
}

export function cspPlugin(): Plugin {
  let outDir = "dist";
  return {
    name: "quillmere-csp",
    apply: "build",
    configResolved(config) {
      outDir = join(config.root, config.build.outDir);
    },
    writeBundle() {
      const html = readFileSync(join(outDir, "index.html"), "utf8");
      if (inlineScriptHashes(html).length === 0) {
        this.error("the host document lost its inline theme script");
      }
      writeFileSync(join(outDir, "csp.txt"), contentSecurityPolicy(html));
    },
  };
}

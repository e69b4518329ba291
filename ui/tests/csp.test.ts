import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { contentSecurityPolicy, inlineScriptHashes } from "../csp-plugin";

const theme = 'document.documentElement.setAttribute("data-theme","light")';
const sha = (text: string) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

describe("content security policy", () => {
  it("hashes exactly the inline scripts, not external ones", () => {
    const html = `<head><script>${theme}</script><script type="module" crossorigin src="/assets/index.js"></script></head>`;
    expect(inlineScriptHashes(html)).toEqual([sha(theme)]);
  });

  it("hashes the script's text byte for byte, whitespace included", () => {
    expect(inlineScriptHashes(`<script>\n${theme}\n</script>`)).toEqual([sha(`\n${theme}\n`)]);
  });

  it("writes the directives in order, with the hash in script-src and no inline scripts", () => {
    const policy = contentSecurityPolicy(`<script>${theme}</script>`);
    expect(policy).toBe(
      [
        "default-src 'self'",
        "style-src 'self' 'unsafe-inline' http: https:",
        "font-src 'self' data: http: https:",
        "img-src 'self' data: http: https:",
        "connect-src 'self' https://releases.quillmere.dev",
        `script-src 'self' ${sha(theme)}`,
      ].join("; "),
    );
  });
});

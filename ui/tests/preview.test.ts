import { describe, expect, it } from "vitest";
import { decideColorScheme, frameDocument, framePolicy, hasHtmlPart, openLinksOutside } from "../src/preview";

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, "text/html");
}

describe("framePolicy", () => {
  it("admits only what came with the mail while remote content is held back", () => {
    expect(framePolicy(false)).toBe(
      "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; " +
        "media-src data:; base-uri 'none'; form-action 'none'",
    );
  });

  it("adds web addresses for images, sheets, fonts and media once asked, and nothing else", () => {
    expect(framePolicy(true)).toBe(
      "default-src 'none'; img-src data: http: https:; style-src 'unsafe-inline' http: https:; " +
        "font-src data: http: https:; media-src data: http: https:; base-uri 'none'; form-action 'none'",
    );
  });
});

describe("frameDocument", () => {
  it("puts the policy and the base style first in the mail's head, before the mail's own sheets", () => {
    const mail =
      '<!DOCTYPE html><html lang="en"><head><style>p{color:red}</style></head>' +
      '<body bgcolor="#eeeeee"><p>Hi</p><img src="https://t.example/p.png"></body></html>';
    const doc = parse(frameDocument(mail, false));
    const head = [...doc.head.children].map((e) => e.outerHTML);
    expect(head).toEqual([
      '<meta charset="utf-8">',
      `<meta http-equiv="Content-Security-Policy" content="${framePolicy(false)}">`,
      '<meta name="referrer" content="no-referrer">',
      expect.stringMatching(/^<style>html\{color:#1a1a2e;color-scheme:light\}body\{margin:0\}/),
      "<style>p{color:red}</style>",
    ]);
    expect(doc.documentElement.getAttribute("lang")).toBe("en");
    expect(doc.body.getAttribute("bgcolor")).toBe("#eeeeee");
    expect(doc.body.querySelector("p")!.textContent).toBe("Hi");
    // The source stays: the frame's policy, not the markup, keeps it from loading.
    expect(doc.body.querySelector("img")!.getAttribute("src")).toBe("https://t.example/p.png");
  });

  it("writes the policy that matches the choice", () => {
    const doc = parse(frameDocument("<p>x</p>", true));
    expect(doc.head.querySelector('meta[http-equiv="Content-Security-Policy"]')!.getAttribute("content")).toBe(
      framePolicy(true),
    );
  });
});

describe("openLinksOutside", () => {
  it.each([
    ["https://example.com/a", true],
    [" HTTP://example.com/b", true],
    ["mailto:ada@example.com", true],
    ["tel:+15550100", true],
    ["#section-2", false],
    ["/relative/path", false],
    ["ftp://example.com/file", false],
  ])("%s opens outside: %s", (href, outside) => {
    const doc = parse(`<a href="${href}" target="_self" rel="opener">link</a><a name="anchor">no href</a>`);
    openLinksOutside(doc.body);
    const [link, anchor] = doc.body.querySelectorAll("a");
    expect(link!.getAttribute("href")).toBe(outside ? href : null);
    expect(link!.getAttribute("target")).toBe(outside ? "_blank" : null);
    if (outside) expect(link!.getAttribute("rel")).toBe("noopener noreferrer");
    expect(link!.textContent).toBe("link");
    expect(anchor!.hasAttribute("target")).toBe(false);
  });
});

describe("decideColorScheme", () => {
  it.each([
    ["@media (prefers-color-scheme: dark){p{color:#fff}}", "dark", "@media (grid: 0){p{color:#fff}}"],
    ["@media (prefers-color-scheme: dark){p{color:#fff}}", "light", "@media (grid){p{color:#fff}}"],
    ["@media screen and (PREFERS-COLOR-SCHEME:Light) and (max-width:600px){}", "light", "@media screen and (grid: 0) and (max-width:600px){}"],
    ["@media (max-width: 600px){.a{width:100%}}", "dark", "@media (max-width: 600px){.a{width:100%}}"],
  ] as const)("%s in %s", (css, scheme, want) => {
    expect(decideColorScheme(css, scheme)).toBe(want);
  });

  it("decides the mail's style elements and media attributes in the frame's document", () => {
    const mail =
      "<style>@media (prefers-color-scheme: dark){.x{color:#fff}}</style>" +
      '<picture><source media="(prefers-color-scheme: dark)" srcset="data:image/png;base64,AA"><img alt="logo"></picture>';
    const doc = parse(frameDocument(mail, false, "dark"));
    expect(doc.body.querySelector("style")!.textContent).toBe("@media (grid: 0){.x{color:#fff}}");
    expect(doc.body.querySelector("source")!.getAttribute("media")).toBe("(grid: 0)");
    expect(doc.head.querySelector("style")!.textContent).toContain("color-scheme:dark");
  });
});

describe("hasHtmlPart", () => {
  // What the program stores as html_body for a plain-text mail, and mails that have HTML.
  it.each([
    ["a < b\r\nc", "<html><body>a &lt; b<br/>c</body></html>", false],
    ["", "<html><body></body></html>", false],
    ["anything", "", false],
    ["a\nb", "<p>a<br>b</p>", true],
    ["a\nb", "<html><body>a<br/>b</body></html>\n", true],
    ["", "<html><body>x</body></html>", true],
  ])("text %j, html %j: %s", (text_body, html_body, want) => {
    expect(hasHtmlPart({ text_body, html_body })).toBe(want);
  });
});

import { describe, expect, it } from "vitest";
import { frameDocument, framePolicy, openLinksOutside } from "../src/preview";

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
  it("puts the policy first in the head and the mail in the body", () => {
    const mail = '<style>p{color:red}</style><p>Hi</p><img src="https://t.example/p.png">';
    const doc = parse(frameDocument(mail, false));
    const first = doc.head.firstElementChild!;
    const policy = doc.head.querySelector('meta[http-equiv="Content-Security-Policy"]')!;
    expect(first.getAttribute("charset")).toBe("utf-8");
    expect(policy.getAttribute("content")).toBe(framePolicy(false));
    expect(policy.previousElementSibling).toBe(first);
    expect(doc.body.querySelector("p")!.textContent).toBe("Hi");
    // The source stays: the frame's policy, not the markup, keeps it from loading.
    expect(doc.body.querySelector("img")!.getAttribute("src")).toBe("https://t.example/p.png");
    expect(doc.body.querySelector("style")!.textContent).toBe("p{color:red}");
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

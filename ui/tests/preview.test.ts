import { describe, expect, it } from "vitest";
import { holdBackRemoteContent, openLinksOutside, stripImageSources, stripRemoteCssUrls } from "../src/preview";

describe("stripImageSources", () => {
  const cases = [
    {
      name: "a remote address",
      html: '<p><img src="https://track.example.com/p.gif" alt="x"></p>',
      want: '<p><img src="" alt="x"></p>',
    },
    {
      name: "attributes before the source stay",
      html: '<img width="10" alt="logo" src="http://example.com/logo.png">',
      want: '<img width="10" alt="logo" src="">',
    },
    { name: "single quotes", html: "<img src='https://example.com/a.png'>", want: '<img src="">' },
    { name: "upper case", html: '<IMG SRC="https://example.com/a.png">', want: '<IMG src="">' },
    {
      name: "spaces around the equals sign",
      html: '<img src = "https://example.com/a.png">',
      want: '<img src="">',
    },
    {
      name: "embedded data and part references are emptied too",
      html: '<img src="data:image/png;base64,AAAA"><img src="cid:logo@x">',
      want: '<img src=""><img src="">',
    },
    {
      name: "every image, across lines",
      html: '<img src="https://a.example/1.png">\n<div>text</div>\n<img\nsrc="https://a.example/2.png">',
      want: '<img src="">\n<div>text</div>\n<img\nsrc="">',
    },
    {
      name: "links and other tags are left alone",
      html: '<a href="https://example.com/src=1">src="x"</a>',
      want: '<a href="https://example.com/src=1">src="x"</a>',
    },
    { name: "no images", html: "<p>hello</p>", want: "<p>hello</p>" },
  ];
  it.each(cases)("$name", ({ html, want }) => {
    expect(stripImageSources(html)).toBe(want);
  });
});

describe("stripRemoteCssUrls", () => {
  const cases = [
    { css: "background:url(https://t.example/a.png)", want: "background:url()" },
    { css: "background:url('http://t.example/a.png')", want: "background:url()" },
    { css: 'background:url( "//t.example/a(1).png" )', want: "background:url()" },
    { css: "background:URL(HTTPS://T.EXAMPLE/A.PNG)", want: "background:url()" },
    { css: "background:url(data:image/png;base64,AAAA)", want: "background:url(data:image/png;base64,AAAA)" },
    { css: "background:url(cid:part1)", want: "background:url(cid:part1)" },
    { css: "color:red", want: "color:red" },
  ];
  it.each(cases)("$css", ({ css, want }) => {
    expect(stripRemoteCssUrls(css)).toBe(want);
  });
});

describe("holdBackRemoteContent", () => {
  function held(html: string): HTMLTemplateElement {
    const template = document.createElement("template");
    template.innerHTML = html;
    holdBackRemoteContent(template.content);
    return template;
  }

  it("blanks an image whose source the text pattern could not reach", () => {
    // The pattern stops at the first "src=" it sees, here inside the alt text; the real source
    // would otherwise survive and be fetched.
    const html = stripImageSources(`<img alt="src='x'" src="https://t.example/pixel.gif">`);
    expect(html).toContain('src="https://t.example/pixel.gif"');
    const image = held(html).content.querySelector("img")!;
    expect(image.getAttribute("src") ?? "").toBe("");
  });

  it("blanks remote backgrounds in style attributes and style sheets", () => {
    const template = held(
      '<style>td{background:url(https://t.example/bg.png)}</style>' +
        '<div style="background-image:url(https://t.example/d.png);color:red">x</div>',
    );
    expect(template.content.querySelector("style")!.textContent).toBe("td{background:url()}");
    expect(template.content.querySelector("div")!.getAttribute("style")).toBe(
      "background-image:url();color:red",
    );
  });

  it("leaves images without a source alone", () => {
    const template = held('<img alt="a">');
    expect(template.content.querySelector("img")!.hasAttribute("src")).toBe(false);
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
    const template = document.createElement("template");
    template.innerHTML = `<a href="${href}" target="_self" rel="opener">link</a><a name="anchor">no href</a>`;
    openLinksOutside(template.content);
    const [link, anchor] = template.content.querySelectorAll("a");
    expect(link!.getAttribute("target")).toBe(outside ? "_blank" : "_self");
    expect(link!.getAttribute("rel")).toBe(outside ? "noopener noreferrer" : "opener");
    expect(anchor!.hasAttribute("target")).toBe(false);
  });
});

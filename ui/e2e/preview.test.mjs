// The mail's preview in Chromium against `quillmere --headless`: what the browser loads before and
// after "Load remote images", embedded images, a mail that tries to cover the window, a hostile
// mail being cleaned while other commands answer, and saving a large attachment.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, markPreview, previewLoaded, sendMail, sleep, startImageHost, startProgram } from "./harness.mjs";

// A one-pixel PNG, as an inline data: address and as the mail's own part.
const pixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

let serial = 0;

/** multipart/related: the HTML and an inline PNG part with a Content-ID. */
function relatedMail({ subject, html, contentId = "logo@e2e" }) {
  const boundary = `rel-${++serial}`;
  return [
    "From: Ada Sender <ada@example.com>",
    "To: dev@example.com",
    `Subject: ${subject}`,
    `Message-ID: <preview-${serial}@example.com>`,
    "MIME-Version: 1.0",
    `Content-Type: multipart/related; boundary="${boundary}"`,
    "",
    `--${boundary}`,
    "Content-Type: text/html; charset=utf-8",
    "",
    html,
    `--${boundary}`,
    'Content-Type: image/png; name="logo.png"',
    `Content-ID: <${contentId}>`,
    "Content-Disposition: inline",
    "Content-Transfer-Encoding: base64",
    "",
    pixel,
    `--${boundary}--`,
    "",
  ].join("\r\n");
}

describe("the mail's preview", { concurrency: false }, () => {
  let program;
  let browser;
  let images;

  const send = (data) => sendMail(program.smtpPort, { from: "ada@example.com", to: ["dev@example.com"], data });
  const invoke = async (command, args) => {
    const response = await fetch(`${program.base}/api/invoke/${command}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    if (!response.ok) throw new Error(`${command}: ${response.status} ${await response.text()}`);
    return response.json();
  };

  before(async () => {
    program = await startProgram();
    browser = await launchBrowser();
    images = await startImageHost();
  });

  after(async () => {
    await browser?.close();
    await images?.close();
    await program?.stop();
  });

  async function openPage() {
    await invoke("delete_all_emails", {});
    // The program's own link check would request the mail's addresses from the image host too;
    // what is counted here is the browser's.
    await invoke("update_setting", { key: "link_check_enabled", value: "false" });
    const page = await browser.context.newPage();
    await page.goto(program.base);
    await page.getByText("No emails yet").waitFor();
    return page;
  }

  const frame = (page) => page.frameLocator("iframe.email-html-preview");

  /** Whether the image with this alt text inside the preview has loaded as a picture. */
  const pictureShown = (page, alt) =>
    frame(page)
      .locator(`img[alt="${alt}"]`)
      .evaluate((image) => image.complete && image.naturalWidth === 1);

  it("loads nothing remote until asked, and the mail's own pictures always", async () => {
    const o = images.origin;
    const html = [
      `<style>@import url("${o}/import.css");</style>`,
      `<style>@font-face{font-family:Remote;src:url(${o}/font.woff)} .f{font-family:Remote}</style>`,
      '<p>Remote content below</p><span class="f">In a remote font</span>',
      `<img alt="plain" src="${o}/img.png">`,
      `<img srcset="${o}/srcset.png 1x" alt="s">`,
      `<table background="${o}/background.png"><tr><td>t</td></tr></table>`,
      // Escapes a pattern over the text misses: an escaped letter of the address, of "url", and
      // escaped slashes; and image-set() instead of url().
      `<div style="background:url(\\68${o.slice(1)}/escaped-scheme.png);height:4px">a</div>`,
      `<div style="background:\\75rl(${o}/escaped-url.png);height:4px">b</div>`,
      `<div style="background:url(${o.replace(/\//g, "\\/")}/escaped-slash.png);height:4px">c</div>`,
      `<div style='background-image:image-set("${o}/image-set.png" 1x);height:4px'>d</div>`,
      `<link rel="stylesheet" href="${o}/link.css">`,
      `<style>.bg{background-image:url(${o}/class-rule.png);height:4px}</style><div class="bg">e</div>`,
      `<svg width="4" height="4"><image href="${o}/svg.png" width="4" height="4"/></svg>`,
      `<video poster="${o}/poster.png"></video>`,
      `<img alt="inline" src="data:image/png;base64,${pixel}">`,
      '<img alt="embedded" src="cid:logo@e2e">',
      '<img src="cid:missing@e2e" alt="missing">',
    ].join("\r\n");
    const page = await openPage();
    await send(relatedMail({ subject: "Remote references", html }));
    await page.locator(".message-row", { hasText: "Remote references" }).click();
    await frame(page).getByText("Remote content below").waitFor();

    // The mail's own pictures show at once; the part is still listed among the files.
    for (const id of ["inline", "embedded"]) {
      for (let i = 0; i < 100 && !(await pictureShown(page, id)); i++) await sleep(50);
      assert.equal(await pictureShown(page, id), true, id);
    }
    assert.equal(await frame(page).locator('img[alt="missing"]').getAttribute("src"), null);
    assert.equal(await page.locator('.tab[data-tab="attachments"]').textContent(), "Files1");
    await previewLoaded(page);
    assert.deepEqual(images.requests, [], "requested before the user asked");

    await markPreview(page, "held back");
    await page.getByText("Load remote images").click();
    // Everything the cleaner keeps, fetched by the browser: images, backgrounds, sources, the
    // sheets and the font.
    const expected = [
      "/background.png",
      "/class-rule.png",
      "/escaped-scheme.png",
      "/escaped-slash.png",
      "/escaped-url.png",
      "/font.woff",
      "/image-set.png",
      "/img.png",
      "/import.css",
      "/link.css",
      "/srcset.png",
    ];
    const fetched = () => [...new Set(images.requests)].sort();
    await previewLoaded(page, "held back");
    assert.deepEqual(fetched(), expected);
    await frame(page).getByText("Remote content below").waitFor();
    assert.equal(await pictureShown(page, "plain"), true);
    assert.equal(await pictureShown(page, "inline"), true);
    assert.equal(await pictureShown(page, "embedded"), true);

    // Held back again: a reload of the frame fetches nothing more.
    const count = images.requests.length;
    await markPreview(page, "loaded");
    await page.getByText("Hide remote images").click();
    await previewLoaded(page, "loaded");
    await frame(page).getByText("Remote content below").waitFor();
    assert.equal(images.requests.length, count);
    await page.close();
  });

  // What a browser does with the cleaned documents, not what the cleaner's lists say: each vector's
  // document is opened in a page of its own with scripts on and no sandbox, where anything left
  // that runs would show as a dialog, a changed title or a navigation.
  it("leaves nothing that runs in the documents of script vectors, even where scripts may run", async () => {
    const vectors = [
      "<img src=x onerror=alert(1)>",
      '<a href="javascript:alert(1)" id="go">x</a>',
      '<a href=" &#x0A;java&#x09;script:alert(1)" id="go">x</a>',
      '<a href="&#106;&#97;vascript&#58;alert(1)" id="go">x</a>',
      '<img src="data:image/svg+xml,&lt;svg onload=alert(1)&gt;">',
      '<body onload="alert(1)"><p>b</p></body>',
      '<details open ontoggle="alert(1)"><summary>s</summary>d',
      "<svg><script>alert(1)</script></svg>",
      "<svg onload=alert(1)><style><img src=x onerror=alert(1)>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
      "<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>",
      '<svg></p><style><a id="</style><img src=1 onerror=alert(1)>">',
      '<noscript><p title="</noscript><img src=x onerror=alert(1)>">',
      "<template><style></template><img src=x onerror=alert(1)></style></template>",
      "<style><style/><img src=x onerror=alert(1)></style>",
      "<!--><img src=x onerror=alert(1)>-->",
      "<![CDATA[><img src=x onerror=alert(1)>]]>",
      '<iframe srcdoc="<script>alert(1)</script>"></iframe><object data="javascript:alert(1)"></object>',
      '<meta http-equiv="refresh" content="0;url=javascript:alert(1)"><base href="javascript:/">',
      '<form action="javascript:alert(1)"><button formaction="javascript:alert(1)" id="go">b</button></form>',
      '<table background="javascript:alert(1)"><tr><td>t</td></tr></table>',
      '<img srcset="javascript:alert(1) 1x"><link rel="import" href="javascript:alert(1)">',
      "<script>document.title='ran'</script><p>text</p>",
      '<div style="background:url(javascript:alert(1))">s</div>',
    ];
    const page = await browser.context.newPage();
    const dialogs = [];
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      void dialog.dismiss();
    });
    for (const html of vectors) {
      const document = await invoke("preview_document", { html });
      await page.setContent(document.replace("<head>", "<head><title>clean</title>"));
      // A click on what was a link or a button: javascript: there would run now.
      if ((await page.locator("#go").count()) > 0) await page.locator("#go").click({ timeout: 2000 }).catch(() => {});
      assert.deepEqual(dialogs, [], `${html} -> ${document}`);
      assert.equal(await page.title(), "clean", `${html} -> ${document}`);
      assert.equal(page.url(), "about:blank", `${html} -> ${document}`);
    }
    await page.close();
  });

  it("keeps a mail that covers the window inside its box", async () => {
    const html = [
      "<style>:host{position:fixed!important;inset:0!important;z-index:2147483647!important}",
      "html,body{position:fixed!important;inset:0!important}</style>",
      '<div style="position:fixed;inset:0;z-index:2147483647;background:rgb(255,0,0)">Covering</div>',
      '<p style="position:fixed;top:-2000px;left:-2000px;width:9000px;height:9000px">Far</p>',
    ].join("");
    const page = await openPage();
    await send(relatedMail({ subject: "Cover everything", html }));
    await page.locator(".message-row", { hasText: "Cover everything" }).click();
    await frame(page).getByText("Covering").waitFor();
    const hits = await page.evaluate(() => {
      const at = (selector) => {
        const box = document.querySelector(selector).getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return hit?.closest(selector) ? selector : (hit?.className ?? String(hit));
      };
      return [at(".sidebar"), at(".message-list"), at(".status-bar"), at(".viewer-head"), at(".preview-toolbar")];
    });
    assert.deepEqual(hits, [".sidebar", ".message-list", ".status-bar", ".viewer-head", ".preview-toolbar"]);
    // Clicks still reach the application.
    await page.getByText("Clear all").click();
    await page.locator(".clear-confirm").waitFor();
    await page.close();
  });

  it("answers other commands while a hostile mail is cleaned, and cleans it safely", async () => {
    // 1 MiB of a shape that kept the parser restructuring: a link misnested around blocks.
    const piece = "<a href=x><div><a href=y>x";
    const lines = [];
    let size = 0;
    while (size < 1024 * 1024) {
      const line = piece.repeat(30);
      lines.push(line);
      size += line.length + 2;
    }
    const hostile = `<p onclick="alert(1)">start</p>\r\n${lines.join("\r\n")}`;
    const page = await openPage();
    await send(relatedMail({ subject: "Hostile shape", html: hostile }));
    await page.locator(".message-row", { hasText: "Hostile shape" }).waitFor();

    // Six cleanings queued one behind the other, then the totals: the totals do not wait for
    // them. On the command thread they would have come after all six. The first answer, which
    // takes its cleaning's time, says that all six requests (sent together) are there.
    const order = [];
    const cleanings = [1, 2, 3, 4, 5, 6].map((n) =>
      invoke("sanitize_html", { html: hostile }).then((clean) => {
        order.push(`sanitize ${n}`);
        return clean;
      }),
    );
    await Promise.race(cleanings);
    const stats = await invoke("get_stats", {});
    order.push("get_stats");
    assert.deepEqual(stats, { total: 1, unread: 1 });
    const [clean] = await Promise.all(cleanings);
    assert.ok(order.indexOf("get_stats") < order.indexOf("sanitize 6"), order.join(", "));

    assert.doesNotMatch(clean, /onclick|<script/i);
    assert.equal(await invoke("sanitize_html", { html: clean }), clean, "a second pass changed it");

    // Choosing it in the page: the preview shows it, and the page keeps answering meanwhile.
    await page.locator(".message-row", { hasText: "Hostile shape" }).click();
    await page.getByTestId("status-total").filter({ hasText: "1 email" }).waitFor();
    await frame(page).getByText("start").waitFor({ timeout: 60_000 });
    await page.close();
  });

  /** The computed value of `property` of the element with this id inside the preview. */
  const styleIn = (page, id, property) =>
    frame(page)
      .locator(`#${id}`)
      .evaluate((element, property) => getComputedStyle(element).getPropertyValue(property), property);

  it("lays the mail out at the chosen width, with its own media queries", async () => {
    const html = [
      "<style>.cols{display:flex}.col{width:50%}",
      "@media (max-width: 480px){.cols{display:block}.col{width:100%}}",
      "@media (min-width: 700px) and (max-width: 800px){.cols{outline:3px solid rgb(0,128,0)}}</style>",
      '<div class="cols" id="cols"><div class="col" id="left">Left column</div><div class="col">Right</div></div>',
    ].join("");
    const page = await openPage();
    await send(relatedMail({ subject: "Media queries", html }));
    await page.locator(".message-row", { hasText: "Media queries" }).click();
    await frame(page).getByText("Left column").waitFor();
    const widthIn = () => frame(page).locator("html").evaluate((root) => root.clientWidth);

    await page.getByText("Phone 375").click();
    await frame(page).getByText("Left column").waitFor();
    assert.equal(await widthIn(), 375);
    assert.equal(await styleIn(page, "cols", "display"), "block");
    assert.equal(await styleIn(page, "left", "width"), "375px");

    await page.getByText("Tablet 768").click();
    await frame(page).getByText("Left column").waitFor();
    assert.equal(await widthIn(), 768);
    assert.equal(await styleIn(page, "cols", "display"), "flex");
    assert.equal(await styleIn(page, "cols", "outline-color"), "rgb(0, 128, 0)");
    await page.close();
  });

  it("shows the mail's dark rules in the dark scheme, whatever the browser prefers", async () => {
    const html = [
      "<style>.card{background:rgb(255,255,255);color:rgb(0,0,0)}",
      "@media (prefers-color-scheme: dark){.card{background:rgb(0,0,0);color:rgb(255,255,255)}}",
      "@media (prefers-color-scheme: light){.card{border-left:2px solid rgb(0,0,255)}}</style>",
      '<div class="card" id="card">Card</div>',
    ].join("");
    const page = await openPage();
    // The browser says dark: the Light choice still shows the light mail.
    await page.emulateMedia({ colorScheme: "dark" });
    await send(relatedMail({ subject: "Dark rules", html }));
    await page.locator(".message-row", { hasText: "Dark rules" }).click();
    await frame(page).getByText("Card").waitFor();
    assert.equal(await styleIn(page, "card", "background-color"), "rgb(255, 255, 255)");
    assert.equal(await styleIn(page, "card", "border-left-color"), "rgb(0, 0, 255)");

    await page.emulateMedia({ colorScheme: "light" });
    await page.locator(".preview-schemes").getByRole("button", { name: "Dark", exact: true }).click();
    await frame(page).locator("#card").filter({ hasText: "Card" }).waitFor();
    for (let i = 0; i < 50 && (await styleIn(page, "card", "color")) !== "rgb(255, 255, 255)"; i++) await sleep(50);
    assert.equal(await styleIn(page, "card", "background-color"), "rgb(0, 0, 0)");
    assert.equal(await styleIn(page, "card", "color"), "rgb(255, 255, 255)");
    assert.equal(await styleIn(page, "card", "border-left-style"), "none");
    await page.close();
  });

  // Two of the benchmark's templates, made by their own tools (bench/templates), sent as base64
  // as their tools' mailers would.
  const templateMail = (subject, name) => {
    const html = readFileSync(join(import.meta.dirname, "../../bench/templates", name));
    return [
      "From: ada@example.com",
      "To: dev@example.com",
      `Subject: ${subject}`,
      "MIME-Version: 1.0",
      "Content-Type: text/html; charset=utf-8",
      "Content-Transfer-Encoding: base64",
      "",
      html.toString("base64").replace(/.{76}/g, "$&\r\n"),
      "",
    ].join("\r\n");
  };

  it("shows a template's button with its colours, and stacks its columns on a phone", async () => {
    const page = await openPage();
    await send(templateMail("Cerberus welcome", "mailgen/cerberus-welcome.html"));
    await send(templateMail("Foundation hero", "foundation-emails/hero.html"));

    await page.locator(".message-row", { hasText: "Cerberus welcome" }).click();
    const button = frame(page).locator("td.button-td");
    await button.waitFor();
    // White on the cell's green: the text is the link's, coloured by a span of its own.
    const colours = await button.evaluate((cell) => [
      getComputedStyle(cell).backgroundColor,
      getComputedStyle(cell.querySelector("a span")).color,
    ]);
    assert.deepEqual(colours, ["rgb(34, 188, 102)", "rgb(255, 255, 255)"]);

    await page.locator(".message-row", { hasText: "Foundation hero" }).click();
    const columns = frame(page).locator("th.small-12.large-6.columns");
    await columns.first().waitFor();
    const boxes = () => columns.evaluateAll((cells) => cells.slice(0, 2).map((cell) => cell.getBoundingClientRect().toJSON()));
    await page.getByText("Tablet 768").click();
    let [left, right] = await boxes();
    for (let i = 0; i < 50 && left.top !== right.top; i++) [left, right] = (await sleep(50), await boxes());
    assert.equal(left.top, right.top, "side by side at 768 px");
    assert.ok(right.left >= left.right, "side by side at 768 px");
    await page.getByText("Phone 375").click();
    await columns.first().waitFor();
    let stacked = await boxes();
    for (let i = 0; i < 50 && stacked[1].top < stacked[0].bottom; i++) stacked = (await sleep(50), await boxes());
    assert.ok(stacked[1].top >= stacked[0].bottom, `stacked at 375 px: ${JSON.stringify(stacked)}`);
    assert.equal(stacked[1].left, stacked[0].left);
    await page.close();
  });

  it("opens a plain-text mail on its text", async () => {
    const page = await openPage();
    await send(
      [
        "From: ada@example.com",
        "To: dev@example.com",
        "Subject: Only text",
        "Content-Type: text/plain; charset=utf-8",
        "",
        "Just words, <no markup>.",
        "",
      ].join("\r\n"),
    );
    await page.locator(".message-row", { hasText: "Only text" }).click();
    await page.locator(".code-block", { hasText: "Just words, <no markup>." }).waitFor();
    assert.equal(await page.locator('.tab[data-tab="text"]').getAttribute("aria-selected"), "true");
    await page.locator('.tab[data-tab="html"]').click();
    await page.getByText("This mail has no HTML part").waitFor();
    assert.equal(await page.getByText("Load remote images").count(), 0);
    assert.equal(await page.locator("iframe").count(), 0);
    await page.close();
  });

  it("saves a 50 MiB attachment with the same bytes", async () => {
    const page = await openPage();
    const boundary = "big-boundary";
    await send(
      [
        "From: ada@example.com",
        "To: dev@example.com",
        "Subject: Big file",
        "MIME-Version: 1.0",
        `Content-Type: multipart/mixed; boundary="${boundary}"`,
        "",
        `--${boundary}`,
        "Content-Type: text/plain",
        "",
        "See the file.",
        `--${boundary}`,
        'Content-Type: application/octet-stream; name="big.bin"',
        'Content-Disposition: attachment; filename="big.bin"',
        "Content-Transfer-Encoding: base64",
        "",
        "AAEC",
        `--${boundary}--`,
        "",
      ].join("\r\n"),
    );
    // SMTP takes at most 50 MiB of message, which base64 makes of 37 MiB: the file's content is
    // put in place in the store, as a larger limit would have stored it.
    const bytes = randomBytes(50 * 1024 * 1024);
    const file = join(program.dataDir, "big.bin");
    writeFileSync(file, bytes);
    execFileSync("python3", [
      "-c",
      "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); d=open(sys.argv[2],'rb').read();" +
        "c.execute(\"UPDATE attachment SET content=?, size_bytes=? WHERE filename='big.bin'\", (d, len(d)));" +
        "c.commit()",
      join(program.dataDir, "quillmere.db"),
      file,
    ]);
    await page.locator(".message-row", { hasText: "Big file" }).click();
    await page.locator('.tab[data-tab="attachments"]').click();
    await page.getByText("50.0 MB").waitFor();
    const [download] = await Promise.all([
      page.waitForEvent("download", { timeout: 120_000 }),
      page.getByText("Save").click(),
    ]);
    assert.equal(download.suggestedFilename(), "big.bin");
    const saved = readFileSync(await download.path());
    assert.equal(saved.length, bytes.length);
    const digest = (data) => createHash("sha256").update(data).digest("hex");
    assert.equal(digest(saved), digest(bytes));
    const status = readFileSync(`/proc/${program.pid}/status`, "utf8");
    console.log(`program peak resident memory after the save: ${/VmHWM:\s*(\d+ kB)/.exec(status)?.[1]}`);
    await page.close();
  });
});

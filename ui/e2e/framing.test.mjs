// Clickjacking: another site must not be able to show the headless page in a frame (and have the
// user click "Clear all" or an update under a decoy). A loopback server on another port plays the
// other site; the same frame shows a page of its own, so the test can tell "not rendered" from a
// frame that never loaded.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, it } from "node:test";
import { launchBrowser, sleep, startProgram } from "./harness.mjs";

/** The other site: /frame?src=URL frames URL; /own is a page it may frame. */
async function startOtherSite() {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://x");
    if (url.pathname === "/own") {
      response.writeHead(200, { "Content-Type": "text/html" });
      response.end("<p id=own>the other site's own page</p>");
      return;
    }
    const src = url.searchParams.get("src") ?? "";
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end(`<p>Win a prize!</p><iframe id=target width=1000 height=600 src="${src.replaceAll('"', "&quot;")}"></iframe>`);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((done) => server.close(done)),
  };
}

describe("framing by another site", { concurrency: false }, () => {
  let program;
  let site;
  let browser;

  before(async () => {
    program = await startProgram();
    site = await startOtherSite();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await site?.close();
    await program?.stop();
  });

  /** Opens the other site framing `src`; gives the frame once it has loaded, and the console's errors. */
  async function frame(src) {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    await page.goto(`${site.origin}/frame?src=${encodeURIComponent(src)}`);
    const holder = page.locator("#target");
    let child = null;
    for (let i = 0; i < 300; i++) {
      child = await (await holder.elementHandle()).contentFrame();
      if (child && child.url() !== "" && child.url() !== "about:blank") break;
      await sleep(100);
    }
    await child.waitForLoadState("load");
    return { page, child, errors };
  }

  /** Waits (up to a generous limit) for `condition`, then says whether it held. */
  async function eventually(condition) {
    for (let i = 0; i < 100; i++) {
      if (condition()) return true;
      await sleep(100);
    }
    return condition();
  }

  it("renders nothing of the headless page inside another site's frame", async () => {
    // The control: the other site's own page does render in the same frame.
    const own = await frame(`${site.origin}/own`);
    assert.equal(await own.child.locator("#own").textContent(), "the other site's own page");
    await own.page.close();

    for (const path of ["/", "/index.html", "/api/v1/stats"]) {
      const { page, child, errors } = await frame(`${program.base}${path}`);
      // Chromium shows its error page in place of the refused document.
      assert.notEqual(child.url(), `${program.base}${path}`, path);
      assert.equal(await child.locator("#root").count(), 0, path);
      assert.equal(await child.getByText("Clear all").count(), 0, path);
      assert.equal(await child.getByText('"total"').count(), 0, path);
      assert.ok(
        await eventually(() => errors.some((text) => text.includes("frame-ancestors 'none'"))),
        `${path}: ${errors.join("\n")}`,
      );
      await page.close();
    }

    // Opened as itself, the page works as before.
    const page = await browser.context.newPage();
    await page.goto(program.base);
    await page.locator("#root > *").first().waitFor({ timeout: 30_000 });
    await page.close();
  });

  it("forbids framing in the headers of the page, its files and the API", async () => {
    const index = await fetch(`${program.base}/`);
    const html = await index.text();
    const asset = /src="(\/assets\/[^"]+\.js)"/.exec(html)?.[1];
    assert.ok(asset, html);
    const answers = [
      ["page", index],
      ["script", await fetch(`${program.base}${asset}`)],
      ["missing file", await fetch(`${program.base}/missing`)],
      ["versioned API", await fetch(`${program.base}/api/v1/stats`)],
      ["command", await fetch(`${program.base}/api/invoke/get_stats`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: "{}",
      })],
    ];
    for (const [name, response] of answers) {
      assert.equal(response.headers.get("x-frame-options"), "DENY", name);
      const policy = response.headers.get("content-security-policy") ?? "";
      assert.ok(policy.split(";").some((d) => d.trim() === "frame-ancestors 'none'"), `${name}: ${policy}`);
    }
    // The page keeps the rest of its policy.
    assert.match(index.headers.get("content-security-policy"), /^default-src 'self'; .*script-src 'self' 'sha256-/);
  });
});

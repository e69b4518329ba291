// Does the preview show the mail its recipients get? Each template of bench/templates is sent to
// a running `quillmere --headless` over SMTP; the document the page puts into its preview frame is
// taken from the page, and drawn beside the mail's own HTML (the same base style, scripts off,
// nothing loaded from outside) at 640 and 375 px in Chromium. Prints the share of identical pixels.
//
//   node bench/preview_bench.mjs [filter]     (QUILLMERE_BIN: the program, default build-asan's)
//
// SHOTS=dir writes both pictures of every comparison below 99% into dir.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "../ui/node_modules/playwright-core/index.mjs";
import { launchBrowser, sendMail, startProgram } from "../ui/e2e/harness.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const corpus = join(root, "bench/templates");
const filter = process.argv[2] ?? "";
const names = JSON.parse(readFileSync(join(corpus, "index.json"), "utf8")).filter((n) => n.includes(filter));
const widths = [640, 375];
const shots = process.env.SHOTS;
if (shots) mkdirSync(shots, { recursive: true });

/** The template as the HTML part of a mail, base64 so that no line of it matters to SMTP. */
function mailOf(name, html) {
  const body = Buffer.from(html, "utf8").toString("base64").replace(/.{76}/g, "$&\r\n");
  return [
    "From: Bench <bench@example.com>",
    "To: dev@example.com",
    `Subject: ${name}`,
    `Message-ID: <${name.replace(/[^a-z0-9]/gi, ".")}@bench.example.com>`,
    "MIME-Version: 1.0",
    "Content-Type: text/html; charset=utf-8",
    "Content-Transfer-Encoding: base64",
    "",
    body,
  ].join("\r\n");
}

/**
 * The mail's own HTML with the frame's base style first in its head, where the frame has it, so
 * that the mail's rules come after it as in the frame.
 */
function withBaseStyle(html, baseCss) {
  const style = `<style>${baseCss}</style>`;
  for (const tag of [/<head(\s[^>]*)?>/i, /<html(\s[^>]*)?>/i, /<!doctype[^>]*>/i]) {
    const match = tag.exec(html);
    if (match) return html.slice(0, match.index + match[0].length) + style + html.slice(match.index + match[0].length);
  }
  return style + html;
}

const program = await startProgram({ bin: process.env.QUILLMERE_BIN ?? join(root, "build-asan/quillmere") });
const pageBrowser = await launchBrowser();
// The renderer: no scripts, no network (every request is refused and counted).
const renderer = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--disable-gpu", "--force-color-profile=srgb", ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
});

try {
  await fetch(`${program.base}/api/invoke/update_setting`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ key: "link_check_enabled", value: "false" }),
  });
  const sources = new Map();
  for (const name of names) {
    const html = readFileSync(join(corpus, name), "utf8");
    sources.set(name, html);
    await sendMail(program.smtpPort, { from: "bench@example.com", to: ["dev@example.com"], data: mailOf(name, html) });
  }

  // The frame's documents, as the page makes them: open each message and read the frame.
  const frames = new Map();
  const page = await pageBrowser.context.newPage();
  await page.goto(program.base);
  for (const name of names) {
    await page.locator(".message-row", { hasText: name }).first().click();
    await page.locator(".viewer-subject", { hasText: name }).waitFor();
    const frame = page.locator("iframe.email-html-preview");
    await frame.waitFor();
    frames.set(name, await frame.getAttribute("srcdoc"));
  }
  await page.close();

  const context = await renderer.newContext({ javaScriptEnabled: false, offline: true, deviceScaleFactor: 1 });
  let requests = 0;
  await context.route("**/*", (route) => {
    requests++;
    return route.abort();
  });
  const draw = async (html, width) => {
    const view = await context.newPage();
    await view.setViewportSize({ width, height: 600 });
    await view.setContent(html, { waitUntil: "load" });
    const png = await view.screenshot({ fullPage: true });
    await view.close();
    return png;
  };
  // Compared where scripts run: a page of its own, not the renderer's.
  const comparer = await (await renderer.newContext()).newPage();
  const identical = (a, b) =>
    comparer.evaluate(
      async ([a, b]) => {
        const decode = async (b64) => {
          const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const ctx = canvas.getContext("2d");
          ctx.drawImage(bitmap, 0, 0);
          return { w: bitmap.width, h: bitmap.height, data: ctx.getImageData(0, 0, bitmap.width, bitmap.height).data };
        };
        const [x, y] = await Promise.all([decode(a), decode(b)]);
        // A pixel only one of them has (one is taller) counts as different.
        const w = Math.max(x.w, y.w);
        const h = Math.max(x.h, y.h);
        let same = 0;
        for (let row = 0; row < Math.min(x.h, y.h); row++) {
          for (let col = 0; col < Math.min(x.w, y.w); col++) {
            const i = (row * x.w + col) * 4;
            const j = (row * y.w + col) * 4;
            if (x.data[i] === y.data[j] && x.data[i + 1] === y.data[j + 1] && x.data[i + 2] === y.data[j + 2]) same++;
          }
        }
        return same / (w * h);
      },
      [a.toString("base64"), b.toString("base64")],
    );

  const rows = [];
  for (const name of names) {
    const framed = frames.get(name);
    const base = /<style>([^<]*)<\/style>/.exec(framed)?.[1] ?? "";
    const own = withBaseStyle(sources.get(name), base);
    const row = { name };
    for (const width of widths) {
      const [ours, theirs] = [await draw(framed, width), await draw(own, width)];
      row[width] = await identical(ours, theirs);
      if (shots && row[width] < 0.99) {
        const file = `${name.replace(/\//g, "_")}-${width}`;
        writeFileSync(join(shots, `${file}-preview.png`), ours);
        writeFileSync(join(shots, `${file}-mail.png`), theirs);
      }
    }
    rows.push(row);
  }

  const pct = (x) => `${(100 * x).toFixed(1)}%`;
  console.log("| template | 640 px | 375 px |\n|---|---:|---:|");
  for (const row of rows) console.log(`| ${row.name} | ${pct(row[640])} | ${pct(row[375])} |`);
  const all = rows.flatMap((row) => widths.map((w) => row[w])).sort((a, b) => a - b);
  const median = all[Math.floor(all.length / 2)];
  const good = rows.filter((row) => widths.every((w) => row[w] >= 0.99)).length;
  console.log(
    `\n${good} of ${rows.length} templates at least 99% at both widths; ` +
      `median ${pct(median)}, worst ${pct(all[0])} (${rows.length * widths.length} drawings each way; ` +
      `${requests} requests refused)`,
  );
} finally {
  await renderer.close();
  await pageBrowser.close();
  await program.stop();
}

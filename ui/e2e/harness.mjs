// What the browser tests need around the page: the program in headless mode on free ports with a
// temporary data directory, an SMTP client that sends exact bytes, Chromium, and a local image host.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

export async function freePort() {
  const server = net.createServer();
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** The executable under test: QUILLMERE_BIN, or the sanitizer build. */
export function programPath() {
  return resolve(process.env.QUILLMERE_BIN ?? "../build-asan/quillmere");
}

/**
 * Starts `quillmere --headless` and waits until it serves the page. `bin` runs another executable
 * (a copy of the program), `env` adds environment variables.
 */
export async function startProgram({ bin = programPath(), env = {}, smtpPort: chosenSmtpPort, extraArgs = [] } = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), "quillmere-e2e-"));
  const httpPort = await freePort();
  const smtpPort = chosenSmtpPort ?? (await freePort());
  const args = ["--headless", "--data-dir", dataDir, "--http", `127.0.0.1:${httpPort}`, "--smtp", `127.0.0.1:${smtpPort}`, ...extraArgs];
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
  let output = "";
  child.stdout.on("data", (chunk) => (output += chunk));
  child.stderr.on("data", (chunk) => (output += chunk));
  let exited = null;
  child.on("exit", (code, signal) => (exited = { code, signal }));
  child.on("error", (error) => (exited = { error: error.message }));

  const base = `http://127.0.0.1:${httpPort}`;
  const deadline = Date.now() + 60_000;
  for (;;) {
    if (exited) throw new Error(`${bin} ${args.join(" ")} ended before serving: ${JSON.stringify(exited)}\n${output}`);
    // A connection of its own, closed after: it stays out of fetch's pool, so that a test's first
    // fetch to the program opens a connection of its own (see requestRead).
    const status = await new Promise((done) =>
      http
        .get(`${base}/`, { agent: false }, (response) => {
          response.resume();
          done(response.statusCode);
        })
        .on("error", () => done(0)),
    );
    if (status === 200) break;
    if (Date.now() > deadline) throw new Error(`${bin} did not serve ${base} within 60 s\n${output}`);
    await sleep(100);
  }
  return {
    base,
    args,
    pid: child.pid,
    smtpPort,
    dataDir,
    output: () => output,
    async stop() {
      if (!exited) {
        child.kill("SIGTERM");
        for (let i = 0; i < 50 && !exited; i++) await sleep(100);
        if (!exited) child.kill("SIGKILL");
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/**
 * The program's side of the connections to its page port, from the kernel's tables: for each
 * client port, how many bytes the program has received and not read yet.
 */
export function pageConnections(program) {
  const port = Number(new URL(program.base).port);
  const found = new Map();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text;
    try {
      text = readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 5 || fields[3] !== "01") continue; // established only
      const local = parseInt(fields[1].split(":")[1], 16);
      if (local !== port) continue;
      found.set(parseInt(fields[2].split(":")[1], 16), parseInt(fields[4].split(":")[1], 16));
    }
  }
  return found;
}

/**
 * Waits until a connection to the page port that was not among `before` (pageConnections) has
 * had its request read by the program. The wait route registers its waiter in the same step as it
 * reads the request, so from here a message that arrives is one the wait has to judge.
 */
export async function requestRead(program, before) {
  const deadline = Date.now() + 30_000;
  for (;;) {
    for (const [client, unread] of pageConnections(program)) if (!before.has(client) && unread === 0) return;
    if (Date.now() > deadline) throw new Error("no new request to the program was read within 30 s");
    await sleep(10);
  }
}

let serial = 0;

/** A MIME message with CRLF line endings; every part optional except the subject. */
export function mail({ subject, from = "Ada Sender <ada@example.com>", to = "dev@example.com", text, html, attachment }) {
  const boundary = `e2e-${++serial}-boundary`;
  const head = [
    `From: ${from}`,
    `To: ${to}`,
    `Subject: ${subject}`,
    "Date: Tue, 14 Nov 2023 22:13:20 +0000",
    `Message-ID: <e2e-${serial}@example.com>`,
    "MIME-Version: 1.0",
  ];
  const parts = [];
  if (text !== undefined) parts.push(["Content-Type: text/plain; charset=utf-8", "", text]);
  if (html !== undefined) parts.push(["Content-Type: text/html; charset=utf-8", "", html]);
  if (attachment) {
    parts.push([
      `Content-Type: ${attachment.type}; name="${attachment.name}"`,
      `Content-Disposition: attachment; filename="${attachment.name}"`,
      "Content-Transfer-Encoding: base64",
      "",
      Buffer.from(attachment.bytes).toString("base64"),
    ]);
  }
  const lines = [...head, `Content-Type: multipart/mixed; boundary="${boundary}"`, ""];
  for (const part of parts) lines.push(`--${boundary}`, ...part);
  lines.push(`--${boundary}--`, "");
  return lines.join("\r\n");
}

export function address(header) {
  return /<([^>]+)>/.exec(header)?.[1] ?? header;
}

/** One SMTP transaction carrying `data` byte for byte (no line may start with a period). */
export async function sendMail(port, { from, to, data }) {
  const socket = net.connect(port, "127.0.0.1");
  socket.setEncoding("utf8");
  let buffer = "";
  const waiting = [];
  socket.on("data", (chunk) => {
    buffer += chunk;
    for (;;) {
      const end = buffer.indexOf("\r\n");
      if (end < 0) break;
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      // Multi-line replies ("250-...") end with the line whose code is followed by a space.
      if (/^\d{3} /.test(line) || /^\d{3}$/.test(line)) waiting.shift()?.resolve(line);
    }
  });
  socket.on("error", (error) => waiting.splice(0).forEach((w) => w.reject(error)));
  const reply = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  const expect = async (pending, code, what) => {
    const line = await pending;
    if (!line.startsWith(code)) throw new Error(`${what}: expected ${code}, got ${line}`);
  };
  const command = (text, code) => {
    const pending = reply();
    socket.write(`${text}\r\n`);
    return expect(pending, code, text);
  };

  await expect(reply(), "220", "greeting");
  await command("EHLO e2e.test", "250");
  await command(`MAIL FROM:<${from}>`, "250");
  for (const recipient of to) await command(`RCPT TO:<${recipient}>`, "250");
  await command("DATA", "354");
  if (/(^|\n)\./.test(data)) throw new Error("test mail must not contain lines starting with a period");
  const queued = reply();
  socket.write(data.endsWith("\r\n") ? data : `${data}\r\n`);
  socket.write(".\r\n");
  await expect(queued, "250", "end of data");
  await command("QUIT", "221");
  socket.end();
}

/** Chromium from the system, headless, with a fresh profile that is removed afterwards. */
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "quillmere-chromium-"));
  const args = [
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args,
    acceptDownloads: true,
    viewport: { width: 1280, height: 800 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const previewRoot = (page) => page.frameLocator("iframe.email-html-preview").locator(":root");

/**
 * Waits until the mail's preview shows a document that has loaded all it asks for (its load event
 * and its fonts), so that any request that document would make has been made and answered by
 * then: what comes after can check that something was not requested. With `replacing`, a mark
 * put into the document shown before (markPreview), it waits for the document that replaces it.
 */
export async function previewLoaded(page, replacing = null) {
  const deadline = Date.now() + 30_000;
  for (;;) {
    const state = await previewRoot(page)
      .evaluate(
        async (_, mark) => {
          if (mark !== null && window.__previewMark === mark) return "still the marked document";
          await document.fonts.ready;
          return document.readyState;
        },
        replacing,
        { timeout: 5_000 },
      )
      .catch((error) => String(error));
    if (state === "complete") return;
    if (Date.now() > deadline) throw new Error(`the preview did not finish loading: ${state}`);
    await sleep(50);
  }
}

/** Marks the document the preview shows now, for previewLoaded(page, mark). */
export const markPreview = (page, mark) =>
  previewRoot(page).evaluate((_, value) => {
    window.__previewMark = value;
  }, mark);

/** A one-pixel PNG on its own port; records every request it gets. */
export async function startImageHost() {
  const png = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
    "base64",
  );
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    response.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "no-store" });
    response.end(png);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((done) => server.close(done)),
  };
}

/** Writes a screenshot when SCREENSHOTS names a directory (for looking at the page by hand). */
export async function screenshot(page, name) {
  const dir = process.env.SCREENSHOTS;
  if (!dir) return;
  writeFileSync(join(dir, `${name}.png`), await page.screenshot());
}

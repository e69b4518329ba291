// Does the page keep up with a burst? Runs `quillmere --headless` on 127.0.0.1 with a fresh data
// directory and link checks off, preloads PRELOAD messages over SMTP, opens the page in headless
// Chromium, then sends BURST messages over 8 connections. While the burst runs, Node calls
// get_email for one stored message every 20 ms and records each call's latency. After the burst's
// last "250" it measures how long the page takes to show that last message at the top of its list.
// Also reports how long the preload took and the program's peak RSS (VmHWM).
//
//   node bench/burst_bench.mjs                         (from the repository root, or from ui/)
//   PRELOAD=20000 BURST=2000 node bench/burst_bench.mjs
//
// Environment (all optional):
//   QUILLMERE_BIN     the program (default build/quillmere, the release build)
//   PRELOAD           messages stored before the page opens (default 5000, up to 100000)
//   BURST             messages in the burst (default 2000)
//   SIZE              bytes per message (default 2048)
//   PRELOAD_SESSIONS  connections for the preload (default 8)
//   BURST_SESSIONS    connections for the burst (default 8)
//   CHROMIUM          the browser (default /usr/bin/chromium; never downloaded)
//
// Each connection sends its messages one after the other (MAIL, RCPT, DATA, message, "."), one
// command at a time, waiting for each reply; the program has no PIPELINING. Subjects are numbered
// ("Burst 000042 of 2000 <run>"). The burst's last message is sent only after every other burst
// message got its 250, so it is committed after all of them and is the newest in the store
// (received_at, then rowid): the page must show it at the top. The get_email probe waits for each
// answer before the next call; a call slower than 20 ms delays the next one rather than piling up.
// The store keeps every message (--max-messages 0 overrides the default retention of 1000).
//
// playwright-core and the browser's launch flags come from ui/e2e/harness.mjs (so the script runs
// from any directory). Every wait is bounded; the program, the browser and the temporary
// directories are removed on exit, on errors and on Ctrl-C. A benchmark, not a test: it asserts
// no speed, it prints what it measured.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { performance } from "node:perf_hooks";
import { launchBrowser } from "../ui/e2e/harness.mjs";

const root = resolve(fileURLToPath(new URL("..", import.meta.url)));
const bin = process.env.QUILLMERE_BIN ? resolve(process.env.QUILLMERE_BIN) : join(root, "build/quillmere");

function count(name, fallback, max = 1_000_000) {
  const text = process.env[name];
  if (text === undefined || text === "") return fallback;
  const value = Number(text);
  if (!Number.isInteger(value) || value < 1 || value > max) throw new Error(`${name}=${text}: want a whole number 1..${max}`);
  return value;
}
const PRELOAD = count("PRELOAD", 5000, 100_000);
const BURST = count("BURST", 2000);
const SIZE = count("SIZE", 2048, 10_000_000);
const PRELOAD_SESSIONS = count("PRELOAD_SESSIONS", 8, 256);
const BURST_SESSIONS = count("BURST_SESSIONS", 8, 256);
const PROBE_INTERVAL_MS = 20;
const PAGE_WAIT_MS = 60_000;
const REPLY_TIMEOUT_MS = 30_000;
const CALL_TIMEOUT_MS = 30_000;
const WATCHDOG_MS = 45 * 60_000;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const run = Date.now().toString(36);

/** Rejects after `ms` unless `promise` settles first. */
function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// ---- cleanup ---------------------------------------------------------------------------------

const cleanups = [];
let cleaning = null;
function cleanup() {
  cleaning ??= (async () => {
    for (const step of cleanups.reverse()) {
      try {
        await within(Promise.resolve().then(step), 15_000, "cleanup");
      } catch (error) {
        console.error(`cleanup: ${error.message}`);
      }
    }
  })();
  return cleaning;
}
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => {
    console.error(`\n${signal}: stopping`);
    cleanup().finally(() => process.exit(130));
  });
}
const watchdog = setTimeout(() => {
  console.error(`gave up after ${WATCHDOG_MS / 60_000} minutes`);
  cleanup().finally(() => process.exit(1));
}, WATCHDOG_MS);
watchdog.unref();

// ---- the program -----------------------------------------------------------------------------

async function startProgram() {
  const dataDir = mkdtempSync(join(tmpdir(), "quillmere-burst-"));
  cleanups.push(() => rmSync(dataDir, { recursive: true, force: true }));
  const args = ["--headless", "--data-dir", dataDir, "--http", "127.0.0.1:0", "--smtp", "127.0.0.1:0", "--max-messages", "0"];
  const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
  let exited = null;
  const gone = new Promise((done) => {
    child.on("exit", (code, signal) => {
      exited = { code, signal };
      done();
    });
    child.on("error", (error) => {
      exited = { error: error.message };
      done();
    });
  });
  cleanups.push(async () => {
    if (exited) return;
    child.kill("SIGTERM");
    await Promise.race([gone, sleep(5000)]);
    if (!exited) {
      child.kill("SIGKILL");
      await Promise.race([gone, sleep(5000)]);
    }
  });
  // Only the tail of the output is kept: enough to explain a failure.
  let output = "";
  const keep = (chunk) => (output = (output + chunk).slice(-16_384));
  child.stdout.setEncoding("utf8").on("data", keep);
  child.stderr.setEncoding("utf8").on("data", keep);

  // The program prints where it listens ("Page: http://127.0.0.1:N/", "SMTP: 127.0.0.1:M").
  const deadline = Date.now() + 60_000;
  let base, smtpPort;
  for (;;) {
    base ??= /^Page: (http:\/\/127\.0\.0\.1:\d+)\/$/m.exec(output)?.[1];
    smtpPort ??= Number(/^SMTP: 127\.0\.0\.1:(\d+)$/m.exec(output)?.[1]) || undefined;
    if (base && smtpPort) break;
    if (exited) throw new Error(`${bin} ended before it listened: ${JSON.stringify(exited)}\n${output}`);
    if (Date.now() > deadline) throw new Error(`${bin} did not report its addresses within 60 s\n${output}`);
    await sleep(50);
  }
  return {
    pid: child.pid,
    base,
    smtpPort,
    output: () => output,
    exited: () => exited,
    status(field) {
      const line = readFileSync(`/proc/${child.pid}/status`, "utf8").split("\n").find((l) => l.startsWith(`${field}:`));
      return line ? Number.parseInt(line.slice(field.length + 1), 10) : NaN; // kB
    },
  };
}

async function invoke(base, command, args) {
  const response = await fetch(`${base}/api/invoke/${command}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
    signal: AbortSignal.timeout(CALL_TIMEOUT_MS),
  });
  const body = await response.text();
  if (!response.ok) throw new Error(`${command}: HTTP ${response.status} ${body}`);
  return body === "" ? null : JSON.parse(body);
}

// ---- SMTP ------------------------------------------------------------------------------------

const bodyLine = "The quick brown fox jumps over the lazy dog, again and again and again.....\r\n";

/** A plain-text message of about `SIZE` bytes with a unique subject; no line starts with ".". */
function message(subject, serial) {
  let text =
    "From: Burst Sender <sender@bench.test>\r\n" +
    "To: Sink <sink@bench.test>\r\n" +
    `Subject: ${subject}\r\n` +
    `Message-ID: <${run}-${serial}@bench.test>\r\n` +
    "MIME-Version: 1.0\r\n" +
    "Content-Type: text/plain; charset=utf-8\r\n" +
    "\r\n";
  while (text.length + bodyLine.length <= SIZE) text += bodyLine;
  if (text.length + 3 <= SIZE) text += `${"x".repeat(SIZE - text.length - 2)}\r\n`;
  return text;
}

/** One SMTP connection that sends any number of messages, one transaction after the other. */
async function connect(port) {
  const socket = net.connect(port, "127.0.0.1");
  socket.setNoDelay(true);
  socket.setEncoding("latin1");
  let buffer = "";
  let failure = null;
  const waiting = [];
  socket.on("data", (chunk) => {
    buffer += chunk;
    for (;;) {
      const end = buffer.indexOf("\r\n");
      if (end < 0) break;
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      if (/^\d{3}( |$)/.test(line)) waiting.shift()?.resolve(line); // the last line of a reply
    }
  });
  const fail = (error) => {
    failure ??= error;
    waiting.splice(0).forEach((w) => w.reject(error));
  };
  socket.on("error", fail);
  socket.on("close", () => fail(new Error("SMTP connection closed")));
  const reply = () =>
    failure ? Promise.reject(failure) : within(new Promise((resolve, reject) => waiting.push({ resolve, reject })), REPLY_TIMEOUT_MS, "SMTP reply");
  const expect = async (pending, code, what) => {
    const line = await pending;
    if (!line.startsWith(code)) throw new Error(`${what}: expected ${code}, got ${line}`);
  };
  const command = (text, code) => {
    const pending = reply();
    socket.write(`${text}\r\n`);
    return expect(pending, code, text);
  };
  await within(new Promise((done, reject) => {
    socket.once("connect", done);
    socket.once("error", reject);
  }), 10_000, "SMTP connect");
  await expect(reply(), "220", "greeting");
  await command("EHLO bench.test", "250");
  return {
    async send(data) {
      await command("MAIL FROM:<sender@bench.test>", "250");
      await command("RCPT TO:<sink@bench.test>", "250");
      await command("DATA", "354");
      const queued = reply();
      socket.write(data);
      socket.write(".\r\n");
      await expect(queued, "250", "end of data");
    },
    async quit() {
      if (!failure) await command("QUIT", "221").catch(() => {});
      socket.destroy();
    },
    destroy: () => socket.destroy(),
  };
}

/** Opens `sessions` connections; each takes the next number until `total` are sent. */
async function sendAll(port, sessions, total, subjectOf, tag) {
  const connections = await Promise.all(Array.from({ length: sessions }, () => connect(port)));
  const close = () => connections.forEach((c) => c.destroy());
  cleanups.push(close);
  let next = 1;
  const worker = async (connection) => {
    while (next <= total) {
      const n = next++;
      await connection.send(message(subjectOf(n), `${tag}${n}`));
    }
  };
  return { connections, worker, close };
}

const pad = (n) => String(n).padStart(6, "0");
const preloadSubject = (n) => `Preload ${pad(n)} of ${PRELOAD} ${run}`;
const burstSubject = (n) => `Burst ${pad(n)} of ${BURST} ${run}`;

// ---- figures ---------------------------------------------------------------------------------

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const rank = Math.ceil((p / 100) * sorted.length) - 1;
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank))];
}
const ms = (value) => `${value.toFixed(1)} ms`;
const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;

// ---- the benchmark ---------------------------------------------------------------------------

async function main() {
  console.log(`program: ${bin}`);
  console.log(`preload ${PRELOAD} messages over ${PRELOAD_SESSIONS} connections, burst ${BURST} over ${BURST_SESSIONS}, ${SIZE} bytes each`);
  const program = await startProgram();
  await invoke(program.base, "update_setting", { key: "link_check_enabled", value: "false" });
  if ((await invoke(program.base, "get_setting", { key: "link_check_enabled" })) !== "false")
    throw new Error("link checks are still on");

  // 1. Preload.
  let started = performance.now();
  {
    const { connections, worker } = await sendAll(program.smtpPort, PRELOAD_SESSIONS, PRELOAD, preloadSubject, "p");
    await Promise.all(connections.map(worker));
    await Promise.all(connections.map((c) => c.quit()));
  }
  const preloadMs = performance.now() - started;
  const preloaded = await invoke(program.base, "get_stats", {});
  if (preloaded.total !== PRELOAD) throw new Error(`the store holds ${preloaded.total} messages after the preload, not ${PRELOAD}`);
  console.log(`preload: ${PRELOAD} messages stored in ${(preloadMs / 1000).toFixed(2)} s (${Math.round(PRELOAD / (preloadMs / 1000))} messages/s)`);

  // 2. The page, showing the list with the newest preloaded message at the top.
  const browser = await within(launchBrowser(), 120_000, "launching Chromium");
  cleanups.push(() => browser.close());
  const page = await browser.context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  page.on("response", (r) => r.status() >= 400 && pageErrors.push(`HTTP ${r.status()} for ${r.request().method()} ${r.url()} ${r.request().postData() ?? ""}`));
  await page.goto(program.base, { timeout: 60_000 });
  const topSubject = () => {
    const row = document.querySelector(".message-row .row-subject");
    return row ? row.textContent : null;
  };
  started = performance.now();
  await page.waitForFunction(
    (subject) => document.querySelector(".message-row .row-subject")?.textContent === subject,
    preloadSubject(PRELOAD),
    { polling: PROBE_INTERVAL_MS, timeout: 60_000 },
  ).catch(async (error) => {
    throw new Error(`the page did not show the list: ${error.message}; top row: ${await page.evaluate(topSubject).catch(() => "?")}`);
  });
  const rows = await page.locator(".message-row").count();
  console.log(`page: showed the list (${rows} rows) ${Math.round(performance.now() - started)} ms after loading`);

  // 3. The message the probe reads: the oldest one the page does not list.
  const listed = await invoke(program.base, "list_emails", { inboxId: null, limit: 1, offset: PRELOAD - 1 });
  const probeId = listed[0]?.id;
  if (!probeId) throw new Error("list_emails returned no message to probe");
  const probed = await invoke(program.base, "get_email", { id: probeId });
  if (probed?.id !== probeId) throw new Error(`get_email ${probeId} did not return it`);

  // 4. The burst, with get_email probed from Node while it runs.
  const { connections, worker, close } = await sendAll(program.smtpPort, BURST_SESSIONS, BURST - 1, burstSubject, "b");
  let burstRunning = true;
  const latencies = [];
  let probeFailures = 0;
  let firstProbeError = null;
  const probe = (async () => {
    let due = performance.now();
    while (burstRunning) {
      const begin = performance.now();
      try {
        const email = await invoke(program.base, "get_email", { id: probeId });
        if (email?.id !== probeId) throw new Error("get_email returned another message");
        if (burstRunning) latencies.push(performance.now() - begin);
      } catch (error) {
        probeFailures++;
        firstProbeError ??= error.message;
      }
      due += PROBE_INTERVAL_MS;
      const now = performance.now();
      if (due < now) due = now; // late: the next call starts at once, no catching up
      else await sleep(due - now);
    }
  })();

  const burstStart = performance.now();
  let burstEnd;
  try {
    await Promise.all(connections.map(worker));
    // The last message alone, after every other burst message was committed.
    await connections[0].send(message(burstSubject(BURST), `b${BURST}`));
    burstEnd = performance.now();
  } finally {
    burstRunning = false;
  }
  const burstEndWall = Date.now();

  // 5. How long until the page shows the last message at the top of its list.
  let shownAfter = null;
  try {
    const handle = await page.waitForFunction(
      (subject) => (document.querySelector(".message-row .row-subject")?.textContent === subject ? Date.now() : false),
      burstSubject(BURST),
      { polling: PROBE_INTERVAL_MS, timeout: PAGE_WAIT_MS },
    );
    shownAfter = Math.max(0, (await handle.jsonValue()) - burstEndWall);
  } catch (error) {
    if (!/Timeout/i.test(error.message)) throw error;
  }
  await within(probe, CALL_TIMEOUT_MS + 5000, "the last get_email probe");
  await Promise.all(connections.map((c) => c.quit()));
  close();

  const peakKb = program.status("VmHWM");
  const rssKb = program.status("VmRSS");
  const stats = await invoke(program.base, "get_stats", {});
  const topRow = await page.evaluate(topSubject).catch(() => "?");

  // 6. Figures.
  const burstMs = burstEnd - burstStart;
  const sorted = [...latencies].sort((a, b) => a - b);
  console.log(`preload size: ${PRELOAD} messages (stored in ${(preloadMs / 1000).toFixed(2)} s)`);
  console.log(`burst size: ${BURST} messages of ${SIZE} bytes over ${BURST_SESSIONS} connections`);
  console.log(`burst duration: ${(burstMs / 1000).toFixed(3)} s, ${Math.round(BURST / (burstMs / 1000))} messages/s (first command to the last message's 250)`);
  console.log(
    `get_email during the burst: ${sorted.length} samples, p50 ${ms(percentile(sorted, 50))}, p95 ${ms(percentile(sorted, 95))}, max ${ms(sorted.at(-1) ?? NaN)}` +
      (probeFailures ? `; ${probeFailures} failed calls (first: ${firstProbeError})` : ""),
  );
  if (shownAfter === null)
    console.log(`page did NOT show the last message within ${PAGE_WAIT_MS / 1000} s after the burst ended (top row: ${topRow})`);
  else console.log(`page showed the last message ${shownAfter} ms after the burst ended`);
  console.log(`store: ${stats.total} messages (expected ${PRELOAD + BURST})`);
  console.log(`program peak RSS (VmHWM): ${mib(peakKb)} (VmRSS now ${mib(rssKb)})`);
  if (pageErrors.length) console.log(`page: failed requests or errors: ${pageErrors.slice(0, 5).join(" | ")}`);
  return shownAfter === null || stats.total !== PRELOAD + BURST || probeFailures ? 1 : 0;
}

let code = 1;
try {
  code = await main();
} catch (error) {
  console.error(`burst_bench: ${error.stack ?? error.message}`);
} finally {
  await cleanup();
}
process.exit(code);

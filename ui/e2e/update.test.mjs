// The update banner against a signed release on a loopback HTTPS server. The program runs from a
// copy in a temporary directory, because installing replaces the running executable. The build
// under test trusts the key its configuration made (QUILLMERE_UPDATE_TEST_KEY), kept beside it.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, mail, programPath, sendMail, sleep, startProgram } from "./harness.mjs";

const sha256 = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");

function sh(command, cwd) {
  execFileSync("sh", ["-c", command], { cwd, stdio: ["ignore", "pipe", "pipe"] });
}

/** A CA of the test's own and a certificate for 127.0.0.1 signed by it. */
function makeCertificates(dir) {
  sh(
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 " +
      "-subj /CN=Quillmere-e2e-CA -keyout ca.key -out ca.pem && " +
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 " +
      "-keyout server.key -out server.csr && " +
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && " +
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 " +
      "-extfile san.ext -out server.pem",
    dir,
  );
}

/** The tests' release server (shared with the unit tests) on a free port. */
async function startReleaseServer(root, dir) {
  const script = resolve("../tests/update/release_server.py");
  const child = spawn("/usr/bin/python3", [script, root, join(dir, "server.pem"), join(dir, "server.key")], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((done, fail) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      // The first line is the HTTPS port; a second one names a plain HTTP port, unused here.
      if (text.includes("\n")) done(Number(text.slice(0, text.indexOf("\n"))));
    });
    child.on("exit", (code) => fail(new Error(`the release server ended (${code}) before listening`)));
  });
  return { port, stop: () => child.kill("SIGKILL") };
}

describe("updating from a signed release", { concurrency: false }, () => {
  const keyDir = join(dirname(programPath()), "update-test-key");
  let work;
  let releases;
  let program;
  let browser;

  before(async () => {
    assert.ok(
      existsSync(join(keyDir, "release.key")),
      `${programPath()} has no test update key in ${keyDir}: configure it with -DQUILLMERE_UPDATE_TEST_KEY=ON`,
    );
    work = mkdtempSync(join(tmpdir(), "quillmere-update-e2e-"));
    makeCertificates(work);
    mkdirSync(join(work, "www", "releases"), { recursive: true });
    mkdirSync(join(work, "app"));
    releases = await startReleaseServer(join(work, "www"), work);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
    releases?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  /**
   * Serves `file` (under www) as the release `version`, signed with `secretKey` as a release is
   * (the trusted comment names the version and the file); `route` is the server's way of sending
   * it ("hold/" waits for `file`.go).
   */
  function publish(version, file, secretKey, route = "") {
    const path = join(work, "www", file);
    const signature = `${path}.minisig`;
    rmSync(signature, { force: true });
    sh(`minisign -S -s '${secretKey}' -m '${path}' -x '${signature}' -t 'version:${version} file:${file}'`);
    writeFileSync(
      join(work, "www", "releases", "update.json"),
      JSON.stringify({
        version,
        notes: "Fixes",
        pub_date: "2026-12-01T10:00:00Z",
        url: `https://127.0.0.1:${releases.port}/${route}${file}`,
        signature: Buffer.from(readFileSync(signature)).toString("base64"),
      }),
    );
  }

  it("offers the release, refuses a package that is not the signed one, installs a valid one and restarts into it", async () => {
    // The installed copy, and the release: a script that records how it was started and then runs
    // the program under test. Its padding makes the download arrive in many pieces.
    const installed = join(work, "app", "quillmere");
    copyFileSync(programPath(), installed);
    chmodSync(installed, 0o755);
    const before = sha256(installed);
    const marker = join(work, "started-with");
    const padding = `# ${"x".repeat(77)}\n`.repeat(4000);
    const release = `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\nexec '${programPath()}' "$@"\n${padding}`;
    // Signed as released, but the server then sends other bytes.
    writeFileSync(join(work, "www", "quillmere-1.0.3"), release);
    publish("1.0.3", "quillmere-1.0.3", join(keyDir, "release.key"));
    writeFileSync(join(work, "www", "quillmere-1.0.3"), `${release}echo injected\n`);

    program = await startProgram({
      bin: installed,
      env: {
        QUILLMERE_UPDATE_ENDPOINT: `https://127.0.0.1:${releases.port}/releases/update.json`,
        QUILLMERE_UPDATE_CA_FILE: join(work, "ca.pem"),
      },
    });
    await sendMail(program.smtpPort, {
      from: "ada@example.com",
      to: ["dev@example.com"],
      data: mail({ subject: "Sent before the update", text: "kept across the restart" }),
    });

    browser = await launchBrowser();
    const page = await browser.context.newPage();
    const errors = [];
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    page.on("pageerror", (error) => errors.push(`page error: ${error.message}`));
    await page.goto(program.base);
    // Every progress value the program sends, seen by a stream of the test's own.
    await page.evaluate(
      () =>
        new Promise((opened) => {
          window.progressSeen = [];
          const stream = new EventSource("/api/events");
          stream.addEventListener("update_progress", (event) => window.progressSeen.push(JSON.parse(event.data)));
          stream.onopen = opened;
        }),
    );
    const banner = page.locator(".update-banner");
    await banner.getByText("Update available: v1.0.3").waitFor({ timeout: 20_000 });

    // Not the package that was signed: refused, and nothing replaced.
    await banner.getByRole("button", { name: "Download & Install" }).click();
    await banner.getByText("Update failed. Please try again later.").waitFor({ timeout: 30_000 });
    assert.ok(
      errors.some((text) => text === "Update failed: The update's signature does not match the package"),
      errors.join("\n"),
    );
    assert.equal(sha256(installed), before);
    assert.deepEqual(readdirSync(join(work, "app")), ["quillmere"]);
    assert.equal(existsSync(marker), false);

    // The signed package: Retry downloads it with progress, installs it and restarts.
    // The server holds the download back at first: other commands are answered meanwhile.
    writeFileSync(join(work, "www", "quillmere-1.0.3"), release);
    publish("1.0.3", "quillmere-1.0.3", join(keyDir, "release.key"), "hold/");
    await page.evaluate(() => (window.progressSeen = []));
    const reloaded = page.waitForEvent("load", { timeout: 90_000 });
    await banner.getByRole("button", { name: "Retry" }).click();
    await banner.getByText("Downloading update...").waitFor();
    const stats = await page.evaluate(async () => {
      const response = await fetch("/api/invoke/get_stats", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: "{}",
      });
      return response.json();
    });
    assert.deepEqual(stats, { total: 1, unread: 1 });
    assert.equal(await banner.getByText("Downloading update...").isVisible(), true);
    writeFileSync(join(work, "www", "quillmere-1.0.3.go"), "");
    await banner.getByText("Update installed. Restarting...").waitFor({ timeout: 30_000 });
    assert.equal(await banner.locator(".update-percent").textContent(), "100%");
    const progress = await page.evaluate(() => window.progressSeen);
    assert.ok(progress.length > 1, `progress: ${JSON.stringify(progress)}`);
    assert.ok(progress.every((value) => Number.isInteger(value) && value >= 0 && value <= 100), JSON.stringify(progress));
    assert.deepEqual([...progress].sort((a, b) => a - b), progress);
    assert.equal(progress.at(-1), 100);
    assert.equal(readFileSync(installed, "utf8"), release);
    assert.equal(statSync(installed).mode & 0o7777, 0o755);
    assert.deepEqual(readdirSync(join(work, "app")), ["quillmere"]);

    // The restart runs the installed release with the same arguments, and the page comes back from it.
    await reloaded;
    for (let i = 0; i < 300 && !existsSync(marker); i++) await sleep(100);
    assert.deepEqual(readFileSync(marker, "utf8").trimEnd().split("\n"), program.args);
    await page.locator(".message-row", { hasText: "Sent before the update" }).waitFor({ timeout: 60_000 });
    await sendMail(program.smtpPort, {
      from: "ada@example.com",
      to: ["dev@example.com"],
      data: mail({ subject: "Sent after the update", text: "captured by the restarted program" }),
    });
    await page.locator(".message-row", { hasText: "Sent after the update" }).waitFor({ timeout: 15_000 });
    // Besides the refusal, the only errors are the browser's notes on the refused request and on
    // requests made while the program was restarting.
    assert.deepEqual(
      errors.filter((text) => !text.startsWith("Update failed:") && !text.startsWith("Failed to load resource:")),
      [],
      `program output:\n${program.output()}`,
    );
  });
});

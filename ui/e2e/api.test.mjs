// The HTTP API and the command-line client as test suites use them: real clients (Node's fetch,
// Python's urllib, curl, the quillmere CLI) wait for a sign-up mail sent with swaks, take its link
// and follow it to a loopback server; many waiters at once; every route's errors; the OpenAPI
// document against what the server answers.
import { execFile, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { readdirSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import SwaggerParser from "@apidevtools/swagger-parser";
import { pageConnections, programPath, requestRead, sendMail, startProgram, sleep } from "./harness.mjs";

function run(file, args, { input } = {}) {
  return new Promise((done) => {
    const child = execFile(file, args, { maxBuffer: 16 << 20 }, (error, stdout, stderr) =>
      done({ code: error ? (error.code ?? 1) : 0, stdout, stderr }),
    );
    if (input !== undefined) child.stdin.end(input);
  });
}

function swaks(program, to, subject, body, extra = []) {
  return run("swaks", ["--server", `127.0.0.1:${program.smtpPort}`, "--to", to, "--from", "app@site.test",
    "--header", `Subject: ${subject}`, "--body", body, "--silent", "1", ...extra]);
}

// A loopback site whose confirmation links a test follows.
async function startSite() {
  const hits = [];
  const server = http.createServer((req, res) => {
    hits.push(req.url);
    res.end(`confirmed ${new URL(req.url, "http://x").searchParams.get("t")}`);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { url: `http://127.0.0.1:${server.address().port}`, hits, close: () => server.close() };
}

const api = (program, path, init) => fetch(`${program.base}/api/v1${path}`, init);

describe("HTTP API", () => {
  let program;
  let site;
  before(async () => {
    program = await startProgram();
    site = await startSite();
  });
  after(async () => {
    site?.close();
    await program?.stop();
  });

  // Each client starts its wait before the mail is sent, then follows the link it finds.
  const clients = {
    "node fetch": async (query) => {
      const message = await (await api(program, `/messages/wait?timeout=20&query=${encodeURIComponent(query)}`)).json();
      return await (await fetch(message.links[0].url)).text();
    },
    "python urllib": async (query) => {
      const script = `
import json, sys, urllib.parse, urllib.request
q = urllib.parse.urlencode({"query": sys.argv[2], "timeout": "20"})
message = json.load(urllib.request.urlopen(sys.argv[1] + "/api/v1/messages/wait?" + q))
print(urllib.request.urlopen(message["links"][0]["url"]).read().decode())`;
      const out = await run("python3", ["-c", script, program.base, query]);
      assert.equal(out.code, 0, out.stderr);
      return out.stdout.trim();
    },
    curl: async (query) => {
      const out = await run("bash", ["-c",
        `set -o pipefail; link=$(curl -sf -G "$1/api/v1/messages/wait" --data-urlencode "query=$2" -d timeout=20 |
           python3 -c 'import json,sys; print(json.load(sys.stdin)["links"][0]["url"])') && curl -sf "$link"`,
        "_", program.base, query]);
      assert.equal(out.code, 0, out.stderr);
      return out.stdout.trim();
    },
    "quillmere wait": async (query) => {
      const out = await run("bash", ["-c",
        `set -o pipefail; link=$("$1" wait "$2" --links --url "$3" --timeout 20 | head -n1) && curl -sf "$link"`,
        "_", programPath(), query, program.base]);
      assert.equal(out.code, 0, out.stderr);
      return out.stdout.trim();
    },
  };

  for (const [name, client] of Object.entries(clients)) {
    test(`a sign-up flow with ${name}`, async () => {
      const user = `${name.replace(/\W/g, "")}@user.test`;
      const token = `tok-${name.replace(/\W/g, "")}`;
      const before = pageConnections(program);
      const waited = client(`to:${user} subject:Confirm`);
      // A decoy to someone else, arriving once the wait is in, must not answer it.
      await requestRead(program, before);
      assert.equal((await swaks(program, "other@user.test", "Confirm your account", `${site.url}/confirm?t=wrong`)).code, 0);
      assert.equal((await swaks(program, user, "Confirm your account", `Welcome! ${site.url}/confirm?t=${token} thanks`)).code, 0);
      assert.equal(await waited, `confirmed ${token}`);
    });
  }

  test("a message stored before the wait is found at once, and since= skips it", async () => {
    assert.equal((await swaks(program, "early@user.test", "Already here", "no link")).code, 0);
    const found = await (await api(program, "/messages/wait?query=to:early@user.test&timeout=5")).json();
    assert.equal(found.subject, "Already here");
    assert.deepEqual(found.to, ["early@user.test"]);
    const later = await api(program, `/messages/wait?query=to:early@user.test&timeout=0&since=${found.id}`);
    assert.equal(later.status, 408);
    assert.deepEqual(await later.json(), { error: "no matching message within 0 s" });
  });

  test("200 waiters at once are all answered by one mail, and no thread is added", async () => {
    const task = `/proc/${program.pid}/task`;
    const fds = () => readdirSync(`/proc/${program.pid}/fd`).length;
    const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${program.pid}/status`, "utf8"))[1]);
    const threadsBefore = readdirSync(task).length;
    const fdsBefore = fds();
    const rssBefore = rss();
    const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
    const answers = [];
    for (let i = 0; i < 200; i++) {
      answers.push(new Promise((done, fail) => {
        http.get(`${program.base}/api/v1/messages/wait?query=subject:Crowd&timeout=60`, { agent }, (res) => {
          let body = "";
          res.on("data", (c) => (body += c));
          res.on("end", () => done({ status: res.statusCode, body }));
        }).on("error", fail);
      }));
    }
    // Every connection has reached the server: one descriptor each.
    while (fds() < fdsBefore + 200) await sleep(20);
    const parked = readdirSync(task).length;
    const rssParked = rss();
    assert.equal((await swaks(program, "crowd@user.test", "Crowd", "hello")).code, 0);
    const results = await Promise.all(answers);
    const ids = new Set(results.map((r) => (assert.equal(r.status, 200), JSON.parse(r.body).id)));
    assert.equal(ids.size, 1);
    assert.equal(parked, threadsBefore);
    assert.equal(readdirSync(task).length, threadsBefore);
    console.log(`200 waiters: ${threadsBefore} threads throughout, RSS ${rssBefore} kB -> ${rssParked} kB while parked`);
  });

  test("messages: list, record, raw, html, attachment, read, delete by query", async () => {
    const raw = [
      "From: Shop <shop@site.test>", "To: buyer@user.test", "Subject: Your receipt", "MIME-Version: 1.0",
      'Content-Type: multipart/mixed; boundary="b"', "", "--b", "Content-Type: text/html; charset=utf-8", "",
      '<p onclick="x()">Paid <a href="http://127.0.0.1:9/r">receipt</a></p><script>bad()</script>', "--b",
      'Content-Type: application/pdf; name="r é.pdf"', 'Content-Disposition: attachment; filename="r.pdf"',
      "Content-Transfer-Encoding: base64", "", Buffer.from([0, 1, 2, 255]).toString("base64"), "--b--", "",
    ].join("\r\n");
    await sendMail(program.smtpPort, { from: "shop@site.test", to: ["buyer@user.test", "bcc@user.test"], data: raw });
    const message = await (await api(program, "/messages/wait?query=to:bcc@user.test%20has:attachment&timeout=10")).json();
    assert.deepEqual(message.envelope_to, ["buyer@user.test", "bcc@user.test"]);
    assert.deepEqual(message.from, { address: "shop@site.test", name: "Shop" });
    assert.equal(message.read, false);
    assert.deepEqual(message.links.map((l) => l.url), ["http://127.0.0.1:9/r"]);

    const listed = await (await api(program, "/messages?query=from:shop%20is:unread&limit=1")).json();
    assert.equal(listed.total, 1);
    assert.equal(listed.messages[0].id, message.id);

    const rawAnswer = await api(program, `/messages/${message.id}/raw`);
    assert.equal(rawAnswer.headers.get("content-type"), "message/rfc822");
    assert.equal(await rawAnswer.text(), raw);

    // The document the page's frame is given, script and its text gone.
    const html = await (await api(program, `/messages/${message.id}/html`)).text();
    assert.ok(html.startsWith("<!DOCTYPE html><html><head></head><body>"), html);
    assert.ok(html.includes("receipt</a>") && !html.includes("<script") && !html.includes("onclick"), html);
    assert.ok(!html.includes("bad()"), html);
    const framed = await fetch(`${program.base}/api/invoke/preview_document`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ html: (await (await api(program, `/messages/${message.id}`)).json()).html_body, emailId: message.id }),
    });
    assert.equal(await framed.json(), html);

    const file = await api(program, `/messages/${message.id}/attachments/${message.attachments[0].id}`);
    assert.equal(file.headers.get("content-type"), "application/pdf");
    assert.equal(file.headers.get("content-disposition"), `attachment; filename="r.pdf"; filename*=UTF-8''r.pdf`);
    assert.deepEqual([...new Uint8Array(await file.arrayBuffer())], [0, 1, 2, 255]);

    const patched = await api(program, `/messages/${message.id}`, {
      method: "PATCH", headers: { "content-type": "application/json" }, body: '{"read": true}' });
    assert.equal((await patched.json()).read, true);
    assert.equal((await (await api(program, "/messages?query=from:shop%20is:unread")).json()).total, 0);

    const purged = await api(program, "/messages?query=from:shop", { method: "DELETE" });
    assert.deepEqual(await purged.json(), { deleted: 1 });
    assert.equal((await api(program, `/messages/${message.id}`)).status, 404);
  });

  test("inboxes and stats", async () => {
    const made = await api(program, "/inboxes", {
      method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ name: "QA", address: "*@qa.test" }) });
    assert.equal(made.status, 201);
    const inbox = await made.json();
    assert.equal((await swaks(program, "x@qa.test", "Routed", "hi")).code, 0);
    const routed = await (await api(program, "/messages/wait?query=inbox:qa&timeout=10")).json();
    assert.equal(routed.inbox_id, inbox.id);
    const stats = await (await api(program, "/stats")).json();
    assert.equal(stats.inboxes, 2);
    assert.deepEqual(await (await api(program, `/inboxes/${inbox.id}`, { method: "DELETE" })).json(), { deleted: 1 });
    assert.equal((await (await api(program, "/inboxes")).json()).length, 1);
  });

  test("every route's errors are JSON with the right status", async () => {
    const json = { "content-type": "application/json" };
    const cases = [
      ["GET", "/messages?query=subject:%22open", 400, /^query: column 9: this quote is never closed$/],
      ["GET", "/messages?query=is:maybe", 400, /column 4: is: takes read, unread or tls/],
      ["GET", "/messages?limit=-1", 400, /^limit: must be a whole number/],
      ["GET", "/messages?offset=x", 400, /^offset: /],
      ["DELETE", "/messages?query=after:someday", 400, /column 7/],
      ["GET", "/messages/wait?timeout=soon", 400, /^timeout: /],
      ["GET", "/messages/wait?since=no-such-id", 400, /^since: no message with id/],
      ["GET", "/messages/no-such-id", 404, /no message with id "no-such-id"/],
      ["GET", "/messages/no-such-id/raw", 404, /no message/],
      ["GET", "/messages/no-such-id/html", 404, /no message/],
      ["GET", "/messages/no-such-id/attachments/x", 404, /no message/],
      ["DELETE", "/messages/no-such-id", 404, /no message/],
      ["PATCH", "/messages/no-such-id", 404, /no message/, { headers: json, body: '{"read":true}' }],
      ["PATCH", "/messages/x", 400, /^read: true or false is required$/, { headers: json, body: '{"read":"yes"}' }],
      ["PATCH", "/messages/x", 400, /JSON object/, { headers: json, body: "[1" }],
      ["PATCH", "/messages/x", 415, /application\/json/, { headers: { "content-type": "text/plain" }, body: "{}" }],
      ["POST", "/inboxes", 400, /^name: /, { headers: json, body: "{}" }],
      ["POST", "/inboxes", 415, /application\/json/, { body: "{}" }],
      ["DELETE", "/inboxes/nope", 404, /no inbox with id "nope"/],
      ["PUT", "/stats", 405, /PUT is not allowed here; use GET/],
      ["POST", "/messages/x/raw", 405, /use GET/, { headers: json, body: "{}" }],
      ["GET", "/nothing/here", 404, /no such resource/],
      ["GET", "/messages/wait?query=nobody&timeout=0.2", 408, /^no matching message within 0.2 s$/],
    ];
    for (const [method, path, status, error, init = {}] of cases) {
      const res = await api(program, path, { method, ...init });
      assert.equal(res.status, status, `${method} ${path}`);
      assert.equal(res.headers.get("content-type"), "application/json", `${method} ${path}`);
      assert.match((await res.json()).error, error, `${method} ${path}`);
    }
    // A body over the limit is refused from its Content-Length, before it is read.
    const reply = await new Promise((done) => {
      const socket = net.connect(Number(new URL(program.base).port), "127.0.0.1", () =>
        socket.write(`POST /api/v1/inboxes HTTP/1.1\r\nHost: ${new URL(program.base).host}\r\n` +
          "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n{}"));
      let text = "";
      socket.on("data", (c) => (text += c));
      socket.on("close", () => done(text));
    });
    assert.match(reply, /^HTTP\/1\.1 413 /);
    assert.match(reply, /\{"error":"Request body too large"\}$/);
  });

  test("the OpenAPI document is valid and lists exactly the routes the server answers", async () => {
    const doc = await (await api(program, "/openapi.json")).json();
    await SwaggerParser.validate(structuredClone(doc));
    assert.equal(doc.openapi, "3.1.0");
    const documented = Object.entries(doc.paths).flatMap(([path, ops]) => Object.keys(ops).map((m) => `${m.toUpperCase()} ${path}`)).sort();
    // Probe every method on every documented path: a documented route is answered (not "no such
    // resource", not 405), and an undocumented method on it is 405.
    const methods = ["GET", "POST", "PATCH", "DELETE", "PUT"];
    const answered = [];
    for (const path of Object.keys(doc.paths)) {
      for (const method of methods) {
        const concrete = path.replace(/\{[^}]+\}/g, "no-such-id");
        const init = { method, headers: { "content-type": "application/json" } };
        if (method !== "GET" && method !== "DELETE") init.body = "{}";
        // A zero time-out keeps the wait route from waiting.
        const res = await fetch(`${program.base}${concrete}${concrete.endsWith("/wait") ? "?timeout=0" : ""}`, init);
        const body = await res.text();
        if (res.status === 405) continue;
        assert.doesNotMatch(body, /no such resource/, `${method} ${path}`);
        answered.push(`${method} ${path}`);
      }
    }
    assert.deepEqual(answered.sort(), documented);
    // And the server knows no path beside them.
    assert.equal((await api(program, "/messages/x/attachments")).status, 404);
  });
});

describe("access control and the command line", () => {
  let program;
  const token = "0123456789abcdef-secret";
  before(async () => {
    program = await startProgram({ extraArgs: ["--api-token", token] });
  });
  after(async () => program?.stop());

  test("with a token, the API answers 401 without it and works with it", async () => {
    for (const path of ["/api/v1/stats", "/api/invoke/get_stats"]) {
      const init = path.includes("invoke") ? { method: "POST", headers: { "content-type": "application/json" }, body: "{}" } : {};
      const none = await fetch(`${program.base}${path}`, init);
      assert.equal(none.status, 401, path);
      const wrong = await fetch(`${program.base}${path}`, { ...init, headers: { ...init.headers, authorization: `Bearer ${token}x` } });
      assert.equal(wrong.status, 401, path);
      const right = await fetch(`${program.base}${path}`, { ...init, headers: { ...init.headers, authorization: `Bearer ${token}` } });
      assert.equal(right.status, 200, path);
    }
    assert.match(program.output(), new RegExp(`Authorization: Bearer ${token}`));
  });

  test("quillmere wait, list and purge exit with what happened", async () => {
    const cli = (...args) => run(programPath(), [...args, "--url", program.base]);
    const withToken = (...args) => cli(...args, "--token", token);
    const refused = await cli("list");
    assert.equal(refused.code, 2);
    assert.match(refused.stderr, /Unauthorized/);

    const timedOut = await withToken("wait", "subject:Nothing", "--timeout", "0.3");
    assert.equal(timedOut.code, 1);
    assert.equal(timedOut.stderr, "quillmere wait: no matching message within 0.3 s\n");

    const malformed = await withToken("wait", "is:maybe");
    assert.equal(malformed.code, 2);
    assert.match(malformed.stderr, /column 4/);

    const before = pageConnections(program);
    const waiting = withToken("wait", "to:cli@user.test", "--timeout", "20");
    // The mail comes once the wait is in: it is woken, not answered from the store.
    await requestRead(program, before);
    assert.equal((await swaks(program, "cli@user.test", "From the shell", "Body text")).code, 0);
    const waited = await waiting;
    assert.equal(waited.code, 0, waited.stderr);
    assert.match(waited.stdout, /^Id: .+\nFrom: app@site\.test\nTo: cli@user\.test\nSubject: From the shell\nDate: \d{4}-\d\d-\d\dT/);

    const listed = await withToken("list", "subject:shell");
    assert.equal(listed.code, 0);
    assert.match(listed.stdout, /^\S+ {2}\S+ {2}app@site\.test {2}From the shell\n$/);

    assert.deepEqual(await withToken("purge", "subject:shell"), { code: 0, stdout: "Deleted 1 message\n", stderr: "" });
    assert.equal((await withToken("list")).stdout, "");

    const unreachable = await run(programPath(), ["list", "--url", "http://127.0.0.1:9"]);
    assert.equal(unreachable.code, 2);
    assert.equal((await run(programPath(), ["wait", "--bogus"])).code, 2);
  });
});

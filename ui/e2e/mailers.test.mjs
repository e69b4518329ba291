// Nodemailer, configured as projects configure it for a real relay, delivers to each of the
// program's ports: STARTTLS required, TLS from the start, LOGIN forced, CRAM-MD5; and the API
// record tells how each message came.
import assert from "node:assert/strict";
import { join } from "node:path";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import nodemailer from "nodemailer";
import { freePort, startProgram } from "./harness.mjs";

describe("Nodemailer", () => {
  let program;
  let ports;
  let ca;

  before(async () => {
    ports = { starttls: await freePort(), tls: await freePort() };
    program = await startProgram({
      extraArgs: ["--smtp-starttls", `127.0.0.1:${ports.starttls}`, "--smtps", `127.0.0.1:${ports.tls}`],
    });
    ca = readFileSync(join(program.dataDir, "tls", "ca.pem"));
  });
  after(async () => {
    await program?.stop();
  });

  const cases = [
    {
      name: "requireTLS on the STARTTLS port, verifying the CA",
      options: () => ({ port: ports.starttls, requireTLS: true, tls: { ca, servername: "localhost" }, auth: { user: "dev", pass: "pw" } }),
      port: () => ports.starttls,
      tls: true,
    },
    {
      name: "secure: true on the TLS port",
      options: () => ({ port: ports.tls, secure: true, tls: { ca, servername: "localhost" } }),
      port: () => ports.tls,
      tls: true,
      mechanism: null,
    },
    {
      name: "LOGIN with forceAuth on the main port",
      options: () => ({ port: program.smtpPort, auth: { user: "dev", pass: "pw", method: "LOGIN" }, forceAuth: true }),
      port: () => program.smtpPort,
      tls: false,
      mechanism: "LOGIN",
    },
    {
      name: "CRAM-MD5 on the main port",
      options: () => ({ port: program.smtpPort, auth: { user: "dev", pass: "pw", method: "CRAM-MD5" } }),
      port: () => program.smtpPort,
      tls: false,
      mechanism: "CRAM-MD5",
    },
    {
      name: "the defaults on the main port, as today",
      options: () => ({ port: program.smtpPort }),
      port: () => program.smtpPort,
      tls: false,
      mechanism: null,
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const transporter = nodemailer.createTransport({ host: "127.0.0.1", connectionTimeout: 20_000, ...c.options() });
      const subject = `Nodemailer: ${c.name}`;
      const info = await transporter.sendMail({ from: "app@example.com", to: "user@example.com", subject, text: "Hello" });
      assert.match(info.response, /^250 /);
      const query = encodeURIComponent(`subject:"${subject}"`);
      const message = await (await fetch(`${program.base}/api/v1/messages/wait?query=${query}&timeout=10`)).json();
      assert.equal(message.subject, subject);
      assert.equal(message.smtp.client, "127.0.0.1");
      assert.equal(message.smtp.port, c.port());
      assert.equal(message.smtp.tls !== null, c.tls, JSON.stringify(message.smtp));
      if (c.mechanism !== undefined) assert.equal(message.smtp.auth_mechanism, c.mechanism);
      assert.equal(message.smtp.auth_user, c.mechanism === null ? null : "dev");
    });
  }

  test("is:tls and auth: find them", async () => {
    const count = async (query) =>
      (await (await fetch(`${program.base}/api/v1/messages?query=${encodeURIComponent(query)}`)).json()).total;
    assert.equal(await count("is:tls"), 2);
    assert.equal(await count("auth:dev"), 3);
    assert.equal(await count("auth:dev -is:tls"), 2);
  });
});

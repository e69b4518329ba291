// Makes the README's pictures from a real run: starts `quillmere --headless` with an empty store,
// sends a few mails over SMTP, opens one in Chromium and writes docs/screenshot-dark.png and
// docs/screenshot-light.png. Run it again whenever the page changes: scripts/screenshots.
import { writeFileSync } from "node:fs";
import { resolve } from "node:path";
import { address, launchBrowser, mail, sendMail, startProgram } from "../e2e/harness.mjs";

const docs = resolve(process.argv[2] ?? "../docs");

const mails = [
  { subject: "Your invoice #4821 is ready", from: "Billing <billing@shop.example>", text: "Invoice attached." },
  { subject: "Welcome to Acme, Ada!", from: "Acme <hello@acme.example>", to: "Ada Lovelace <ada@example.com>",
    text: "Welcome aboard.",
    // A mail styled as templates are: a head style sheet with classes, body colours, a button cell.
    html: `<html><head><style>body{margin:0;padding:28px 0;font-family:Helvetica,Arial,sans-serif} h1{color:#0e7490;font-size:24px;margin:0 0 12px} .card{max-width:520px;margin:0 auto;background:#ffffff;border-radius:10px;padding:28px 32px;box-shadow:0 1px 3px rgba(0,0,0,.12)} .button-td{border-radius:6px} .button{display:inline-block;padding:12px 22px;color:#ffffff;font-weight:bold;text-decoration:none} .muted{color:#667085;font-size:13px}</style></head>
      <body bgcolor="#e8eef3"><div class="card"><h1>Welcome to Acme</h1>
      <p>Hi Ada, thanks for signing up. Confirm your address to get started.</p>
      <table role="presentation" cellpadding="0" cellspacing="0"><tr><td class="button-td" bgcolor="#0e7490"><a class="button" href="https://acme.example/confirm?token=3f9a">Confirm my address</a></td></tr></table>
      <p class="muted">If you did not sign up, ignore this mail.</p></div></body></html>`,
    attachment: { name: "getting-started.pdf", type: "application/pdf", bytes: "%PDF-1.4 example" } },
  { subject: "Password reset requested", from: "Security <no-reply@acme.example>", text: "Use the link to reset." },
  { subject: "Weekly report: 12 new sign-ups", from: "Reports <reports@acme.example>", text: "Numbers inside." },
];

const program = await startProgram();
const browser = await launchBrowser();
try {
  for (const fields of mails) {
    await sendMail(program.smtpPort, {
      from: address(fields.from),
      to: [address(fields.to ?? "dev@example.com")],
      data: mail(fields),
    });
  }
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.emulateMedia({ reducedMotion: "reduce" });
  for (const theme of ["dark", "light"]) {
    await page.goto(program.base);
    await page.evaluate((theme) => localStorage.setItem("quillmere-theme", theme), theme);
    await page.evaluate(
      (theme) =>
        fetch("/api/invoke/update_setting", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ key: "theme", value: theme }),
        }),
      theme,
    );
    await page.reload();
    await page.locator(".message-row", { hasText: "Welcome to Acme" }).click();
    await page.locator(".email-html-preview").waitFor();
    await page.mouse.move(0, 0);
    await page.waitForTimeout(300);
    const file = resolve(docs, `screenshot-${theme}.png`);
    writeFileSync(file, await page.screenshot());
    console.log(`wrote ${file}`);
  }
} finally {
  await browser.close();
  await program.stop();
}

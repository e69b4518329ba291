// The built page in Chromium against `quillmere --headless`, with real mail arriving over SMTP.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { address, launchBrowser, mail, previewLoaded, screenshot, sendMail, startImageHost, startProgram } from "./harness.mjs";

describe("the page against quillmere --headless", { concurrency: false }, () => {
  let program;
  let browser;
  let images;
  const send = (fields) => {
    const data = mail(fields);
    return sendMail(program.smtpPort, {
      from: address(fields.from ?? "ada@example.com"),
      to: [address(fields.to ?? "dev@example.com")],
      data,
    }).then(() => data);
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

  /** A fresh page on an empty store: no mail, only the default inbox, dark theme. */
  async function openPage() {
    const page = await browser.context.newPage();
    const violations = [];
    page.on("console", (message) => {
      // The preview frame's own policy refuses what a mail asks for while it is held back; that
      // is its work. The page's policy must refuse nothing of the page's own.
      if (message.location().url === "about:srcdoc") return;
      if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
    });
    page.on("pageerror", (error) => violations.push(`page error: ${error.message}`));
    await page.goto(program.base);
    await page.evaluate(async () => {
      const call = async (command, args) => {
        const response = await fetch(`/api/invoke/${command}`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(args),
        });
        if (!response.ok) throw new Error(`${command}: ${response.status} ${await response.text()}`);
        return response.json();
      };
      await call("delete_all_emails", {});
      for (const inbox of (await call("list_inboxes", {})).slice(1)) await call("delete_inbox", { id: inbox.id });
      await call("update_setting", { key: "theme", value: "dark" });
      localStorage.removeItem("quillmere-theme");
    });
    await page.reload();
    await page.getByText("No emails yet").waitFor().catch(async (error) => {
      const shown = await page.locator("body").innerText().catch(() => "(unreadable)");
      throw new Error(`${error.message}\nthe page shows:\n${shown}\nprogram output:\n${program.output()}`);
    });
    return {
      page,
      rows: page.locator(".message-row"),
      row: (subject) => page.locator(".message-row", { hasText: subject }),
      async done() {
        assert.deepEqual(violations, []);
        await page.close();
      },
    };
  }

  it("serves the page with its security policy", async () => {
    const response = await fetch(`${program.base}/`);
    const policy = response.headers.get("content-security-policy") ?? "";
    assert.match(policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'/);
    assert.doesNotMatch(policy, /script-src[^;]*'unsafe-inline'/);
    assert.match(response.headers.get("content-type") ?? "", /^text\/html/);
  });

  it("shows new mail live and the chosen message with its tabs and counts", async () => {
    const { page, row, done } = await openPage();
    await send({
      subject: "Welcome aboard",
      to: "Dev Team <dev@example.com>",
      text: "Hello from the e2e test",
      html: '<p>Hello</p><a href="https://example.com/a">a</a> <a href="https://example.com/b">b</a>',
      attachment: { name: "notes.txt", type: "text/plain", bytes: [104, 105, 10] },
    });
    await row("Welcome aboard").waitFor({ timeout: 15_000 });
    assert.equal(await page.getByTestId("status-total").textContent(), "1 email");

    await row("Welcome aboard").click();
    await page.locator(".viewer-subject", { hasText: "Welcome aboard" }).waitFor();
    const rows = await page.locator(".address-row").evaluateAll((elements) =>
      elements.map((e) => [e.querySelector(".address-label").textContent, e.querySelector(".address-value").textContent]),
    );
    assert.deepEqual(rows.slice(0, 2), [
      ["From", "Ada Sender <ada@example.com>"],
      ["To", "dev@example.com"],
    ]);
    assert.equal(rows[2][0], "Date");
    assert.match(rows[2][1], new RegExp(String(new Date().getFullYear()))); // the time of arrival
    assert.deepEqual(await page.locator(".tab").allTextContents(), [
      "HTML", "Text", "Source", "Raw", "Headers", "Files1", "Links2", "Spam",
    ]);
    await screenshot(page, "viewer");

    // Save downloads the attachment's own bytes under its name.
    await page.locator('.tab[data-tab="attachments"]').click();
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByText("Save").click()]);
    assert.equal(download.suggestedFilename(), "notes.txt");
    assert.deepEqual([...readFileSync(await download.path())], [104, 105, 10]);
    await done();
  });

  it("holds back remote images until asked, and keeps the mail's styles to the mail", async () => {
    const { page, row, done } = await openPage();
    const image = `${images.origin}/pixel.png?mail=1`;
    await send({
      subject: "Newsletter",
      html: `<style>body{background:rgb(255,0,0)} .sidebar{display:none} p{color:rgb(0,128,0)}</style><p>News</p><img src="${image}" alt="pixel">`,
    });
    await row("Newsletter").click();
    const preview = page.frameLocator(".email-html-preview");
    await preview.locator("p", { hasText: "News" }).waitFor();
    const loaded = () => preview.locator("img").evaluate((picture) => picture.complete && picture.naturalWidth === 1);
    assert.equal(await preview.locator("p").evaluate((p) => getComputedStyle(p).color), "rgb(0, 128, 0)");
    assert.equal(await page.locator(".sidebar").isVisible(), true);
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(255, 0, 0)");
    await previewLoaded(page);
    assert.equal(await loaded(), false);
    assert.deepEqual(images.requests, []);

    await page.getByText("Load remote images").click();
    await preview.locator("p", { hasText: "News" }).waitFor();
    for (let i = 0; i < 100 && !(await loaded()); i++) await page.waitForTimeout(50);
    assert.equal(await loaded(), true);
    assert.deepEqual(images.requests, ["/pixel.png?mail=1"]);

    await page.getByText("Hide remote images").click();
    await preview.locator("p", { hasText: "News" }).waitFor();
    assert.equal(await loaded(), false);
    await done();
  });

  it("opens a mail's link in a new tab and stays where it is", async () => {
    const { page, row, done } = await openPage();
    const target = `${images.origin}/landing?from=mail`;
    await send({ subject: "Follow me", html: `<p>Read <a href="${target}"><b>this</b></a></p>` });
    await row("Follow me").click();
    const [opened] = await Promise.all([
      browser.context.waitForEvent("page"),
      page.frameLocator(".email-html-preview").locator("b", { hasText: "this" }).click(),
    ]);
    await opened.waitForLoadState();
    assert.equal(opened.url(), target);
    assert.equal(await opened.evaluate(() => window.opener), null);
    assert.equal(page.url(), `${program.base}/`);
    await page.locator(".viewer-subject", { hasText: "Follow me" }).waitFor();
    await opened.close();
    await done();
  });

  it("narrows the list while typing a search and shows all again when cleared", async () => {
    const { page, rows, row, done } = await openPage();
    await send({ subject: "Invoice 7781", text: "amount due" });
    await send({ subject: "Password reset", text: "click the link" });
    await row("Password reset").waitFor();
    await row("Invoice 7781").waitFor();

    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "search-input");
    await page.keyboard.type("Invoice");
    await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 1);
    assert.deepEqual(await rows.locator(".row-subject").allTextContents(), ["Invoice 7781"]);
    assert.equal(await page.locator(".list-count").textContent(), "1 match");

    await page.locator("#search-input").fill("");
    await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 2);
    assert.equal(await page.locator(".list-count").textContent(), "2 emails");
    await done();
  });

  it("moves with j and k, and Delete twice deletes two consecutive messages", async () => {
    const { page, rows, row, done } = await openPage();
    for (const subject of ["First", "Second", "Third"]) {
      await send({ subject, text: subject });
      await row(subject).waitFor();
    }
    const subject = () => page.locator(".viewer-subject").textContent();
    const chosen = () => page.locator(".message-row.selected .row-subject").textContent();

    await page.keyboard.press("j");
    await page.locator(".viewer-subject", { hasText: "Third" }).waitFor();
    await page.keyboard.press("j");
    await page.locator(".viewer-subject", { hasText: "Second" }).waitFor();
    await page.keyboard.press("k");
    await page.locator(".viewer-subject", { hasText: "Third" }).waitFor();
    await page.keyboard.press("k"); // already on the first row
    assert.equal(await chosen(), "Third");
    assert.equal(await subject(), "Third");

    // Typing in the search box is not a shortcut.
    await page.locator("#search-input").focus();
    await page.keyboard.press("j");
    assert.equal(await page.locator("#search-input").inputValue(), "j");
    await page.keyboard.press("Backspace");
    await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 3);
    assert.equal(await chosen(), "Third");
    await page.locator("#search-input").blur();

    // As in mail clients the next message is chosen, so Delete again deletes that one.
    await page.keyboard.press("Delete");
    await page.keyboard.press("Delete");
    await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 1);
    assert.deepEqual(await rows.locator(".row-subject").allTextContents(), ["First"]);
    await page.locator(".viewer-subject", { hasText: "First" }).waitFor();
    assert.equal(await chosen(), "First");
    await page.getByTestId("status-total").filter({ hasText: "1 email" }).waitFor();
    // Reading the store directly: the two deleted are gone, not merely hidden.
    const stored = await page.evaluate(async () => {
      const response = await fetch("/api/invoke/list_emails", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: "{}",
      });
      return (await response.json()).map((row) => row.subject);
    });
    assert.deepEqual(stored, ["First"]);
    await done();
  });

  it("routes mail into a new inbox by its pattern, and deletes the inbox on right click", async () => {
    const { page, rows, row, done } = await openPage();
    const sidebarRow = (name) => page.locator(".sidebar-item", { hasText: name });
    await page.getByText("New Inbox").click();
    await page.getByPlaceholder("Inbox name").fill("Staging");
    await page.getByPlaceholder("Address pattern (optional)").fill("*@staging.test");
    await page.getByPlaceholder("Address pattern (optional)").press("Enter");
    await sidebarRow("Staging").locator(".sidebar-item-subtitle", { hasText: "*@staging.test" }).waitFor();

    await send({ subject: "Staged order", to: "Shop <orders@staging.test>", text: "x" });
    await send({ subject: "Ordinary mail", to: "dev@example.com", text: "y" });
    await row("Ordinary mail").waitFor();
    await sidebarRow("Staging").locator(".count-badge", { hasText: "1" }).waitFor();

    await sidebarRow("Staging").click();
    await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 1);
    assert.deepEqual(await rows.locator(".row-subject").allTextContents(), ["Staged order"]);

    await sidebarRow("Staging").click({ button: "right" });
    await page.getByTestId("inbox-confirm").getByText("Delete?").waitFor();
    await page.getByTestId("inbox-confirm").getByText("Yes").click();
    await sidebarRow("Staging").waitFor({ state: "detached" });
    assert.equal(await sidebarRow("All Inboxes").getAttribute("class"), "sidebar-item selected");
    await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 1);
    assert.deepEqual(await rows.locator(".row-subject").allTextContents(), ["Ordinary mail"]);
    await done();
  });

  it("clears all messages after confirmation", async () => {
    const { page, row, done } = await openPage();
    await send({ subject: "One", text: "1" });
    await send({ subject: "Two", text: "2" });
    await row("One").waitFor();
    await row("Two").waitFor();
    await page.getByText("Clear all").click();
    await page.getByText("Delete all 2 emails in every inbox?").waitFor();
    await page.locator(".clear-confirm").getByText("Yes").click();
    await page.getByText("No emails yet").waitFor();
    await page.getByTestId("status-total").filter({ hasText: "0 emails" }).waitFor();
    await done();
  });

  it("keeps the light theme across a reload, and the stored setting wins over local storage", async () => {
    const { page, done } = await openPage();
    await page.locator(".theme-option", { hasText: "Light" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    await screenshot(page, "light");

    // The inline script paints light before the page's own script has run.
    await page.reload({ waitUntil: "domcontentloaded" });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    await page.getByText("No emails yet").waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
    assert.equal(await page.evaluate(() => localStorage.getItem("quillmere-theme")), "light");

    // Settings say dark, local storage says light: dark wins once the setting has been read.
    await page.evaluate(() =>
      fetch("/api/invoke/update_setting", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ key: "theme", value: "dark" }),
      }),
    );
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.theme === undefined);
    assert.equal(await page.evaluate(() => localStorage.getItem("quillmere-theme")), "dark");
    await done();
  });

  it("exports a message as an .eml file holding exactly what was sent", async () => {
    const { page, row, done } = await openPage();
    const sent = await send({ subject: "Receipt 42", text: "Thanks for your order.\r\nTotal: 42 EUR" });
    await row("Receipt 42").click();
    await page.locator(".viewer-subject", { hasText: "Receipt 42" }).waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByText("Export").click()]);
    assert.equal(download.suggestedFilename(), "Receipt 42.eml");
    assert.equal(readFileSync(await download.path()).toString("latin1"), sent);
    await done();
  });
});

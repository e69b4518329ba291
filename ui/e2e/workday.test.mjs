// A day's triage in Chromium against `quillmere --headless`: the keyboard, the dialog as a modal,
// long heads, where SMTP really listens, and an accessibility audit of every view in both themes.
import AxeBuilder from "@axe-core/playwright";
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, it } from "node:test";
import { address, launchBrowser, mail, screenshot, sendMail, startImageHost, startProgram } from "./harness.mjs";

/** A fresh page on an empty store: no mail, only the default inbox, the given theme. */
async function openPage(browser, program, theme = "dark") {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(program.base);
  await page.evaluate(async (theme) => {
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
    await call("update_setting", { key: "theme", value: theme });
    localStorage.setItem("quillmere-theme", theme);
  }, theme);
  await page.reload();
  await page.locator(".list-empty").waitFor();
  return {
    page,
    row: (subject) => page.locator(".message-row", { hasText: subject }),
    async done() {
      assert.deepEqual(errors, []);
      await page.close();
    },
  };
}

function sender(program) {
  return (fields) =>
    sendMail(program.smtpPort, {
      from: address(fields.from ?? "ada@example.com"),
      to: [address(fields.to ?? "dev@example.com")],
      data: mail(fields),
    });
}

describe("a day's triage", { concurrency: false }, () => {
  let program;
  let browser;
  let send;

  before(async () => {
    program = await startProgram();
    browser = await launchBrowser();
    send = sender(program);
  });

  after(async () => {
    await browser?.close();
    await program?.stop();
  });

  it("keeps the chosen row in sight while j moves down thirty messages", async () => {
    const { page, row, done } = await openPage(browser, program);
    for (let i = 1; i <= 30; i++) await send({ subject: `Message ${String(i).padStart(2, "0")}`, text: "x" });
    // Every row first: one arriving while j is pressed moves the others down under the selection.
    await page.waitForFunction(() => document.querySelectorAll(".message-row").length === 30);
    for (let i = 0; i < 20; i++) await page.keyboard.press("j");
    // The 20th row, whichever message it is: mail received in one second has no fixed order.
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll(".message-row")];
      return rows.findIndex((row) => row.classList.contains("selected")) === 19;
    });
    const subject = await page.locator(".message-row.selected .row-subject").textContent();
    await page.locator(".viewer-subject", { hasText: subject }).waitFor();
    const boxes = await page.evaluate(() => {
      const list = document.querySelector(".list-rows").getBoundingClientRect();
      const chosen = document.querySelector(".message-row.selected").getBoundingClientRect();
      return { list: [list.top, list.bottom], chosen: [chosen.top, chosen.bottom] };
    });
    assert.ok(boxes.chosen[0] >= boxes.list[0] && boxes.chosen[1] <= boxes.list[1], JSON.stringify(boxes));
    await done();
  });

  it("keeps keys from acting behind the setup dialog; Escape closes it and gives the focus back", async () => {
    const { page, row, done } = await openPage(browser, program);
    for (const subject of ["Older", "Newer"]) await send({ subject, text: subject });
    await row("Older").waitFor();
    await row("Newer").click();
    await page.locator(".viewer-subject", { hasText: "Newer" }).waitFor();

    const opener = page.getByRole("button", { name: "SMTP Setup" });
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "SMTP Setup" });
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute("aria-modal"), "true");
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]")), true);
    for (const key of ["Delete", "Backspace", "j", "k"]) await page.keyboard.press(key);
    // Tab goes round inside the dialog.
    for (let i = 0; i < 20; i++) await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]")), true);

    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), "SMTP Setup");
    assert.equal(await page.locator(".message-row").count(), 2);
    assert.equal(await page.locator(".message-row.selected .row-subject").textContent(), "Newer");
    await page.locator(".viewer-subject", { hasText: "Newer" }).waitFor();

    // A selection dragged from inside the panel out over the dimmed layer does not close it.
    await opener.click();
    const title = dialog.locator(".dialog-title");
    const from = await title.boundingBox();
    await page.mouse.move(from.x + 2, from.y + 5);
    await page.mouse.down();
    await page.mouse.move(5, 5, { steps: 5 });
    await page.mouse.up();
    assert.equal(await dialog.count(), 1);
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: "detached" });

    // "?" lists the shortcuts, in a dialog of its own.
    await page.keyboard.press("?");
    await page.getByRole("dialog", { name: "Keyboard shortcuts" }).getByText("Next message").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await done();
  });

  it("leaves the search with Escape, and says when a search finds nothing", async () => {
    const { page, row, done } = await openPage(browser, program);
    await send({ subject: "Receipt", text: "x" });
    await row("Receipt").waitFor();
    await page.keyboard.press("/");
    await page.keyboard.type("no such thing");
    await page.getByText("No matches").waitFor();
    assert.equal(await page.getByText("No emails yet").count(), 0);
    await page.keyboard.press("Escape");
    await row("Receipt").waitFor();
    assert.equal(await page.locator("#search-input").inputValue(), "");
    await page.keyboard.press("j");
    await page.locator(".viewer-subject", { hasText: "Receipt" }).waitFor();
    await done();
  });

  it("shows the tabs and a content area for a mail to 300 recipients", async () => {
    const { page, row, done } = await openPage(browser, program);
    const to = Array.from({ length: 300 }, (_, i) => `person${i}@example.com`).join(", ");
    await send({ subject: "To everyone", to, text: "hello all" });
    await row("To everyone").click();
    await page.locator(".viewer-subject", { hasText: "To everyone" }).waitFor();
    const heights = await page.evaluate(() => ({
      tabs: document.querySelector(".tab-bar").getBoundingClientRect().height,
      content: document.querySelector(".tab-content").getBoundingClientRect().height,
    }));
    assert.ok(heights.tabs > 20, JSON.stringify(heights));
    assert.ok(heights.content > 100, JSON.stringify(heights));
    await done();
  });

  it("draws a focus ring on every control reached with Tab", async () => {
    const { page, row, done } = await openPage(browser, program);
    await send({ subject: "Focus", text: "x" });
    await row("Focus").click();
    await page.locator(".viewer-subject", { hasText: "Focus" }).waitFor();
    await page.locator("body").focus();
    const seen = [];
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press("Tab");
      const ring = await page.evaluate(() => {
        const element = document.activeElement;
        if (!element || element === document.body) return null;
        const style = getComputedStyle(element);
        return {
          name: `${element.tagName.toLowerCase()}.${element.className}`,
          ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
        };
      });
      if (ring) seen.push(ring);
    }
    assert.ok(seen.length >= 10, JSON.stringify(seen));
    assert.deepEqual(seen.filter((item) => !item.ring), []);
    await done();
  });

  it("tells a burst of new mail once in the browser, only after the user turned it on", async () => {
    const { page, done } = await openPage(browser, program);
    await browser.context.grantPermissions(["notifications"], { origin: program.base });
    // Record notifications instead of showing them, and play a page the user is not looking at.
    await page.addInitScript(() => {
      window.__shown = [];
      const Real = window.Notification;
      window.Notification = class {
        constructor(title, options) {
          window.__shown.push(`${title}: ${options?.body}`);
        }
        static get permission() {
          return Real.permission;
        }
        static requestPermission() {
          return Real.requestPermission();
        }
      };
      document.hasFocus = () => false;
    });
    await page.evaluate(() =>
      fetch("/api/invoke/update_setting", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ key: "notifications_enabled", value: "false" }),
      }),
    );
    // The page's clock is the test's: a burst ends when the test says, not when a busy machine
    // happens to leave 1.5 s between two messages.
    await page.clock.install();
    await page.reload();
    const toggle = page.getByRole("switch", { name: "Notify on new mail" });
    await toggle.waitFor();
    assert.equal(await toggle.getAttribute("aria-checked"), "false");
    await send({ subject: "Before the switch", text: "x" });
    await page.locator(".message-row", { hasText: "Before the switch" }).waitFor();

    await toggle.click();
    await page.waitForFunction(() => document.querySelector("[role=switch]").getAttribute("aria-checked") === "true");
    const stored = await page.evaluate(async () => {
      const response = await fetch("/api/invoke/get_setting", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ key: "notifications_enabled" }),
      });
      return response.json();
    });
    assert.equal(stored, "true");
    await page.clock.pauseAt(Date.now() + 1000);
    for (let i = 0; i < 3; i++) await send({ subject: `Burst ${i}`, text: "x" });
    for (let i = 0; i < 3; i++) await page.locator(".message-row", { hasText: `Burst ${i}` }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__shown), [], "told before the burst was over");
    // The quiet time after the last one, and the burst is told, inside runFor(). Then time runs
    // again, for the pages that come after in this browser.
    await page.clock.runFor(1600);
    await page.clock.resume();
    // The message from before the switch was on was told to nobody; the burst is one notification.
    assert.deepEqual(await page.evaluate(() => window.__shown), ["Quillmere: 3 new messages"]);
    await done();
  });

  it("marks an opened message read at once", async () => {
    const { page, row, done } = await openPage(browser, program);
    await send({ subject: "Unread one", text: "x" });
    await row("Unread one").waitFor();
    await page.getByTestId("status-unread").filter({ hasText: "1 unread" }).waitFor();
    await row("Unread one").click();
    await page.getByTestId("status-unread").waitFor({ state: "detached" });
    assert.equal(await row("Unread one").getAttribute("class"), "message-row selected");
    await done();
  });
});

describe("where SMTP listens", { concurrency: false }, () => {
  let browser;
  before(async () => (browser = await launchBrowser()));
  after(async () => await browser?.close());

  it("shows the port it listens on in the status bar, the empty list and the snippets", async () => {
    const program = await startProgram();
    try {
      const { page, done } = await openPage(browser, program);
      const port = String(program.smtpPort);
      await page.getByTestId("smtp-status").filter({ hasText: `SMTP:${port}` }).waitFor();
      assert.equal(await page.getByTestId("send-to").textContent(), `Send to localhost:${port}`);
      await page.getByRole("button", { name: "SMTP Setup" }).click();
      const dialog = page.getByRole("dialog", { name: "SMTP Setup" });
      assert.equal(await dialog.locator(".dialog-address").textContent(), `127.0.0.1:${port}`);
      const snippets = await dialog.locator(".snippet-body").allTextContents();
      // Eight frameworks on this port, then their TLS variants on the TLS ports.
      assert.equal(snippets.length, 15);
      for (const text of snippets.slice(0, 8)) assert.match(text, new RegExp(`\\b${port}\\b`));
      for (const text of snippets.slice(8)) assert.match(text, /\b(1587|1465)\b/);
      assert.doesNotMatch(snippets.join("\n"), /\b1025\b/);
      await done();
    } finally {
      await program.stop();
    }
  });

  it("says it is not listening, why and what to do, when its port is taken", async () => {
    const holder = net.createServer();
    await new Promise((done) => holder.listen(0, "127.0.0.1", done));
    const taken = holder.address().port;
    const program = await startProgram({ smtpPort: taken });
    try {
      const { page, done } = await openPage(browser, program);
      const status = page.getByTestId("smtp-status");
      await status.filter({ hasText: "SMTP not listening" }).waitFor();
      assert.equal(
        await status.textContent(),
        `SMTP not listeningport ${taken} is in use: set smtp_port or start with --smtp HOST:PORT`,
      );
      assert.equal(await status.locator(".animate-glow").count(), 0);
      await page.getByRole("button", { name: "SMTP Setup" }).click();
      await page.getByRole("dialog").getByText(`SMTP is not listening (port ${taken} is in use)`, { exact: false }).waitFor();
      await done();
    } finally {
      await program.stop();
      await new Promise((done) => holder.close(done));
    }
  });
});

describe("accessibility", { concurrency: false }, () => {
  let program;
  let browser;
  let images;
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

  /** Serious and critical WCAG 2.1 A/AA findings; the mail's own markup is the sender's. */
  async function audit(page, what) {
    const result = await new AxeBuilder({ page })
      .withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"])
      .exclude(".email-html-preview")
      .analyze();
    const bad = result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${what}: ${v.id} (${v.impact}) ${v.nodes.length}x: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")} ${v.nodes[0]?.failureSummary ?? ""}`);
    return bad;
  }

  for (const theme of ["dark", "light"]) {
    it(`finds no serious or critical violation in the ${theme} theme`, async () => {
      const { page, row, done } = await openPage(browser, program, theme);
      // Animations finished: axe reads colours as they are drawn.
      await page.emulateMedia({ reducedMotion: "reduce" });
      const found = [];
      found.push(...(await audit(page, "empty page")));

      await sender(program)({
        subject: "Audit me",
        text: "Plain text",
        html: `<p>Hello <a href="${images.origin}/page">a link</a></p>`,
        attachment: { name: "notes.txt", type: "text/plain", bytes: "notes" },
      });
      await sender(program)({ subject: "Another", text: "x" });
      await row("Audit me").click();
      await page.locator(".viewer-subject", { hasText: "Audit me" }).waitFor();
      for (const tab of ["html", "text", "source", "raw", "headers", "attachments", "links", "spam"]) {
        await page.locator(`[data-tab=${tab}]`).click();
        await page.waitForTimeout(50);
        found.push(...(await audit(page, `${tab} tab`)));
      }
      await screenshot(page, `audit-${theme}-message`);

      await page.getByRole("button", { name: "SMTP Setup" }).click();
      await page.getByRole("dialog").waitFor();
      found.push(...(await audit(page, "setup dialog")));
      await page.keyboard.press("Escape");
      await page.keyboard.press("?");
      await page.getByRole("dialog").waitFor();
      found.push(...(await audit(page, "shortcut sheet")));
      assert.deepEqual(found, []);
      await done();
    });
  }
});

import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AttachmentMeta, Email, LinkCheck } from "../../src/types";
import { exportFilename, fromLine, MessageViewer } from "../../src/views/MessageViewer";
import { linkBadge } from "../../src/views/LinksView";
import { spamScoreTone } from "../../src/views/SpamView";
import { deferred, email, settle } from "../fakes";

function link(id: string, fields: Partial<LinkCheck> = {}): LinkCheck {
  return { id, url: `https://example.com/${id}`, status: "ok", status_code: 200, method: "HEAD", error_msg: null, ...fields };
}

function attachment(id: string, fields: Partial<AttachmentMeta> = {}): AttachmentMeta {
  return { id, filename: `${id}.pdf`, content_type: "application/pdf", size_bytes: 2048, ...fields };
}

interface Setup {
  email: Email | null;
  attachments?: AttachmentMeta[];
  linkChecks?: LinkCheck[];
  loading?: boolean;
  sanitize?: (html: string) => Promise<string>;
}

function renderViewer(setup: Setup) {
  const props = {
    email: setup.email,
    attachments: setup.attachments ?? [],
    linkChecks: setup.linkChecks ?? [],
    loading: setup.loading ?? false,
    onRunLinkCheck: vi.fn(),
    onPreviewDocument: vi.fn(setup.sanitize ?? (async (html: string) => html)),
    // Latin-1 "café": the download holds the bytes as received, not a UTF-8 reading of them.
    onExport: vi.fn(async () => Uint8Array.from([...Array.from("Subject: x\r\n\r\ncaf", (c) => c.charCodeAt(0)), 0xe9, 13, 10])),
    onDelete: vi.fn(),
    onSaveAttachment: vi.fn(),
  };
  const view = render(<MessageViewer {...props} />);
  return { props, ...view };
}

function tab(label: string): HTMLElement {
  return [...document.querySelectorAll<HTMLElement>(".tab")].find((t) => t.textContent!.startsWith(label))!;
}

/** The document of the preview frame, as the frame will parse it. */
function preview(): Document {
  const frame = document.querySelector<HTMLIFrameElement>("iframe.email-html-preview")!;
  return new DOMParser().parseFromString(frame.getAttribute("srcdoc") ?? "", "text/html");
}

function framePolicy(): string {
  return preview().querySelector('meta[http-equiv="Content-Security-Policy"]')!.getAttribute("content")!;
}

afterEach(() => vi.restoreAllMocks());

describe("what the column shows", () => {
  it("invites a choice when there is no message", () => {
    renderViewer({ email: null });
    expect(screen.getByText("Select an email to inspect")).toBeTruthy();
    expect(document.querySelector(".viewer-empty-hint")!.textContent).toBe("j / k to navigate");
  });

  it("shows loading while a message is being fetched", () => {
    renderViewer({ email: email("m1"), loading: true });
    expect(screen.getByText("Loading...")).toBeTruthy();
    expect(screen.queryByText("Subject m1")).toBeNull();
  });
});

describe("head", () => {
  it.each([
    { name: "a display name", from: { from_name: "Ada Lovelace", from_address: "ada@example.com" }, want: "Ada Lovelace <ada@example.com>" },
    { name: "no display name", from: { from_name: "", from_address: "ada@example.com" }, want: "ada@example.com" },
  ])("From with $name", ({ from, want }) => {
    expect(fromLine(from)).toBe(want);
  });

  it("lists To, CC and BCC only when present, and a dash for no To", () => {
    const { rerender, props } = renderViewer({
      email: email("m1", { to_addresses: '["a@x.test","b@x.test"]', cc_addresses: '["c@x.test"]', bcc_addresses: "[]" }),
    });
    const rows = () =>
      [...document.querySelectorAll(".address-row")].map((row) => [
        row.querySelector(".address-label")!.textContent,
        row.querySelector(".address-value")!.textContent,
      ]);
    expect(rows().map(([label]) => label)).toEqual(["From", "To", "CC", "Date"]);
    expect(rows()[1]).toEqual(["To", "a@x.test, b@x.test"]);
    expect(rows()[2]).toEqual(["CC", "c@x.test"]);
    rerender(<MessageViewer {...props} email={email("m2", { to_addresses: "not json" })} />);
    expect(rows()[1]).toEqual(["To", "-"]);
    // How the message came goes beside the envelope, when it is known.
    const session = { client: "127.0.0.1", helo: "app", port: 1465, tls: "TLSv1.3 X", auth_mechanism: "LOGIN", auth_user: "dev" };
    rerender(<MessageViewer {...props} email={email("m2")} smtpSession={session} />);
    expect(rows().at(-1)).toEqual(["Via", "127.0.0.1 (HELO app) · port 1465 · TLSv1.3 X · AUTH LOGIN as dev"]);
  });

  it("Delete asks, Cancel returns, Confirm deletes", () => {
    const { props } = renderViewer({ email: email("m1") });
    fireEvent.click(screen.getByText("Delete"));
    fireEvent.click(screen.getByText("Cancel"));
    expect(props.onDelete).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("Delete"));
    fireEvent.click(screen.getByText("Confirm"));
    expect(props.onDelete).toHaveBeenCalledWith("m1");
    expect(screen.getByText("Delete")).toBeTruthy();
  });

  it("another message puts the delete question back to rest", () => {
    const { props, rerender } = renderViewer({ email: email("m1") });
    fireEvent.click(screen.getByText("Delete"));
    rerender(<MessageViewer {...props} email={email("m2")} />);
    expect(screen.queryByText("Confirm")).toBeNull();
  });
});

describe("export", () => {
  it.each([
    { subject: "Welcome aboard", want: "Welcome aboard.eml" },
    { subject: "", want: "email.eml" },
  ])("names the file $want", ({ subject, want }) => {
    expect(exportFilename(subject)).toBe(want);
  });

  it("offers the exported text as a message/rfc822 download and releases the address", async () => {
    vi.useFakeTimers();
    const blobs: Blob[] = [];
    const create = vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      blobs.push(blob as Blob);
      return "blob:quillmere/1";
    });
    const revoke = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    let downloaded = "";
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      downloaded = this.download;
    });
    const { props } = renderViewer({ email: email("m1", { subject: "Receipt" }) });
    await act(async () => void fireEvent.click(screen.getByText("Export")));
    expect(props.onExport).toHaveBeenCalledWith("m1");
    expect(create).toHaveBeenCalledOnce();
    expect(blobs[0]!.type).toBe("message/rfc822");
    expect(Array.from(new Uint8Array(await blobs[0]!.arrayBuffer())).slice(-4)).toEqual([0x66, 0xe9, 13, 10]);
    expect(blobs[0]!.size).toBe("Subject: x\r\n\r\ncaf".length + 3);
    expect(downloaded).toBe("Receipt.eml");
    vi.runAllTimers();
    expect(revoke).toHaveBeenCalledWith("blob:quillmere/1");
    vi.useRealTimers();
  });
});

describe("tabs", () => {
  it("shows count badges for files and links only above zero", () => {
    const { rerender, props } = renderViewer({
      email: email("m1"),
      attachments: [attachment("a1"), attachment("a2")],
      linkChecks: [1, 2, 3, 4, 5].map((n) => link(`l${n}`)),
    });
    expect(tab("Files").querySelector(".tab-badge")!.textContent).toBe("2");
    expect(tab("Links").querySelector(".tab-badge")!.textContent).toBe("5");
    rerender(<MessageViewer {...props} attachments={[]} linkChecks={[]} />);
    expect(tab("Files").querySelector(".tab-badge")).toBeNull();
    expect(tab("Links").querySelector(".tab-badge")).toBeNull();
  });

  it("has the eight tabs in order, HTML first and active", () => {
    renderViewer({ email: email("m1", { html_body: "<p>x</p>" }) });
    expect([...document.querySelectorAll(".tab")].map((t) => t.textContent)).toEqual([
      "HTML", "Text", "Source", "Raw", "Headers", "Files", "Links", "Spam",
    ]);
    expect(tab("HTML").classList.contains("active")).toBe(true);
  });

  const empties = [
    { tab: "HTML", want: "This mail has no HTML part" },
    { tab: "Text", want: "No plain text content" },
    { tab: "Source", want: "No HTML source" },
    { tab: "Headers", want: "No headers" },
    { tab: "Files", want: "No attachments" },
    { tab: "Links", want: "No links found in this email" },
    { tab: "Spam", want: "SpamAssassin not available" },
  ];
  it.each(empties)("$tab says $want when empty", ({ tab: label, want }) => {
    renderViewer({ email: email("m1", { headers_json: "not json" }) });
    fireEvent.click(tab(label));
    expect(document.querySelector(".empty-state")!.textContent).toBe(want);
  });

  it("Raw shows the source even when empty, Text and Source show their bodies", () => {
    renderViewer({ email: email("m1", { text_body: "plain words", html_body: "<b>bold</b>", raw_source: "" }) });
    fireEvent.click(tab("Text"));
    expect(document.querySelector(".code-block")!.textContent).toBe("plain words");
    fireEvent.click(tab("Source"));
    expect(document.querySelector(".code-block")!.textContent).toBe("<b>bold</b>");
    fireEvent.click(tab("Raw"));
    expect(document.querySelector(".code-block")!.textContent).toBe("");
    expect(document.querySelector(".empty-state")).toBeNull();
  });

  // The program stores HTML made from the text for its callers; the page shows the mail as sent.
  const plain = { text_body: "Hello <you>\r\nBye", html_body: "<html><body>Hello &lt;you><br/>Bye</body></html>" };

  it("opens a plain-text mail on its text, and its HTML tab and source say it has no HTML", async () => {
    const { props } = renderViewer({ email: email("m1", plain) });
    await act(settle);
    expect(tab("Text").classList.contains("active")).toBe(true);
    expect(document.querySelector(".code-block")!.textContent).toBe(plain.text_body);
    expect(props.onPreviewDocument).not.toHaveBeenCalled();
    fireEvent.click(tab("HTML"));
    expect(tab("HTML").classList.contains("active")).toBe(true);
    expect(document.querySelector(".empty-state")!.textContent).toBe("This mail has no HTML part");
    expect(screen.queryByText("Load remote images")).toBeNull();
    fireEvent.click(tab("Source"));
    expect(document.querySelector(".empty-state")!.textContent).toBe("No HTML source");
  });

  it("goes back to HTML for the next HTML mail after a plain one, and stays on a chosen tab", async () => {
    const { rerender, props } = renderViewer({ email: email("m1", { html_body: "<p>a</p>" }) });
    rerender(<MessageViewer {...props} email={email("m2", plain)} />);
    expect(tab("Text").classList.contains("active")).toBe(true);
    rerender(<MessageViewer {...props} email={email("m3", { html_body: "<p>c</p>" })} />);
    expect(tab("HTML").classList.contains("active")).toBe(true);
    // An HTML part that happens to look like the made-up HTML of other text is still HTML.
    rerender(<MessageViewer {...props} email={email("m4", { ...plain, text_body: "other" })} />);
    expect(tab("HTML").classList.contains("active")).toBe(true);
    fireEvent.click(tab("Headers"));
    rerender(<MessageViewer {...props} email={email("m5", plain)} />);
    expect(tab("Headers").classList.contains("active")).toBe(true);
  });

  it("keeps the open tab when another message is chosen", () => {
    const { rerender, props } = renderViewer({ email: email("m1", { text_body: "first" }) });
    fireEvent.click(tab("Text"));
    rerender(<MessageViewer {...props} email={email("m2", { text_body: "second" })} />);
    expect(tab("Text").classList.contains("active")).toBe(true);
    expect(document.querySelector(".code-block")!.textContent).toBe("second");
  });

  it("lists headers in their order with their values joined", () => {
    renderViewer({ email: email("m1", { headers_json: '{"Received":["a","b"],"Subject":["Hi"]}' }) });
    fireEvent.click(tab("Headers"));
    const rows = [...document.querySelectorAll(".header-row")].map((r) => [
      r.querySelector(".header-name")!.textContent,
      r.querySelector(".header-value")!.textContent,
    ]);
    expect(rows).toEqual([["Received", "a, b"], ["Subject", "Hi"]]);
  });

  it("offers each attachment for saving", () => {
    const { props } = renderViewer({ email: email("m1"), attachments: [attachment("a1", { filename: "report.pdf", size_bytes: 1536 })] });
    fireEvent.click(tab("Files"));
    expect(document.querySelector(".attachment-meta")!.textContent).toBe("application/pdf · 1.5 KB");
    fireEvent.click(screen.getByText("Save"));
    expect(props.onSaveAttachment).toHaveBeenCalledWith(expect.objectContaining({ id: "a1" }));
  });
});

describe("HTML preview", () => {
  const html = '<style>p{color:red}</style><p>Hello</p><img src="https://cdn.example.com/logo.png" alt="logo">';

  it("renders the sanitised HTML in a sandboxed frame with remote content held back", async () => {
    const { props } = renderViewer({ email: email("m1", { html_body: html }), sanitize: async (h) => h + "<!--clean-->" });
    await act(settle);
    expect(props.onPreviewDocument).toHaveBeenCalledWith(html, "m1");
    const frame = document.querySelector<HTMLIFrameElement>("iframe.email-html-preview")!;
    // No scripts, no origin of its own; popups (links) leave unsandboxed.
    expect(frame.getAttribute("sandbox")).toBe("allow-popups allow-popups-to-escape-sandbox");
    const root = preview();
    expect(root.querySelector("p")!.textContent).toBe("Hello");
    expect(framePolicy()).toMatch(/^default-src 'none'; img-src data:;/);
    // The mail's style sheet lives in the frame, not in the page.
    expect([...document.querySelectorAll("style")].some((s) => s.textContent === "p{color:red}")).toBe(false);
    expect([...root.querySelectorAll("style")].some((s) => s.textContent === "p{color:red}")).toBe(true);
  });

  it("loads and hides remote content on request", async () => {
    renderViewer({ email: email("m1", { html_body: html }) });
    await act(settle);
    expect(screen.getByText("Remote images blocked by default")).toBeTruthy();
    fireEvent.click(screen.getByText("Load remote images"));
    expect(framePolicy()).toMatch(/img-src data: http: https:/);
    fireEvent.click(screen.getByText("Hide remote images"));
    expect(framePolicy()).toMatch(/img-src data:;/);
  });

  it("a newly chosen message is sanitised anew and starts with remote content held back", async () => {
    const { props, rerender } = renderViewer({ email: email("m1", { html_body: html }) });
    await act(settle);
    fireEvent.click(screen.getByText("Load remote images"));
    const next = '<p>Second</p><img src="https://cdn.example.com/second.png">';
    rerender(<MessageViewer {...props} email={email("m2", { html_body: next })} />);
    // Not even the first frame of the new message may let remote content in: until its own
    // cleaned HTML is there, there is no frame at all.
    expect(document.querySelector("iframe")).toBe(null);
    await act(settle);
    expect(props.onPreviewDocument).toHaveBeenLastCalledWith(next, "m2");
    expect(preview().querySelector("p")!.textContent).toBe("Second");
    expect(framePolicy()).toMatch(/img-src data:;/);
    expect(screen.getByText("Load remote images")).toBeTruthy();
  });

  it("drops a sanitising result that arrives after another message was chosen", async () => {
    const slow = deferred<string>();
    const { props, rerender } = renderViewer({
      email: email("m1", { html_body: "<p>First</p>" }),
      sanitize: (h) => (h === "<p>First</p>" ? slow.promise : Promise.resolve(h)),
    });
    rerender(<MessageViewer {...props} email={email("m2", { html_body: "<p>Second</p>" })} />);
    await act(settle);
    slow.resolve("<p>First</p>");
    await act(settle);
    expect(preview().querySelector("p")!.textContent).toBe("Second");
  });

  it("asks for no sanitising when there is no HTML body", async () => {
    const { props } = renderViewer({ email: email("m1", { html_body: "" }) });
    await act(settle);
    expect(props.onPreviewDocument).not.toHaveBeenCalled();
  });
});

describe("links", () => {
  const badges = [
    { status: "ok", code: 200, text: "200", tone: "link-ok" },
    { status: "redirect", code: 301, text: "301", tone: "link-warn" },
    { status: "redirect", code: null, text: "3xx", tone: "link-warn" },
    { status: "client_error", code: 404, text: "404", tone: "link-bad" },
    { status: "server_error", code: 0, text: "5xx", tone: "link-bad" },
    { status: "error", code: null, text: "ERR", tone: "link-bad" },
    { status: "timeout", code: null, text: "T/O", tone: "link-warn" },
    { status: "dns_error", code: null, text: "DNS", tone: "link-bad" },
    { status: "pending", code: null, text: "...", tone: "link-pending" },
    { status: "unknown", code: null, text: "...", tone: "link-pending" },
  ];
  it.each(badges)("$status with code $code shows $text", ({ status, code, text, tone }) => {
    expect(linkBadge({ status, status_code: code })).toEqual({ text, tone });
  });

  it("offers Check all links only while some row is pending", () => {
    const { props, rerender } = renderViewer({
      email: email("m1"),
      linkChecks: [link("l1"), link("l2", { status: "pending", status_code: null, method: null })],
    });
    fireEvent.click(tab("Links"));
    fireEvent.click(screen.getByText("Check all links"));
    expect(props.onRunLinkCheck).toHaveBeenCalledWith("m1");
    rerender(<MessageViewer {...props} linkChecks={[link("l1"), link("l2", { status: "unknown", status_code: null })]} />);
    expect(screen.queryByText("Check all links")).toBeNull();
  });

  it("shows Check all links busy, and not clickable again, until the run has finished", async () => {
    const run = deferred<void>();
    const { props } = renderViewer({
      email: email("m1"),
      linkChecks: [link("l1", { status: "pending", status_code: null, method: null })],
    });
    props.onRunLinkCheck.mockImplementation(() => run.promise);
    fireEvent.click(tab("Links"));
    fireEvent.click(screen.getByText("Check all links"));
    const busy = screen.getByText("Checking links...") as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    fireEvent.click(busy);
    expect(props.onRunLinkCheck).toHaveBeenCalledOnce();
    await act(async () => run.resolve());
    expect((screen.getByText("Check all links") as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows the frame in the chosen colour scheme and keeps it for the next message", async () => {
    const { rerender, props } = renderViewer({ email: email("m1", { html_body: "<p>a</p>" }) });
    await act(settle);
    expect(screen.getByText("Light").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByText("Dark"));
    const frame = () => document.querySelector(".email-html-preview")!;
    expect(frame().classList.contains("preview-dark")).toBe(true);
    expect(preview().querySelector("style")!.textContent).toContain("color-scheme:dark");
    rerender(<MessageViewer {...props} email={email("m2", { html_body: "<p>b</p>" })} />);
    await act(settle);
    expect(frame().classList.contains("preview-dark")).toBe(true);
    expect(screen.getByText("Dark").getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByText("Light"));
    expect(preview().querySelector("style")!.textContent).toContain("color-scheme:light");
  });

  it("keeps the chosen preview width for the next message", async () => {
    const { rerender, props } = renderViewer({ email: email("m1", { html_body: "<p>a</p>" }) });
    await settle();
    fireEvent.click(screen.getByText("Phone 375"));
    rerender(<MessageViewer {...props} email={email("m2", { html_body: "<p>b</p>" })} />);
    await settle();
    expect(document.querySelector(".email-html-preview")!.classList.contains("preview-phone")).toBe(true);
    expect(screen.getByText("Phone 375").getAttribute("aria-pressed")).toBe("true");
  });

  it("shows the error under the address and the method at the right", () => {
    renderViewer({
      email: email("m1"),
      linkChecks: [link("l1", { status: "timeout", status_code: null, method: "GET", error_msg: "timed out after 10 s" })],
    });
    fireEvent.click(tab("Links"));
    const card = document.querySelector(".link-card")!;
    expect(card.querySelector(".link-badge")!.textContent).toBe("T/O");
    expect(card.querySelector(".link-error")!.textContent).toBe("timed out after 10 s");
    expect(card.querySelector(".link-method")!.textContent).toBe("GET");
  });
});

describe("spam", () => {
  const tones = [
    { score: 0, tone: "score-low" },
    { score: 2.0, tone: "score-low" },
    { score: 2.1, tone: "score-middle" },
    { score: 5.0, tone: "score-middle" },
    { score: 5.1, tone: "score-high" },
    { score: -1.5, tone: "score-low" },
    { score: null, tone: "score-none" },
  ];
  it.each(tones)("a score of $score is $tone", ({ score, tone }) => {
    expect(spamScoreTone(score)).toBe(tone);
  });

  it("explains how to enable scoring when nothing was scored", () => {
    renderViewer({ email: email("m1") });
    fireEvent.click(tab("Spam"));
    expect(document.querySelector(".spam-hint")!.textContent).toBe(
      "Install SpamAssassin and ensure spamc is in your PATH, then enable in Settings.",
    );
  });

  it("shows a score of 0 as 0.0 with no report block when the report is empty", () => {
    renderViewer({ email: email("m1", { spam_score: 0, spam_report: "" }) });
    fireEvent.click(tab("Spam"));
    expect(document.querySelector(".spam-score")!.textContent).toBe("0.0");
    expect(document.querySelector(".code-block")).toBeNull();
    expect(screen.getByText("This score is an indicator only. Actual mail provider scoring may vary.")).toBeTruthy();
  });

  it("shows N/A in grey above a report without a score", () => {
    renderViewer({ email: email("m1", { spam_score: null, spam_report: "pts rule\n1.0 MISSING_DATE" }) });
    fireEvent.click(tab("Spam"));
    const score = document.querySelector(".spam-score")!;
    expect(score.textContent).toBe("N/A");
    expect(score.classList.contains("score-none")).toBe(true);
    expect(document.querySelector(".code-block")!.textContent).toBe("pts rule\n1.0 MISSING_DATE");
  });
});

import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { caPlaceholder, frameworkSnippets, SmtpSetupDialog, tlsSnippets } from "../../src/views/SmtpSetupDialog";

describe("frameworkSnippets", () => {
  it("lists the eight frameworks in order", () => {
    expect(frameworkSnippets.map((s) => [s.name, s.lang])).toEqual([
      ["Laravel", "env"],
      ["Rails", "ruby"],
      ["Django", "python"],
      ["Nodemailer", "javascript"],
      ["Next.js", "env"],
      ["Spring Boot", "properties"],
      ["Go", "go"],
      ["PHP", "php"],
    ]);
  });

  it("puts host and port into every snippet and nothing of another address", () => {
    for (const snippet of frameworkSnippets) {
      const text = snippet.config("10.1.2.3", "2525");
      expect(text, snippet.name).toContain("10.1.2.3");
      expect(text, snippet.name).toContain("2525");
      expect(text, snippet.name).not.toMatch(/127\.0\.0\.1|1025/);
    }
  });

  // The snippets with literal characters that are easy to get wrong: a template placeholder,
  // escaped line endings and quoting around host and port.
  const exact: Record<string, string> = {
    Laravel: [
      "MAIL_MAILER=smtp",
      "MAIL_HOST=127.0.0.1",
      "MAIL_PORT=1025",
      "MAIL_USERNAME=null",
      "MAIL_PASSWORD=null",
      "MAIL_ENCRYPTION=null",
      'MAIL_FROM_ADDRESS="hello@example.com"',
      'MAIL_FROM_NAME="${APP_NAME}"',
    ].join("\n"),
    Rails: [
      "# config/environments/development.rb",
      "config.action_mailer.delivery_method = :smtp",
      "config.action_mailer.smtp_settings = {",
      '  address: "127.0.0.1",',
      "  port: 1025",
      "}",
    ].join("\n"),
    Go: [
      'import "net/smtp"',
      "",
      "func sendMail() error {",
      '    addr := "127.0.0.1:1025"',
      "    return smtp.SendMail(addr, nil,",
      '        "from@example.com",',
      '        []string{"to@example.com"},',
      String.raw`        []byte("Subject: Test\r\n\r\nHello!"),`,
      "    )",
      "}",
    ].join("\n"),
    PHP: [
      "<?php",
      '$transport = (new Swift_SmtpTransport("127.0.0.1", 1025));',
      "$mailer = new Swift_Mailer($transport);",
    ].join("\n"),
  };
  it("gives each TLS variant the host, a TLS port and the CA to trust", () => {
    for (const snippet of tlsSnippets) {
      const text = snippet.config("10.1.2.3", "/ca.pem");
      expect(text, snippet.name).toContain("10.1.2.3");
      expect(text, snippet.name).toMatch(/\b(1587|1465)\b/);
      expect(text, snippet.name).toContain("/ca.pem");
      expect(text, snippet.name).not.toMatch(/127\.0\.0\.1|1025/);
    }
  });

  it.each(Object.keys(exact))("%s reads exactly", (name) => {
    const snippet = frameworkSnippets.find((s) => s.name === name)!;
    expect(snippet.config("127.0.0.1", "1025")).toBe(exact[name]);
  });
});

describe("SmtpSetupDialog", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  function renderOpen(writeText: (text: string) => Promise<void>) {
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const onClose = vi.fn();
    render(<SmtpSetupDialog open onClose={onClose} smtpHost="127.0.0.1" smtpPort="1025" />);
    return { onClose, copyButtons: () => [...document.querySelectorAll<HTMLElement>(".copy-button")] };
  }

  it("shows nothing while closed", () => {
    render(<SmtpSetupDialog open={false} onClose={() => {}} smtpHost="127.0.0.1" smtpPort="1025" />);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("copies a card's text and shows Copied! for 1500 ms", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => {});
    const { copyButtons } = renderOpen(writeText);
    await act(async () => void fireEvent.click(copyButtons()[1]!));
    expect(writeText).toHaveBeenCalledWith(frameworkSnippets[1]!.config("127.0.0.1", "1025"));
    expect(screen.getByText("Copied!").closest(".snippet-card")!.textContent).toContain("Rails");
    act(() => void vi.advanceTimersByTime(1499));
    expect(screen.queryByText("Copied!")).not.toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(screen.queryByText("Copied!")).toBeNull();
  });

  it("a second copy moves the indicator, and the first timer clears it early", async () => {
    vi.useFakeTimers();
    const { copyButtons } = renderOpen(vi.fn(async () => {}));
    await act(async () => void fireEvent.click(copyButtons()[0]!));
    act(() => void vi.advanceTimersByTime(1000));
    await act(async () => void fireEvent.click(copyButtons()[2]!));
    expect(screen.getAllByText("Copied!")).toHaveLength(1);
    expect(screen.getByText("Copied!").closest(".snippet-card")!.textContent).toContain("Django");
    act(() => void vi.advanceTimersByTime(500));
    expect(screen.queryByText("Copied!")).toBeNull();
  });

  it("shows no change when the clipboard refuses", async () => {
    const { copyButtons } = renderOpen(vi.fn(async () => Promise.reject(new Error("denied"))));
    await act(async () => void fireEvent.click(copyButtons()[0]!));
    expect(screen.queryByText("Copied!")).toBeNull();
  });

  it("closes on a click outside the panel or on the cross, not inside", () => {
    const { onClose } = renderOpen(vi.fn(async () => {}));
    fireEvent.click(screen.getByText("Laravel"));
    fireEvent.click(screen.getByRole("dialog"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole("dialog").parentElement!);
    fireEvent.click(screen.getByRole("dialog").parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByLabelText("Close"));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it("shows the TLS variants after the plain ones, pointing at the CA", async () => {
    const writeText = vi.fn(async () => {});
    const { copyButtons } = renderOpen(writeText);
    expect(copyButtons()).toHaveLength(frameworkSnippets.length + tlsSnippets.length);
    await act(async () => void fireEvent.click(copyButtons()[frameworkSnippets.length]!));
    expect(writeText).toHaveBeenCalledWith(tlsSnippets[0]!.config("127.0.0.1", caPlaceholder));
    expect(screen.getByText("quillmere cert").closest("p")!.textContent).toContain("1587");
  });

  it("tells where to point the app", () => {
    renderOpen(vi.fn(async () => {}));
    expect(screen.getByText("Point your app at", { exact: false }).textContent).toBe(
      "Point your app at 127.0.0.1:1025",
    );
  });
});

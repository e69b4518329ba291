import { render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { StatusBar } from "../../src/views/StatusBar";

describe("StatusBar", () => {
  it.each([
    { total: 0, want: "0 emails" },
    { total: 1, want: "1 email" },
    { total: 12, want: "12 emails" },
  ])("reads $want", ({ total, want }) => {
    render(<StatusBar stats={{ total, unread: 0 }} smtp={null} />);
    expect(screen.getByTestId("status-total").textContent).toBe(want);
    expect(screen.queryByTestId("status-unread")).toBeNull();
  });

  it("shows the unread group only above zero", () => {
    render(<StatusBar stats={{ total: 5, unread: 3 }} smtp={null} />);
    expect(screen.getByTestId("status-unread").textContent).toBe("3 unread");
  });

  it("shows the port SMTP listens on, and the key hints", () => {
    const { container } = render(
      <StatusBar
        stats={{ total: 0, unread: 0 }}
        smtp={{ state: "listening", host: "127.0.0.1", port: 11025, reason: null }}
      />,
    );
    const smtp = screen.getByTestId("smtp-status");
    expect(smtp.textContent).toBe("SMTP:11025");
    expect(smtp.querySelector(".animate-glow")).not.toBeNull();
    const hints = [...container.querySelectorAll(".key-hint")].map((hint) => hint.textContent);
    expect(hints).toEqual(["j/knavigate", "/search", "deldelete", "?shortcuts"]);
  });

  it("says SMTP is not listening, why, and the way out, without the pulsing dot", () => {
    render(
      <StatusBar
        stats={{ total: 0, unread: 0 }}
        smtp={{ state: "not_listening", host: "127.0.0.1", port: 1025, reason: "port 1025 is in use" }}
      />,
    );
    const smtp = screen.getByTestId("smtp-status");
    expect(smtp.className).toContain("status-smtp-down");
    expect(smtp.textContent).toBe(
      "SMTP not listeningport 1025 is in use: set smtp_port or start with --smtp HOST:PORT",
    );
    expect(smtp.querySelector(".animate-glow")).toBeNull();
  });
});

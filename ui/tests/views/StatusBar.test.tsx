import { render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { StatusBar } from "../../src/views/StatusBar";

describe("StatusBar", () => {
  it.each([
    { total: 0, want: "0 emails" },
    { total: 1, want: "1 email" },
    { total: 12, want: "12 emails" },
  ])("reads $want", ({ total, want }) => {
    render(<StatusBar stats={{ total, unread: 0 }} />);
    expect(screen.getByTestId("status-total").textContent).toBe(want);
    expect(screen.queryByTestId("status-unread")).toBeNull();
  });

  it("shows the unread group only above zero", () => {
    render(<StatusBar stats={{ total: 5, unread: 3 }} />);
    expect(screen.getByTestId("status-unread").textContent).toBe("3 unread");
  });

  it("shows the listener and the key hints", () => {
    const { container } = render(<StatusBar stats={{ total: 0, unread: 0 }} />);
    expect(container.textContent).toContain("SMTP:1025");
    const hints = [...container.querySelectorAll(".key-hint")].map((hint) => hint.textContent);
    expect(hints).toEqual(["j/knavigate", "/search", "deldelete"]);
  });
});

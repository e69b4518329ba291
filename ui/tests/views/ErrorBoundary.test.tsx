import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { ErrorBoundary } from "../../src/views/ErrorBoundary";

let broken = true;
function Fragile() {
  if (broken) throw new Error("bad record");
  return <div>drawn</div>;
}

describe("ErrorBoundary", () => {
  it("keeps a fault to its part, says so, and draws the part again on request", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    broken = true;
    render(
      <>
        <ErrorBoundary part="message list">
          <Fragile />
        </ErrorBoundary>
        <ErrorBoundary part="sidebar">
          <div>sidebar still here</div>
        </ErrorBoundary>
      </>,
    );
    expect(screen.getByRole("alert").textContent).toContain("The message list could not be shown");
    expect(screen.getByText("sidebar still here")).toBeTruthy();
    expect(error).toHaveBeenCalledWith("The message list failed to draw:", expect.any(Error));
    broken = false;
    fireEvent.click(screen.getByText("Try again"));
    expect(screen.getByText("drawn")).toBeTruthy();
  });
});

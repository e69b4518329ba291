import { act, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UpdateBanner } from "../../src/views/UpdateBanner";
import { deferred, FakeBridge } from "../fakes";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

async function offered(bridge: FakeBridge, version = "1.4.0") {
  bridge.answer("check_for_update", version);
  const view = render(<UpdateBanner bridge={bridge} />);
  await act(async () => void vi.advanceTimersByTime(3000));
  await flush();
  return view;
}

function banner() {
  return document.querySelector(".update-banner");
}

describe("UpdateBanner", () => {
  it("checks once, 3000 ms after start", async () => {
    const bridge = new FakeBridge().answer("check_for_update", null);
    render(<UpdateBanner bridge={bridge} />);
    await act(async () => void vi.advanceTimersByTime(2999));
    expect(bridge.names()).toEqual([]);
    await act(async () => void vi.advanceTimersByTime(1));
    await act(async () => void vi.advanceTimersByTime(60_000));
    expect(bridge.names()).toEqual(["check_for_update"]);
    expect(banner()).toBeNull();
  });

  it("a page that goes away first never checks", async () => {
    const bridge = new FakeBridge();
    const view = render(<UpdateBanner bridge={bridge} />);
    view.unmount();
    await act(async () => void vi.advanceTimersByTime(5000));
    expect(bridge.names()).toEqual([]);
    expect(bridge.listenerCount("update_progress")).toBe(0);
  });

  it("shows nothing and logs when the check fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const bridge = new FakeBridge().fail("check_for_update", "unknown command: check_for_update");
    render(<UpdateBanner bridge={bridge} />);
    await act(async () => void vi.advanceTimersByTime(3000));
    await flush();
    expect(banner()).toBeNull();
    expect(warn).toHaveBeenCalledWith("Update check skipped:", "unknown command: check_for_update");
  });

  it("offers a newer version; Later hides it", async () => {
    await offered(new FakeBridge());
    expect(banner()!.textContent).toContain("Update available: v1.4.0");
    fireEvent.click(screen.getByText("Later"));
    expect(banner()).toBeNull();
  });

  it("downloads with progress, then restarts 1500 ms after installing", async () => {
    const bridge = new FakeBridge();
    await offered(bridge);
    const install = deferred<null>();
    bridge.answer("download_and_install", () => install.promise);
    fireEvent.click(screen.getByText("Download & Install"));
    await flush();
    expect(banner()!.textContent).toContain("Downloading update...");
    expect(screen.queryByText("Download & Install")).toBeNull();
    act(() => bridge.emit("update_progress", 37));
    expect(screen.getByText("37%")).toBeTruthy();
    expect((document.querySelector(".update-fill") as HTMLElement).style.width).toBe("37%");

    install.resolve(null);
    await flush();
    expect(banner()!.textContent).toContain("Update installed. Restarting...");
    expect(screen.getByText("100%")).toBeTruthy();
    await act(async () => void vi.advanceTimersByTime(1499));
    expect(bridge.names()).not.toContain("restart_app");
    await act(async () => void vi.advanceTimersByTime(1));
    expect(bridge.names().at(-1)).toBe("restart_app");
    await flush();
    expect(bridge.reloads).toBe(1);
  });

  it("tolerates a failed restart request", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const bridge = new FakeBridge();
    await offered(bridge);
    bridge.fail("restart_app", "unknown command: restart_app");
    fireEvent.click(screen.getByText("Download & Install"));
    await flush();
    await act(async () => void vi.advanceTimersByTime(1500));
    await flush();
    expect(banner()!.textContent).toContain("Update installed. Restarting...");
    expect(warn).toHaveBeenCalledWith("Restart request ended:", "unknown command: restart_app");
    expect(bridge.reloads).toBe(1);
  });

  it("a failed download offers Retry and Dismiss, and Retry keeps the last progress", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = new FakeBridge();
    await offered(bridge);
    bridge.fail("download_and_install", "signature mismatch");
    fireEvent.click(screen.getByText("Download & Install"));
    act(() => bridge.emit("update_progress", 60));
    await flush();
    expect(banner()!.textContent).toContain("Update failed. Please try again later.");
    expect(document.querySelector(".update-progress")).toBeNull();
    expect(error).toHaveBeenCalledWith("Update failed:", "signature mismatch");

    const again = deferred<null>();
    bridge.answer("download_and_install", () => again.promise);
    fireEvent.click(screen.getByText("Retry"));
    await flush();
    expect(screen.getByText("60%")).toBeTruthy();

    again.reject("disk full");
    await flush();
    fireEvent.click(screen.getByText("Dismiss"));
    expect(banner()).toBeNull();
  });
});

// The row above the columns that offers a newer release, shows its download and restarts into it.
import { useEffect, useState } from "preact/hooks";
import type { Bridge } from "../bridge";

type Phase = "available" | "downloading" | "done" | "error";

export const updateCheckDelay = 3000;
export const restartDelay = 1500;

export function UpdateBanner({ bridge }: { bridge: Bridge }) {
  const [version, setVersion] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState(0);
  const [phase, setPhase] = useState<Phase>("available");
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    let live = true;
    const timer = setTimeout(async () => {
      try {
        const offered = await bridge.invoke("check_for_update", {});
        if (live && offered) setVersion(offered);
      } catch (error) {
        console.warn("Update check skipped:", error);
      }
    }, updateCheckDelay);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [bridge]);

  useEffect(() => {
    let ended = false;
    let stop: (() => void) | null = null;
    bridge
      .listen("update_progress", (percent) => {
        if (typeof percent === "number") setProgress(percent);
      })
      .then(
        (unlisten) => (ended ? unlisten() : (stop = unlisten)),
        (error: unknown) => console.error("Failed to listen for update progress:", error),
      );
    return () => {
      ended = true;
      stop?.();
    };
  }, [bridge]);

  if (version === null || dismissed) return null;

  const install = async () => {
    setBusy(true);
    setPhase("downloading");
    try {
      await bridge.invoke("download_and_install", {});
    } catch (error) {
      console.error("Update failed:", error);
      setPhase("error");
      setBusy(false);
      return;
    }
    setPhase("done");
    setProgress(100);
    setTimeout(() => {
      // A restart replaces the program, so the request never gets its answer: over HTTP it ends
      // with the connection; a refusal means the installed release starts with the next launch.
      bridge
        .invoke("restart_app", {})
        .catch((error: unknown) => console.warn("Restart request ended:", error))
        .then(() => bridge.reloadWhenBack());
    }, restartDelay);
  };

  const percent = Math.max(0, Math.min(100, progress));
  return (
    <div class="update-banner" role="status">
      <span class="update-message">
        {phase === "available" ? (
          <>
            Update available: <strong class="update-version">v{version}</strong>
          </>
        ) : phase === "downloading" ? (
          "Downloading update..."
        ) : phase === "done" ? (
          "Update installed. Restarting..."
        ) : (
          "Update failed. Please try again later."
        )}
      </span>
      {busy && phase !== "error" ? (
        <span class="update-progress">
          <span class="update-track">
            <span class="update-fill" style={{ width: `${percent}%` }} />
          </span>
          <span class="update-percent mono">{progress}%</span>
        </span>
      ) : null}
      {phase === "available" || phase === "error" ? (
        <span class="update-buttons">
          <button type="button" class="banner-button primary" onClick={() => void install()}>
            {phase === "available" ? "Download & Install" : "Retry"}
          </button>
          <button type="button" class="banner-button quiet" onClick={() => setDismissed(true)}>
            {phase === "available" ? "Later" : "Dismiss"}
          </button>
        </span>
      ) : null}
    </div>
  );
}

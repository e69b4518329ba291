// Theme resolution and application. The host document's inline script does the same before the
// first paint; this module takes over once the page's script runs.
import type { ThemeMode } from "./types";

export const themeStorageKey = "quillmere-theme";
export const lightQuery = "(prefers-color-scheme: light)";

/** What the page needs from its surroundings, so that tests can stand in for the browser. */
export interface ThemeEnv {
  storage: Pick<Storage, "getItem" | "setItem">;
  matchMedia: (query: string) => Pick<
    MediaQueryList,
    "matches" | "addEventListener" | "removeEventListener"
  >;
  root: HTMLElement;
}

export function browserThemeEnv(): ThemeEnv {
  return {
    storage: window.localStorage,
    matchMedia: (query) => window.matchMedia(query),
    root: document.documentElement,
  };
}

export function readStoredTheme(env: ThemeEnv): ThemeMode {
  try {
    return (env.storage.getItem(themeStorageKey) as ThemeMode | null) ?? "dark";
  } catch {
    return "dark";
  }
}

export function storeTheme(env: ThemeEnv, mode: ThemeMode): void {
  try {
    env.storage.setItem(themeStorageKey, mode);
  } catch {
    // storage may be unavailable (private mode, quota); the settings store still has the choice
  }
}

export function resolveTheme(mode: string, systemPrefersLight: boolean): "light" | "dark" {
  if (mode === "system") return systemPrefersLight ? "light" : "dark";
  return mode === "light" ? "light" : "dark";
}

export function applyTheme(env: ThemeEnv, mode: string): void {
  const resolved = resolveTheme(mode, env.matchMedia(lightQuery).matches);
  if (resolved === "light") env.root.setAttribute("data-theme", "light");
  else env.root.removeAttribute("data-theme");
}

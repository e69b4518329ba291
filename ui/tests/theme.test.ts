import { describe, expect, it } from "vitest";
import { applyTheme, readStoredTheme, resolveTheme } from "../src/theme";
import { fakeThemeEnv } from "./fakes";

describe("resolveTheme", () => {
  const cases = [
    { mode: "dark", systemLight: true, want: "dark" },
    { mode: "dark", systemLight: false, want: "dark" },
    { mode: "light", systemLight: false, want: "light" },
    { mode: "light", systemLight: true, want: "light" },
    { mode: "system", systemLight: true, want: "light" },
    { mode: "system", systemLight: false, want: "dark" },
    { mode: "", systemLight: true, want: "dark" },
  ];
  it.each(cases)("$mode with system light $systemLight is $want", ({ mode, systemLight, want }) => {
    expect(resolveTheme(mode, systemLight)).toBe(want);
  });
});

describe("applyTheme", () => {
  it("sets data-theme for light and removes it for dark", () => {
    const { env, root } = fakeThemeEnv(null, false);
    applyTheme(env, "light");
    expect(root.getAttribute("data-theme")).toBe("light");
    applyTheme(env, "dark");
    expect(root.hasAttribute("data-theme")).toBe(false);
  });

  it("resolves system through the colour-scheme query", () => {
    const light = fakeThemeEnv(null, true);
    applyTheme(light.env, "system");
    expect(light.root.getAttribute("data-theme")).toBe("light");
    const dark = fakeThemeEnv(null, false);
    dark.root.setAttribute("data-theme", "light");
    applyTheme(dark.env, "system");
    expect(dark.root.hasAttribute("data-theme")).toBe(false);
  });
});

describe("readStoredTheme", () => {
  it.each([
    { stored: null, want: "dark" },
    { stored: "light", want: "light" },
    { stored: "system", want: "system" },
  ])("stored $stored reads as $want", ({ stored, want }) => {
    expect(readStoredTheme(fakeThemeEnv(stored).env)).toBe(want);
  });

  it("falls back to dark when storage refuses", () => {
    const { env } = fakeThemeEnv();
    env.storage.getItem = () => {
      throw new Error("denied");
    };
    expect(readStoredTheme(env)).toBe("dark");
  });
});

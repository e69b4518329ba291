// Builds the page into dist/ as one script, one stylesheet and the icon, and writes dist/csp.txt:
// the Content-Security-Policy the program sends with every page file.
import { defineConfig } from "vitest/config";
import { cspPlugin } from "./csp-plugin.ts";

export default defineConfig({
  plugins: [cspPlugin()],
  oxc: {
    jsx: { runtime: "automatic", importSource: "preact" },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The program embeds every file; one script keeps the host document's list short and the
    // policy simple. No dynamic imports exist, so nothing is split anyway.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  server: {
    // `npm run dev` against a running `quillmere --headless`.
    proxy: { "/api": process.env.QUILLMERE_API ?? "http://127.0.0.1:8025" },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.{ts,tsx}"],
    globals: true,
    restoreMocks: true,
  },
});

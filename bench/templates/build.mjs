// Rebuilds the preview benchmark's corpus: real e-mail templates that this project does not write,
// made by the tools that ship them. `npm ci && node build.mjs` in this folder writes one .html
// per template into a folder per source, with the source's licence beside them.
//
// - foundation-emails: the framework's templates and its visual test pages, compiled with Inky
//   into the framework's own page layout and inlined with juice as its build does (the framework's
//   CSS inlined, its media queries kept in a <style> element).
// - mailgen: each of its four themes rendering each of the examples the package ships.
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import juice from "juice";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const packageDir = (name) => dirname(require.resolve(`${name}/package.json`));

const { Inky } = require("inky");
const Mailgen = require("mailgen");

function fresh(folder) {
  const path = join(here, folder);
  rmSync(path, { recursive: true, force: true });
  mkdirSync(path, { recursive: true });
  return path;
}

function foundation() {
  const root = packageDir("foundation-emails");
  const css = readFileSync(join(root, "dist/foundation-emails.css"), "utf8");
  // The framework's own page around every template; the link to its style sheet is where the
  // build puts the sheet before inlining it.
  const layout = readFileSync(join(root, "test/visual/_template.html"), "utf8").replace(
    /<link rel="stylesheet"[^>]*>/,
    () => `<style>${css}</style>`,
  );
  const inky = new Inky({});
  const compile = (source) => {
    const page = layout.replace("<%= contents %>", () => source);
    return juice(inky.releaseTheKraken(page), { preserveMediaQueries: true, removeStyleTags: true });
  };

  const out = fresh("foundation-emails");
  copyFileSync(join(root, "LICENSE.md"), join(out, "LICENSE.md"));
  const written = [];
  for (const [folder, prefix] of [["templates", ""], ["test/visual/pages", "visual-"]]) {
    for (const file of readdirSync(join(root, folder)).sort()) {
      // The visual pages' index is a list of links to the others, not a mail.
      if (!file.endsWith(".html") || (prefix && file === "index.html")) continue;
      const name = `${prefix}${file}`;
      writeFileSync(join(out, name), compile(readFileSync(join(root, folder, file), "utf8")));
      written.push(name);
    }
  }
  return written;
}

/** The `email` object an example of mailgen's builds, run with a stand-in for mailgen and fs. */
function mailgenExample(path) {
  let captured = null;
  class Capture {
    constructor(options) {
      this.options = options;
    }
    generate(email) {
      captured = { options: this.options, email };
      return "";
    }
    generatePlaintext() {
      return "";
    }
  }
  const fakeRequire = (name) =>
    name === "../" ? Capture : name === "fs" ? { writeFileSync() {} } : require(name);
  vm.runInNewContext(readFileSync(path, "utf8"), { require: fakeRequire, console });
  if (!captured) throw new Error(`${path} generated no mail`);
  return captured;
}

function mailgen() {
  const root = packageDir("mailgen");
  const out = fresh("mailgen");
  copyFileSync(join(root, "LICENSE"), join(out, "LICENSE"));
  const themes = readdirSync(join(root, "themes")).sort();
  const examples = readdirSync(join(root, "examples")).filter((f) => f.endsWith(".js")).sort();
  const written = [];
  for (const example of examples) {
    const { options, email } = mailgenExample(join(root, "examples", example));
    for (const theme of themes) {
      // A fixed year, so that building again gives the same files.
      const product = { copyright: `&copy; 2026 ${options.product.name}. All rights reserved.`, ...options.product };
      const html = new Mailgen({ ...options, theme, product }).generate(email);
      const name = `${theme}-${example.replace(/\.js$/, "")}.html`;
      writeFileSync(join(out, name), html);
      written.push(name);
    }
  }
  return written;
}

const written = [...foundation().map((f) => `foundation-emails/${f}`), ...mailgen().map((f) => `mailgen/${f}`)];
writeFileSync(join(here, "index.json"), `${JSON.stringify(written, null, 1)}\n`);
console.log(`${written.length} templates`);

// Verifies the layout of a built page in ../dist: the entry document, the main
// module and style sheet it names, the separately loaded path module, the
// views loaded when first shown, the editor's bundled workers and the bridge's
// script (which the host injects and the page never loads). Exits non-zero
// with one line per problem.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const dist = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..", "dist");
const problems = [];
const need = (ok, text) => {
  if (!ok) problems.push(text);
};

const indexPath = join(dist, "index.html");
need(existsSync(indexPath), `${indexPath} is missing`);
const assetsDir = join(dist, "assets");
const assets = existsSync(assetsDir) ? readdirSync(assetsDir) : [];
const one = (re, what) => {
  const found = assets.filter((f) => re.test(f));
  need(found.length === 1, `expected one ${what} matching ${re}, found ${found.length}: ${found.join(", ")}`);
  return found[0];
};

const mainJs = one(/^index-[\w-]{8}\.js$/, "main module");
const mainCss = one(/^index-[\w-]{8}\.css$/, "style sheet");
const pathJs = one(/^path-[\w-]{8}\.js$/, "path module");
for (const worker of ["editor", "json", "css", "html", "ts"]) {
  one(new RegExp(`^${worker}\\.worker-[\\w-]{8}\\.js$`), `${worker} worker`);
}

const bridgePath = join(dist, "bridge.js");
need(existsSync(bridgePath), `${bridgePath} is missing`);
if (existsSync(bridgePath)) {
  const bridge = readFileSync(bridgePath, "utf8");
  need(!/^\s*(import|export)\b/m.test(bridge), "bridge.js is a module, not a classic script");
  need(bridge.includes("__NALVO_BRIDGE_KEY__"), "bridge.js does not read the key the host gives it");
  need(bridge.includes("__NALVO_BRIDGE_WORLD__"), "bridge.js does not read which world the host runs it in");
}

if (existsSync(indexPath)) {
  const html = readFileSync(indexPath, "utf8");
  need(!html.includes("bridge.js"), "index.html loads the bridge's script");
  need(/^<!doctype html>/i.test(html.trimStart()), "index.html does not start with the HTML5 doctype");
  need(/<html lang="en">/.test(html), 'index.html root element is not lang="en"');
  need(/<meta charset="UTF-8"/.test(html), "index.html has no UTF-8 charset");
  need(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/.test(html), "index.html viewport is wrong");
  need(/<title>Nalvo Workspace<\/title>/.test(html), "index.html title is wrong");
  need(/<body>\s*<div id="root"><\/div>\s*<\/body>/.test(html), "index.html body is not one empty div#root");
  if (mainJs) {
    need(
      html.includes(`<script type="module" crossorigin src="/assets/${mainJs}"></script>`),
      `index.html does not load /assets/${mainJs} as a cross-origin module`,
    );
  }
  if (mainCss) {
    need(
      html.includes(`<link rel="stylesheet" crossorigin href="/assets/${mainCss}">`),
      `index.html does not link /assets/${mainCss}`,
    );
  }
  need(!/https?:\/\//.test(html), "index.html refers to a network address");
}

if (mainJs && pathJs) {
  const main = readFileSync(join(assetsDir, mainJs), "utf8");
  need(main.includes(pathJs), "the main module does not load the path module on demand");
  need(!main.includes("plugin:path|resolve_directory"), "the path module's code is inside the main module");
  need(!/from\s*["']monaco-editor|editor\.worker/.test(main.replace(/"assets\/[^"]*"/g, "")), "Monaco is part of the main module");
  // The views that load when first shown, each known by a text of its own.
  for (const [view, text] of [
    ["the editor panel", "Select a file to preview"],
    ["the memory panel", "Engineering Memory"],
    ["the activity panel", "Working in "],
    ["the agent view's Markdown", "micromark"],
  ]) {
    need(!main.includes(text), `${view} is part of the main module`);
  }
}

if (mainCss) {
  const css = readFileSync(join(assetsDir, mainCss), "utf8");
  for (const token of [".progress-indeterminate", ".text-brand-gradient", ".bg-brand-gradient", ".chat-prose", ".anchor-flash", ".sidebar-anim", "--color-sidebar-accent", "@keyframes progress-slide"]) {
    need(css.includes(token), `the style sheet lacks ${token}`);
  }
}

if (problems.length) {
  for (const p of problems) console.error(`dist check: ${p}`);
  process.exit(1);
}
console.log(`dist check: ${dist} is complete (${assets.length} assets)`);

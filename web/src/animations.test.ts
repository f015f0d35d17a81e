// @vitest-environment node
// The window paints without compositor layers: a running animation repaints
// the page at every step it changes. Endless ones (status dots, spinners,
// progress strips) must change a few times a second, not every frame, so an
// idle window with a working agent costs next to nothing. This compiles the
// page's style sheet as the build does, with every class the sources could
// name, and checks every endless animation in it.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { compile } from "tailwindcss";
import { describe, expect, it } from "vitest";

const srcDir = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(import.meta.url);

function sources(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sources(full);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [full] : [];
  });
}

/** The page's style sheet with the utilities of every word of the page's sources, as the build makes it. */
async function pageCss(): Promise<string> {
  const compiler = await compile(fs.readFileSync(path.join(srcDir, "index.css"), "utf8"), {
    base: srcDir,
    loadStylesheet: async (id, base) => {
      const file = require.resolve(id === "tailwindcss" ? "tailwindcss/index.css" : id, { paths: [base] });
      return { path: file, base: path.dirname(file), content: fs.readFileSync(file, "utf8") };
    },
    loadModule: async (id, base) => ({ path: id, base, module: (await import(/* @vite-ignore */ id)).default }),
  });
  const words = new Set<string>();
  for (const file of sources(srcDir)) {
    for (const word of fs.readFileSync(file, "utf8").split(/[^\w\-:./[\]()%!]+/)) if (word) words.add(word);
  }
  return compiler.build([...words]);
}

/** Every `animation` shorthand in `css`, with the custom properties it names put in. */
function animations(css: string): { rule: string; value: string }[] {
  const vars = new Map<string, string>();
  for (const m of css.matchAll(/(--[\w-]+)\s*:\s*([^;{}]+);/g)) vars.set(m[1], m[2].trim());
  const resolve = (value: string): string => value.replace(/var\((--[\w-]+)\)/g, (_, name: string) => resolve(vars.get(name) ?? ""));
  const out: { rule: string; value: string }[] = [];
  for (const m of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    for (const d of m[2].matchAll(/(?:^|;)\s*animation\s*:\s*([^;]+)/g)) out.push({ rule: m[1].trim(), value: resolve(d[1]).trim() });
  }
  return out;
}

/** The body of the keyframes `name` in `css` (empty when there are none). */
function keyframes(css: string, name: string): string {
  const start = css.indexOf(`@keyframes ${name} {`);
  if (start < 0) return "";
  let depth = 0;
  let end = css.indexOf("{", start);
  do {
    if (css[end] === "{") depth++;
    if (css[end] === "}") depth--;
    end++;
  } while (depth > 0 && end < css.length);
  return css.slice(css.indexOf("{", start) + 1, end - 1);
}

const keyframesName = (css: string, value: string) => value.split(/\s+/).find((word) => css.includes(`@keyframes ${word} {`)) ?? "";

/** How many intervals the keyframes `name` of `css` have: their distinct offsets, with 0% and 100% always there, less one. */
function keyframeIntervals(css: string, name: string): number {
  const body = keyframes(css, name);
  if (body === "") return NaN;
  const offsets = new Set(["0%", "100%"]);
  for (const m of body.matchAll(/([^{}]+)\{[^{}]*\}/g)) {
    for (const o of m[1].split(",")) offsets.add({ from: "0%", to: "100%" }[o.trim()] ?? o.trim());
  }
  return offsets.size - 1;
}

/** Repaints a second of an animation whose `value` is stepped: its steps in each keyframe interval over its duration. */
function changesPerSecond(css: string, value: string): number {
  const steps = Number(/steps\(\s*(\d+)/.exec(value)?.[1]);
  const time = /(?:^|\s)(\d*\.?\d+)(ms|s)\b/.exec(value);
  const seconds = time ? Number(time[1]) / (time[2] === "ms" ? 1000 : 1) : NaN;
  return (steps * keyframeIntervals(css, keyframesName(css, value))) / seconds;
}

/** "A few steps a second": what an endless animation may cost in repaints. */
const MAX_CHANGES_PER_SECOND = 12;

describe("endless animations", () => {
  it("all change in a few steps a second, and the page's spinners, dots and strips are among them", async () => {
    const css = await pageCss();
    const found = animations(css);
    const endless = found.filter((a) => /\binfinite\b/.test(a.value));
    expect(endless.map((a) => a.rule)).toEqual(
      expect.arrayContaining([".animate-pulse", ".animate-spin > *", ".progress-indeterminate::after"]),
    );
    for (const { rule, value } of endless) {
      expect(value, rule).toMatch(/\bsteps\(\s*\d+/);
      expect(changesPerSecond(css, value), `${rule}: ${value}`).toBeLessThanOrEqual(MAX_CHANGES_PER_SECOND);
    }
    // A box that turns inside a scrolling list repaints the whole list at each
    // step; an icon's paths that turn repaint the icon alone.
    for (const { rule, value } of endless) {
      if (/transform|rotate/.test(keyframes(css, keyframesName(css, value)))) expect(rule, value).toMatch(/ > \*$/);
    }
    // Animations that end by themselves stay smooth.
    expect(found.find((a) => a.rule === ".sidebar-anim")?.value).not.toMatch(/steps\(/);
  });
});

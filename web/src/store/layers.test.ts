// @vitest-environment node
// The store's files form layers: a file imports only files of its own layer
// or of the layers below it, and no file imports one that imports it back.
// A turn's end travels upward through a hook wired in app.ts, never through
// an import, so that the turn engine knows nothing of where replies go.

import { readdirSync, readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const STORE_DIR = new URL("./", import.meta.url);

/** Lowest first. A new store file must be placed here to be allowed at all. */
const LAYERS: readonly (readonly string[])[] = [
  ["types", "ids", "names", "roles", "frame-notify", "growing-text", "access", "turn-records", "pair-guard", "save-bound", "persistence", "audit", "attachments", "permissions", "oversized"],
  ["turns"],
  ["updates"],
  ["bus", "rooms"],
  ["routing"],
  ["lifecycle"],
  ["app"],
  ["index"],
];

// Static imports and re-exports (type-only ones included: they tie files as
// much for a reader) and dynamic imports of sibling files.
const IMPORT_PATTERN = /(?:^|\n)\s*(?:import|export)\b[^;]*?\bfrom\s+["']\.\/([\w-]+)["']|\bimport\(\s*["']\.\/([\w-]+)["']\s*\)/g;

/** The sibling store files each file imports, from the source text. */
function importGraph(sources: ReadonlyMap<string, string>): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [name, text] of sources) {
    const targets = new Set<string>();
    for (const m of text.matchAll(IMPORT_PATTERN)) targets.add((m[1] ?? m[2]).replace(/\.tsx?$/, ""));
    graph.set(name, [...targets]);
  }
  return graph;
}

/** One import cycle of the graph as a path that ends where it started, or null. */
function findCycle(graph: ReadonlyMap<string, readonly string[]>): string[] | null {
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (node: string): string[] | null => {
    if (state.get(node) === "done") return null;
    if (state.get(node) === "open") return [...path.slice(path.indexOf(node)), node];
    state.set(node, "open");
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    state.set(node, "done");
    return null;
  };
  for (const node of graph.keys()) {
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

function storeSources(): Map<string, string> {
  const sources = new Map<string, string>();
  for (const file of readdirSync(STORE_DIR)) {
    if (!/\.tsx?$/.test(file) || /\.test\.tsx?$/.test(file)) continue;
    sources.set(file.replace(/\.tsx?$/, ""), readFileSync(new URL(file, STORE_DIR), "utf8"));
  }
  return sources;
}

describe("the import graph reader", () => {
  it.each([
    { name: "a two-file circle", graph: { a: ["b"], b: ["a"] }, cycle: ["a", "b", "a"] },
    { name: "a circle through a third file", graph: { a: ["b"], b: ["c"], c: ["a"], d: ["a"] }, cycle: ["a", "b", "c", "a"] },
    { name: "a file importing itself", graph: { a: ["a"] }, cycle: ["a", "a"] },
    { name: "a diamond", graph: { a: ["b", "c"], b: ["d"], c: ["d"], d: [] }, cycle: null },
  ])("finds $name", ({ graph, cycle }) => {
    expect(findCycle(new Map(Object.entries(graph)))).toEqual(cycle);
  });

  it("reads static, type-only, re-exported and dynamic imports of sibling files only", () => {
    const text = [
      'import { a } from "./a";',
      'import type { B } from "./b";',
      "import {\n  c,\n  d,\n} from './c';",
      'export { e } from "./e";',
      'export type * from "./f";',
      'const g = await import("./g");',
      'import { h } from "../h";',
      'import { i } from "zustand";',
      'import { j } from "./test-support/j";',
    ].join("\n");
    expect(importGraph(new Map([["x", text]])).get("x")).toEqual(["a", "b", "c", "e", "f", "g"]);
  });
});

describe("the store's files", () => {
  const graph = importGraph(storeSources());

  it("have no import circle", () => {
    expect(findCycle(graph)).toBeNull();
  });

  it("each sit in one layer and import nothing from a layer above their own", () => {
    const layerOf = new Map<string, number>();
    LAYERS.forEach((names, i) => names.forEach((n) => layerOf.set(n, i)));
    expect([...graph.keys()].filter((f) => !layerOf.has(f))).toEqual([]);
    const upward: string[] = [];
    for (const [file, targets] of graph) {
      for (const target of targets) {
        if ((layerOf.get(target) ?? Infinity) > (layerOf.get(file) ?? -1)) upward.push(`${file} → ${target}`);
      }
    }
    expect(upward).toEqual([]);
  });
});

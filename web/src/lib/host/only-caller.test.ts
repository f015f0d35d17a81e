// @vitest-environment node
// The page reaches host commands only through ./commands: no other source
// file calls a bridge's invoke, touches the injected bridge, or spells a
// command's name (from the host's command table) or a framework operation.
// Tests and their stand-ins are free to; so is the bridge's own script
// (src/bridge), which is the other end of the call.

import { readdirSync, readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const SRC = new URL("../../", import.meta.url);
const COMMAND_TABLE = new URL("../../../../host/src/lib/dispatch.cpp", import.meta.url);
const ALLOWED = ["lib/host/", "bridge/"];

/** The command names of the host's table. */
function hostCommandNames(): string[] {
  return [...readFileSync(COMMAND_TABLE, "utf8").matchAll(/\.name = "([\w:|-]+)"/g)].map((m) => m[1]);
}

function isTestFile(path: string): boolean {
  return /\.test\.tsx?$/.test(path) || /(^|\/)(test-support|test)\//.test(path);
}

/** Source files under src, as paths relative to it. */
function sourceFiles(dir = ""): string[] {
  const files: string[] = [];
  for (const entry of readdirSync(new URL(dir, SRC), { withFileTypes: true })) {
    const path = `${dir}${entry.name}`;
    if (entry.isDirectory()) files.push(...sourceFiles(`${path}/`));
    else if (/\.tsx?$/.test(entry.name) && !isTestFile(path)) files.push(path);
  }
  return files;
}

/** The text without its comments (a "//" right after a colon is an address's, not a comment). */
function withoutComments(text: string): string {
  return text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:\\])\/\/.*$/gm, "$1");
}

/** What in `source` reaches the host around the command functions. */
function strayHostCalls(source: string, commandNames: readonly string[]): string[] {
  const text = withoutComments(source);
  const found: string[] = [];
  const quoted = (name: string) => new RegExp(`["'\`]${name.replace(/[|]/g, "\\|")}["'\`]`);
  if (/\.invoke\s*\(/.test(text)) found.push(".invoke(");
  if (/bridgeMember\(\s*["']invoke["']\s*\)/.test(text)) found.push('bridgeMember("invoke")');
  if (/__NALVO_IPC__/.test(text)) found.push("__NALVO_IPC__");
  for (const m of text.matchAll(/["'`](plugin:[\w-]+\|[\w-]+)["'`]/g)) found.push(m[1]);
  for (const name of commandNames) if (quoted(name).test(text)) found.push(name);
  return found;
}

describe("the host's commands", () => {
  const names = hostCommandNames();

  it("are read from the host's table", () => {
    expect(names).toEqual(expect.arrayContaining(["check_auth", "acp_spawn", "read_file_content", "memory_recall"]));
  });

  it("are called from lib/host/commands.ts alone", () => {
    const stray: Record<string, string[]> = {};
    for (const path of sourceFiles()) {
      if (ALLOWED.some((folder) => path.startsWith(folder))) continue;
      const found = strayHostCalls(readFileSync(new URL(path, SRC), "utf8"), names);
      if (found.length > 0) stray[path] = found;
    }
    expect(stray).toEqual({});
  });

  it.each([
    ['await host().invoke("acp_kill", { id });', [".invoke(", "acp_kill"]],
    ["const answer = await call('memory_recall');", ["memory_recall"]],
    ['invoke(`plugin:dialog|open`, {});', ["plugin:dialog|open"]],
    ["window.__NALVO_IPC__?.listen(name, h);", ["__NALVO_IPC__"]],
    ['const go = bridgeMember("invoke");', ['bridgeMember("invoke")']],
    ['const label = "check_auth_later"; readFileContent(path); // once `check_auth` is in', []],
    ['/* "acp_send" */ const url = "wss://h/acp_send";', []],
  ])("are found in %s", (text, found) => {
    expect(strayHostCalls(text, names)).toEqual(found);
  });
});

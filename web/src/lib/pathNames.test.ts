import { describe, expect, it } from "vitest";
import { displayName, lastComponent, parentFolder } from "./pathNames";

describe("path names", () => {
  it.each<[string, string, string, string | null]>([
    ["/w/app/main.ts", "main.ts", "main.ts", "/w/app"],
    ["C:/work/app/main.rs", "main.rs", "main.rs", "C:/work/app"],
    ["C:\\work\\app\\main.rs", "C:\\work\\app\\main.rs", "C:\\work\\app\\main.rs", null],
    ["notes.md", "notes.md", "notes.md", null],
    ["/w/app/", "", "/w/app/", "/w/app"],
    ["/", "", "/", ""],
    ["", "", "", null],
  ])("%s: last component %j, shown as %j, inside %j", (path, last, shown, parent) => {
    expect(lastComponent(path)).toBe(last);
    expect(displayName(path)).toBe(shown);
    expect(parentFolder(path)).toBe(parent);
  });
});

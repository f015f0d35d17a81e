import { describe, expect, it } from "vitest";
import { foldContext, lineDiff, type DiffRow } from "./lineDiff";

const lines = (n: number, f = (i: number) => `line ${i + 1}`) => Array.from({ length: n }, (_, i) => f(i)).join("\n");
const c = (text: string): DiffRow => ({ kind: "context", text });
const d = (text: string): DiffRow => ({ kind: "del", text });
const a = (text: string): DiffRow => ({ kind: "add", text });
const skip = (count: number): DiffRow => ({ kind: "skip", count });

describe("lineDiff", () => {
  it.each<[string, string | undefined | null, string, DiffRow[]]>([
    ["no old text: every new line added", undefined, "x\ny", [a("x"), a("y")]],
    ["empty old text counts as none", "", "x", [a("x")]],
    ["middle line changed", "a\nb\nc", "a\nB\nc", [c("a"), d("b"), a("B"), c("c")]],
    ["two lines swapped", "a\nb", "b\na", [d("a"), c("b"), a("a")]],
    ["replaced stretch lists deletions first", "a\nb\nc\nd", "a\nX\nY\nd", [c("a"), d("b"), d("c"), a("X"), a("Y"), c("d")]],
    ["a final line break becomes an empty added line", "a", "a\n", [c("a"), a("")]],
    ["CR LF lines differ from LF lines", "a\r\nb\r\nc", "a\nb\nc", [d("a\r"), d("b\r"), a("a"), a("b"), c("c")]],
    ["case and white space count", "Foo \nbar", "foo\nbar", [d("Foo "), a("foo"), c("bar")]],
    ["lines left at the end", "a\nb\nc", "a", [c("a"), d("b"), d("c")]],
  ])("%s", (_case, oldText, newText, rows) => {
    expect(lineDiff(oldText, newText)).toEqual(rows);
  });

  it("gives up aligning above 400 lines: all old lines deleted, all new lines added", () => {
    const old = lines(401);
    const changed = lines(401, (i) => (i === 200 ? "changed" : `line ${i + 1}`));
    const rows = lineDiff(old, changed);
    expect(rows).toHaveLength(802);
    expect(rows.slice(0, 401).every((r) => r.kind === "del")).toBe(true);
    expect(rows.slice(401).every((r) => r.kind === "add")).toBe(true);
    // 400 lines on both sides is still aligned.
    expect(lineDiff(lines(400), lines(400)).every((r) => r.kind === "context")).toBe(true);
  });
});

describe("foldContext of lineDiff", () => {
  it.each<[string, string | undefined, string, DiffRow[]]>([
    [
      "one change in the middle of 20 lines",
      lines(20),
      lines(20, (i) => (i === 9 ? "ten" : `line ${i + 1}`)),
      [skip(7), c("line 8"), c("line 9"), d("line 10"), a("ten"), c("line 11"), c("line 12"), skip(8)],
    ],
    ["identical 5 lines are all shown", lines(5), lines(5), [1, 2, 3, 4, 5].map((i) => c(`line ${i}`))],
    ["identical 6 lines fold into one skip", lines(6), lines(6), [skip(6)]],
    [
      "change in the last of 7 lines",
      lines(7),
      lines(7, (i) => (i === 6 ? "seven" : `line ${i + 1}`)),
      [skip(4), c("line 5"), c("line 6"), d("line 7"), a("seven")],
    ],
    [
      "a run between two changes keeps two lines on each side",
      lines(10),
      lines(10, (i) => (i === 0 || i === 9 ? `new ${i}` : `line ${i + 1}`)),
      [d("line 1"), a("new 0"), c("line 2"), c("line 3"), skip(4), c("line 8"), c("line 9"), d("line 10"), a("new 9")],
    ],
    [
      "a run of exactly five between changes stays whole",
      lines(7),
      lines(7, (i) => (i === 0 || i === 6 ? `new ${i}` : `line ${i + 1}`)),
      [d("line 1"), a("new 0"), c("line 2"), c("line 3"), c("line 4"), c("line 5"), c("line 6"), d("line 7"), a("new 6")],
    ],
  ])("%s", (_case, oldText, newText, rows) => {
    expect(foldContext(lineDiff(oldText, newText))).toEqual(rows);
  });
});

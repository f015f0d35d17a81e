import { describe, expect, it } from "vitest";
import { fitLists, type FitList } from "./save-bound";

const MIB = 1024 * 1024;
const BOUND = 32 * MIB;

/** A list of items of the given weights, each cuttable down to `floor` bytes. */
function list(weights: number[], floor = 2048): FitList {
  return {
    pieces: weights.map((bytes) => ({ text: "", bytes })),
    floor: () => floor,
    standIn: () => null,
    note: () => null,
  };
}

/** The most the lists take under `cap`. */
function takes(lists: FitList[], cap: number): number {
  return lists.reduce((sum, l) => sum + 1 + l.pieces.reduce((s, p) => s + 1 + Math.min(p.bytes, cap), 0), 0);
}

describe("the cap heavy items are cut to", () => {
  it.each([
    { name: "one heavy read among light items", lists: () => [list([...Array(100).fill(300), 46e6, 500]), list(Array(30).fill(400))] },
    { name: "ten chats with an 8 MB read each", lists: () => Array.from({ length: 10 }, () => list([300, 300, 300, 300, 9.2e6, 300, 300])) },
    { name: "66 reads of a megabyte", lists: () => [list(Array(66).fill(1.15 * MIB))] },
  ])("$name: uses the room but for a 64th of the bound, and stays put when the rest grows by a little", ({ lists }) => {
    const room = BOUND - 5000;
    const fit = fitLists(lists(), room, BOUND);
    expect(fit.dropped.every((n) => n === 0)).toBe(true);
    const used = takes(lists(), fit.cap);
    expect(used).toBeLessThanOrEqual(room);
    expect(room - used).toBeLessThan(BOUND / 64);
    // A few hundred bytes more elsewhere: the same cap, so nothing is cut again.
    expect(fitLists(lists(), room - 300, BOUND).cap).toBe(fit.cap);
  });
});

describe("cutting an item", () => {
  const utf8 = (text: string) => new TextEncoder().encode(text).length;
  // Code with quotes and backslashes, accents, pairs and a lone surrogate: every kind of JSON escape and width.
  const text = Array.from({ length: 40_000 }, (_, i) => `const s${i} = "a \\"q\\" \\\\p"; // ação 🙂 ${i % 7 ? "" : "\ud800"}\n`).join("");
  const item = {
    type: "tool_call", id: "t", title: "Read src/big.ts", status: "completed",
    content: [{ type: "content", content: { type: "text", text } }],
    rawOutput: { content: text, lines: 40_000 },
  };

  it.each([
    ["down, step by step", [600_000, 590_000, 580_000, 200_000]],
    ["up and down again", [200_000, 900_000, 400_000, 400_500]],
  ])("gives, going %s, what a first cut gives, within each target", async (_, targets) => {
    const { cutItem, longTexts, pieceOf } = await import("./save-bound");
    const frozen = JSON.stringify(item);
    const whole = pieceOf(frozen);
    const texts = longTexts(item, whole);
    expect(texts.map((t) => t.bytes)).toEqual([utf8(JSON.stringify(text)), utf8(JSON.stringify(text))]);
    for (const target of targets) {
      const cut = cutItem(item, whole, texts, target);
      const fresh = cutItem(item, whole, longTexts(item, whole), target);
      expect(cut.text).toBe(fresh.text);
      expect(cut.bytes).toBe(utf8(cut.text));
      expect(cut.bytes).toBeLessThanOrEqual(target);
      expect(cut.bytes).toBeGreaterThan(target - 2048); // cut to the target, not far under it
      const saved = JSON.parse(cut.text);
      const kept = saved.content[0].content.text as string;
      expect(kept.replace(/… \[[\d,]+ more characters were not kept when the workspace was saved\]$/, "")).toBe(
        text.slice(0, kept.indexOf("… [")),
      );
      expect(saved.rawOutput.lines).toBe(40_000);
    }
    expect(JSON.stringify(item)).toBe(frozen); // the item itself is not changed
  });
});

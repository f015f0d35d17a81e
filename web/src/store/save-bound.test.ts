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

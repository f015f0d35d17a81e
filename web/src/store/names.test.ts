import { describe, expect, it } from "vitest";
import {
  AGENT_PALETTE,
  FIRST_NAMES,
  SURNAMES,
  contrastTextColor,
  pickAgentColor,
  randomAgentName,
} from "./names";

describe("agent colours", () => {
  const all = [...AGENT_PALETTE];
  it.each([
    { name: "no agents", existing: [], next: "#FF8A5B" },
    { name: "the first two taken", existing: ["#FF8A5B", "#6457F6"], next: "#2ED8A7" },
    { name: "a gap left by a closed agent", existing: all.filter((c) => c !== "#4FC3F7"), next: "#4FC3F7" },
    { name: "all twelve once (the thirteenth agent)", existing: all, next: "#FF8A5B" },
    { name: "all once and the first twice", existing: [...all, "#FF8A5B"], next: "#6457F6" },
    { name: "colours outside the palette do not count", existing: ["#000000", "#ff8a5b"], next: "#FF8A5B" },
    { name: "least used wins over order", existing: [...all, ...all.slice(0, 11)], next: "#B8F26D" },
  ])("$name → $next", ({ existing, next }) => {
    expect(pickAgentColor(existing)).toBe(next);
  });

  it("gives dark text on light colours and white on dark ones, at the threshold too", () => {
    const dark = ["#FF8A5B", "#2ED8A7", "#4FC3F7", "#EBCB8B", "#A3BE8C", "#F78FB3", "#E5989B", "#B8F26D"];
    const white = ["#6457F6", "#C24BE0", "#FF6B81", "#81A1C1"];
    expect(dark.map(contrastTextColor)).toEqual(dark.map(() => "#131318"));
    expect(white.map(contrastTextColor)).toEqual(white.map(() => "#ffffff"));
    expect(contrastTextColor("#ffffff")).toBe("#131318");
    expect(contrastTextColor("#000000")).toBe("#ffffff");
  });
});

describe("agent names", () => {
  it("joins one first name and one surname drawn independently, covering both ends of the pools", () => {
    const seq = (values: number[]) => {
      let i = 0;
      return () => values[i++];
    };
    expect(randomAgentName(seq([0, 0]))).toBe("José Silva");
    expect(randomAgentName(seq([0.9999999, 0.9999999]))).toBe("Teresa Vargas");
    expect(randomAgentName(seq([0, 0.9999999]))).toBe("José Vargas");
    expect(FIRST_NAMES).toHaveLength(45);
    expect(SURNAMES).toHaveLength(49);
    for (let i = 0; i < 50; i++) {
      const [first, last, ...rest] = randomAgentName().split(" ");
      expect(rest).toEqual([]);
      expect(FIRST_NAMES).toContain(first);
      expect(SURNAMES).toContain(last);
    }
  });
});

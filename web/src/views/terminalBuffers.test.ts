import { describe, expect, it } from "vitest";
import { appendTerminalOutput, dropTerminalOutput, TERMINAL_BUFFER_LIMIT, terminalOutput } from "./terminalBuffers";

describe("terminal output buffer", () => {
  it.each([
    ["one piece over the limit", [TERMINAL_BUFFER_LIMIT + 10]],
    ["many small pieces", Array.from({ length: 1200 }, () => 997)],
    ["a piece that ends exactly at the limit, then more", [TERMINAL_BUFFER_LIMIT, 3, 5]],
    ["pieces under the limit", [10, 20, 30]],
  ])("keeps exactly the latest text, read between appends too: %s", (_name, sizes) => {
    const id = `t-${_name}`;
    let all = "";
    sizes.forEach((size, n) => {
      // Each piece is distinct text, so a piece dropped or kept twice shows.
      const piece = Array.from({ length: size }, (_, k) => String.fromCharCode(97 + ((n + k) % 26))).join("");
      appendTerminalOutput(id, piece);
      all += piece;
      if (n % 300 === 7) expect(terminalOutput(id)).toBe(all.slice(-TERMINAL_BUFFER_LIMIT));
    });
    expect(terminalOutput(id)).toBe(all.slice(-TERMINAL_BUFFER_LIMIT));
    dropTerminalOutput(id);
    expect(terminalOutput(id)).toBe("");
  });
});

import { describe, expect, it } from "vitest";
import { CHAT_MIN_PX, editorSideWidth, OBJECTIVES_PX } from "./chatColumns";

// The row beside the rail (56 px) and, when open, the agent list (224 px).
const ROOM = {
  at1400ListOpen: 1400 - 56 - 224,
  at1024ListOpen: 1024 - 56 - 224,
  at1024ListClosed: 1024 - 56,
};

describe("the editor side's width", () => {
  it.each([
    { what: "a wide window draws the chosen width", room: ROOM.at1400ListOpen, objectives: false, expected: 560 },
    { what: "1024 px, list open: the editor gives way to the chat's minimum", room: ROOM.at1024ListOpen, objectives: false, expected: 343 },
    { what: "1024 px, list closed: room for the chosen width", room: ROOM.at1024ListClosed, objectives: false, expected: 560 },
    { what: "1024 px, list closed, objectives open", room: ROOM.at1024ListClosed, objectives: true, expected: 327 },
    { what: "1024 px, list and objectives open: not even its minimum fits", room: ROOM.at1024ListOpen, objectives: true, expected: null },
    { what: "1400 px, list and objectives open: the editor gives way", room: ROOM.at1400ListOpen, objectives: true, expected: 479 },
    { what: "not laid out yet: the chosen width", room: 0, objectives: true, expected: 560 },
  ])("$what", ({ room, objectives, expected }) => {
    const width = editorSideWidth({ room, editorWidth: 560, editorCollapsed: false, objectivesOpen: objectives });
    expect(width).toBe(expected);
    if (width !== null && room > 0) {
      // The chat keeps its minimum whenever the editor is drawn, and the editor its own.
      expect(room - 1 - width - (objectives ? OBJECTIVES_PX : 0)).toBeGreaterThanOrEqual(CHAT_MIN_PX);
      expect(width).toBeGreaterThanOrEqual(320);
    }
  });

  it("never goes past the chosen width, and a collapsed editor keeps its strip", () => {
    expect(editorSideWidth({ room: 3000, editorWidth: 320, editorCollapsed: false, objectivesOpen: false })).toBe(320);
    expect(editorSideWidth({ room: ROOM.at1024ListOpen, editorWidth: 1100, editorCollapsed: true, objectivesOpen: true })).toBe(40);
  });
});

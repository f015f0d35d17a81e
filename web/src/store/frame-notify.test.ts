// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createStore } from "zustand/vanilla";
import { FRAME_FALLBACK_MS, FrameNotifier, type FrameClock } from "./frame-notify";

interface S {
  text: string;
  other: number;
}

/** A clock whose frames and timers run only when the test says so. */
function manualClock() {
  let now = 0;
  const frames = new Map<number, () => void>();
  const timers = new Map<number, { at: number; fn: () => void }>();
  let next = 1;
  const clock: FrameClock = {
    requestFrame: (fn) => (frames.set(next, fn), next++),
    cancelFrame: (h) => frames.delete(h as number),
    setTimer: (fn, ms) => (timers.set(next, { at: now + ms, fn }), next++),
    clearTimer: (h) => timers.delete(h as number),
  };
  return {
    clock,
    paint() {
      const due = [...frames.values()];
      frames.clear();
      for (const fn of due) fn();
    },
    advance(ms: number) {
      now += ms;
      for (const [h, t] of [...timers]) {
        if (t.at <= now && timers.delete(h)) t.fn();
      }
    },
  };
}

function setup() {
  const time = manualClock();
  const frames = new FrameNotifier<S>(time.clock);
  const store = createStore<S>()(frames.middleware(() => ({ text: "", other: 0 })));
  const heard: [string, string][] = [];
  const stop = store.subscribe((s, prev) => heard.push([prev.text, s.text]));
  const chunk = (t: string) => frames.setInFrame((s) => ({ text: s.text + t }));
  return { time, frames, store, heard, stop, chunk };
}

describe("changes told at the next frame", () => {
  it("applies each change at once and tells the subscribers once, at the frame, of all of them", () => {
    const { time, store, heard, chunk } = setup();
    for (const w of ["one ", "two ", "three"]) chunk(w);
    expect(store.getState().text).toBe("one two three");
    expect(heard).toEqual([]);
    time.paint();
    expect(heard).toEqual([["", "one two three"]]);
    // Nothing new: a later frame or the fallback tells nobody again.
    time.paint();
    time.advance(FRAME_FALLBACK_MS);
    expect(heard).toHaveLength(1);
  });

  it.each([
    { name: "no frame comes (hidden window)", frame: false, waited: FRAME_FALLBACK_MS, told: true },
    { name: "no frame yet, just before the fallback", frame: false, waited: FRAME_FALLBACK_MS - 1, told: false },
    { name: "the frame comes first", frame: true, waited: 0, told: true },
  ])("$name", ({ frame, waited, told }) => {
    const { time, heard, chunk } = setup();
    chunk("x");
    if (frame) time.paint();
    time.advance(waited);
    expect(heard).toEqual(told ? [["", "x"]] : []);
  });

  it("tells at once of any other change, with the held changes before it, and not again at the frame", () => {
    const { time, store, heard, chunk } = setup();
    const seen: S[] = [];
    store.subscribe((s) => seen.push(s));
    chunk("a");
    chunk("b");
    store.setState({ other: 1 });
    expect(heard).toEqual([["", "ab"]]);
    expect(seen).toEqual([{ text: "ab", other: 1 }]);
    time.paint();
    time.advance(FRAME_FALLBACK_MS);
    expect(heard).toHaveLength(1);
    chunk("c");
    time.paint();
    expect(heard).toEqual([["", "ab"], ["ab", "abc"]]);
  });

  it("stops telling a subscriber that left, and lets a subscriber change the store while told", () => {
    const { time, store, heard, stop, chunk } = setup();
    store.subscribe((s) => {
      if (s.text === "go" && s.other === 0) store.setState({ other: 7 });
    });
    chunk("go");
    time.paint();
    expect(store.getState()).toEqual({ text: "go", other: 7 });
    expect(heard).toEqual([["", "go"], ["go", "go"]]);
    stop();
    chunk("!");
    time.paint();
    expect(heard).toHaveLength(2);
  });
});

import { afterEach, describe, expect, it } from "vitest";
import { alignEndlessAnimations } from "./endlessAnimations";

// jsdom runs no animations: each stands in as its timing and a start time.
function fakeAnimation(iterations: number, startTime: number | null) {
  return { effect: { getTiming: () => ({ iterations }) }, startTime } as unknown as Animation;
}

describe("alignEndlessAnimations", () => {
  let stop = () => {};
  afterEach(() => {
    stop();
    delete (document as { getAnimations?: unknown }).getAnimations;
  });

  it("starts every endless animation at the timeline's origin when one starts, and leaves those that end alone", () => {
    const dots = [fakeAnimation(Infinity, 1250), fakeAnimation(Infinity, 4020.5)];
    const slide = fakeAnimation(1, 4100);
    const running = [...dots, slide];
    Object.defineProperty(document, "getAnimations", { value: () => running, configurable: true });
    stop = alignEndlessAnimations(document);

    document.body.dispatchEvent(new Event("animationstart", { bubbles: true }));
    expect(dots.map((a) => a.startTime)).toEqual([0, 0]);
    expect(slide.startTime).toBe(4100);

    // A dot that starts later joins the same steps; after stopping, nothing moves.
    running.push(fakeAnimation(Infinity, 9000));
    document.body.dispatchEvent(new Event("animationstart"));
    expect(running[3].startTime).toBe(0);
    stop();
    running.push(fakeAnimation(Infinity, 12000));
    document.body.dispatchEvent(new Event("animationstart"));
    expect(running[4].startTime).toBe(12000);
  });
});

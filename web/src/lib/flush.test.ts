import { afterEach, describe, expect, it, vi } from "vitest";
import { registerFlushHook } from "./flush";

afterEach(() => {
  delete window.__NALVO_FLUSH__;
});

describe("registerFlushHook", () => {
  it("exposes the hook to the host, which waits on the promise it returns", async () => {
    let flushed = false;
    registerFlushHook(async () => {
      await Promise.resolve();
      flushed = true;
    });
    expect(typeof window.__NALVO_FLUSH__).toBe("function");
    await window.__NALVO_FLUSH__!();
    expect(flushed).toBe(true);
  });

  it("hands the host a rejected promise, not a throw, when the hook fails at once", async () => {
    registerFlushHook(() => {
      throw new Error("disk full");
    });
    const result = window.__NALVO_FLUSH__!();
    expect(result).toBeInstanceOf(Promise);
    await expect(result).rejects.toThrow("disk full");
  });

  it("lets a later hook replace an earlier one, and an old unregister leaves the new hook alone", async () => {
    const first = vi.fn(async () => undefined);
    const second = vi.fn(async () => undefined);
    const removeFirst = registerFlushHook(first);
    const removeSecond = registerFlushHook(second);

    removeFirst();
    await window.__NALVO_FLUSH__!();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);

    removeSecond();
    expect(window.__NALVO_FLUSH__).toBeUndefined();
  });
});

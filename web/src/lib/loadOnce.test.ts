import { describe, expect, it, vi } from "vitest";
import { loadOnce } from "./loadOnce";

describe("loading a chunk once", () => {
  it("shares one load between callers, forgets a failed one and tries again", async () => {
    const load = vi.fn<() => Promise<string>>().mockRejectedValueOnce(new Error("no chunk")).mockResolvedValue("code");
    const get = loadOnce(load);
    const [a, b] = [get(), get()];
    await expect(a).rejects.toThrow("no chunk");
    await expect(b).rejects.toThrow("no chunk");
    expect(get.loaded()).toBeUndefined();
    expect(await get()).toBe("code");
    expect(get.loaded()).toBe("code");
    expect(await get()).toBe("code");
    expect(load).toHaveBeenCalledTimes(2);
  });
});

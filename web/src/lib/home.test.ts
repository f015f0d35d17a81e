import { afterEach, describe, expect, it, vi } from "vitest";
import { createHomeDirLookup, getHomeDir } from "./home";
import { setBridge } from "./invoke";

type PathModule = typeof import("./path");

afterEach(() => setBridge(null));

describe("home-folder lookup", () => {
  it("loads the path module once and reuses it for later and concurrent lookups", async () => {
    const homeDir = vi.fn(async () => "/home/ana");
    const load = vi.fn(async () => ({ homeDir }) as unknown as PathModule);
    const lookup = createHomeDirLookup(load);

    await expect(Promise.all([lookup(), lookup()])).resolves.toEqual(["/home/ana", "/home/ana"]);
    await expect(lookup()).resolves.toBe("/home/ana");

    expect(load).toHaveBeenCalledTimes(1);
    // The answer itself is not cached: each lookup asks the host again.
    expect(homeDir).toHaveBeenCalledTimes(3);
  });

  it("tries the load again after a failed one", async () => {
    const load = vi
      .fn<() => Promise<PathModule>>()
      .mockRejectedValueOnce(new TypeError("Failed to fetch dynamically imported module"))
      .mockResolvedValue({ homeDir: async () => "/root" } as unknown as PathModule);
    const lookup = createHomeDirLookup(load);

    await expect(lookup()).rejects.toThrow("Failed to fetch");
    await expect(lookup()).resolves.toBe("/root");
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("asks the host for directory 21 through the real path module", async () => {
    const invoke = vi.fn(async () => "/home/bia");
    setBridge({ invoke, listen: vi.fn() });

    await expect(getHomeDir()).resolves.toBe("/home/bia");
    expect(invoke).toHaveBeenCalledWith("plugin:path|resolve_directory", { directory: 21 });
  });

  it.each<[string, () => Promise<unknown>, RegExp]>([
    ["the host's error text", () => Promise.reject("no home folder"), /^no home folder$/],
    ["a clear text for an answer that is not a folder", async () => null, /unexpected answer/],
  ])("rejects with %s", async (_case, invoke, pattern) => {
    setBridge({ invoke, listen: vi.fn() });
    await expect(getHomeDir()).rejects.toMatch(pattern);
  });
});

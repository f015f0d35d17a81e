import { afterEach, describe, expect, it, vi } from "vitest";
import { newUuid } from "./uuid";

const V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("newUuid", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each<[string, Partial<Crypto> | undefined]>([
    ["with randomUUID", globalThis.crypto],
    // Outside a secure context: no randomUUID, only random bytes.
    ["with getRandomValues alone", { getRandomValues: globalThis.crypto.getRandomValues.bind(globalThis.crypto) }],
    ["with no crypto at all", undefined],
  ])("gives distinct version-4 ids %s", (_case, crypto) => {
    vi.stubGlobal("crypto", crypto);
    const a = newUuid();
    const b = newUuid();
    expect(a).toMatch(V4);
    expect(b).toMatch(V4);
    expect(a).not.toBe(b);
  });

  it("sets the version and variant bits over any random bytes", () => {
    vi.stubGlobal("crypto", { getRandomValues: (b: Uint8Array) => b.fill(0xff) });
    expect(newUuid()).toBe("ffffffff-ffff-4fff-bfff-ffffffffffff");
  });
});

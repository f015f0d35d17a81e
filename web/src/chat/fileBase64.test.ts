import { describe, expect, it } from "vitest";
import { bytesToBase64 } from "./audio";
import { BASE64_PIECE_BYTES, blobToBase64 } from "./fileBase64";

const bytesOf = (length: number) => Uint8Array.from({ length }, (_, i) => (i * 151 + 7) % 256);

describe("blobToBase64", () => {
  const P = BASE64_PIECE_BYTES;
  // Sizes on each side of the piece boundaries, for a small piece and the real one.
  it.each<[number, number]>([
    [6, 0],
    [6, 1],
    [6, 5],
    [6, 6],
    [6, 7],
    [6, 8],
    [6, 11],
    [6, 12],
    [6, 13],
    [6, 20],
    [3, 10],
    // The real piece: jsdom's btoa is slow, so one case of two whole pieces and a short one.
    [P, 2 * P + 2],
  ])("pieces of %i bytes join into the base64 of all %i bytes", async (pieceBytes, size) => {
    const bytes = bytesOf(size);
    const pieces = await blobToBase64(new Blob([bytes]), { pieceBytes });
    expect(pieces.join("")).toBe(bytesToBase64(bytes));
    expect(pieces.length).toBe(Math.ceil(size / pieceBytes));
  });

  it.each([0, 4, 7, -3, 1.5])("refuses a piece of %i bytes, which would not join", async (pieceBytes) => {
    await expect(blobToBase64(new Blob([bytesOf(9)]), { pieceBytes })).rejects.toThrow(/multiple of 3/);
  });

  it("lets the page run between pieces and tells the share read", async () => {
    const seen: string[] = [];
    const pieces = await blobToBase64(new Blob([bytesOf(9)]), {
      pieceBytes: 3,
      onRead: (read) => {
        seen.push(`read ${read}`);
        // Something the page has to do, come while the first piece was read.
        if (read === 3) setTimeout(() => seen.push("timer"), 0);
      },
    });
    expect(pieces.join("")).toBe(bytesToBase64(bytesOf(9)));
    expect(seen).toEqual(["read 3", "timer", "read 6", "read 9"]);
  });

  it("stops reading once aborted", async () => {
    const stop = new AbortController();
    const read: number[] = [];
    const done = blobToBase64(new Blob([bytesOf(12)]), {
      pieceBytes: 3,
      signal: stop.signal,
      onRead: (n) => {
        read.push(n);
        if (n === 3) stop.abort();
      },
    });
    await expect(done).rejects.toMatchObject({ name: "AbortError" });
    expect(read).toEqual([3]);
  });
});

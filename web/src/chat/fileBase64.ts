// A file's bytes as standard padded base64, read and encoded a piece at a time
// so that a large file never holds the page: between pieces the page draws,
// takes input and answers events.

import { bytesToBase64 } from "./audio";

/**
 * Bytes read and encoded at a time. A multiple of 3, so that every piece but
 * the last encodes without padding and the pieces join into the base64 of the
 * whole. Encoding one took 40-100 ms in the window on a loaded machine.
 */
export const BASE64_PIECE_BYTES = 3 * 512 * 1024;

export interface Base64Options {
  /** Bytes a piece; a positive multiple of 3. */
  pieceBytes?: number;
  /** Told the bytes read so far, after each piece. */
  onRead?: (read: number) => void;
  /** Stops the reading between pieces; the promise then rejects with the signal's reason. */
  signal?: AbortSignal;
}

/** Lets every task queued meanwhile run (input, drawing, host events) before going on. */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/**
 * The base64 of all of `blob`, read with `Blob.slice` a piece at a time, as
 * its pieces: joined they are the whole's base64. They are handed on as they
 * are (see TextPieces): joining them would make the whole text at once.
 */
export async function blobToBase64(blob: Blob, options: Base64Options = {}): Promise<string[]> {
  const pieceBytes = options.pieceBytes ?? BASE64_PIECE_BYTES;
  if (!Number.isInteger(pieceBytes) || pieceBytes <= 0 || pieceBytes % 3 !== 0) {
    throw new RangeError(`a piece must be a positive multiple of 3 bytes, not ${pieceBytes}`);
  }
  const { onRead, signal } = options;
  const pieces: string[] = [];
  for (let at = 0; at < blob.size; at += pieceBytes) {
    if (at > 0) await nextTask();
    signal?.throwIfAborted();
    const end = Math.min(blob.size, at + pieceBytes);
    const bytes = new Uint8Array(await blob.slice(at, end).arrayBuffer());
    signal?.throwIfAborted();
    pieces.push(bytesToBase64(bytes));
    onRead?.(end);
  }
  return pieces;
}

// The saved state's bound in bytes, and how the lists in it give way.
//
// The state text crosses to the host inside a call's JSON, escaped once more,
// and the host refuses a call past its own bound: a state written without a
// bound in bytes is one day refused at every save, and all that follows is
// lost at the next close. So the text written is kept within
// MAX_SAVED_STATE_BYTES of UTF-8 (what the host stores), whatever the chats
// hold. Only what is saved gives way; the running page keeps everything.
//
// The rule: every saved list (each agent's chat, the bus, each room's
// messages) keeps its newest items up to one common weight, the largest with
// which the state fits; a list lighter than that keeps all its items, and a
// list whose newest item alone is heavier keeps that item with its longest
// texts cut short, saying how much was left out.

import { currentLanguage, translate } from "../i18n/setup";

/** The most UTF-8 bytes a saved state text may take. */
export const MAX_SAVED_STATE_BYTES = 32 * 1024 * 1024;

/** A text never cut: names, ids, paths and short texts stay whole. */
export const MIN_CUT_TEXT_BYTES = 1024;

const NON_ASCII = /[^\x00-\x7f]/;
const encoder = new TextEncoder();
/** Texts are measured in slices of this many units, encoded into one kept buffer. */
const MEASURE_UNITS = 1 << 18;
let measureBuffer: Uint8Array | null = null;

/** The length of `text` in UTF-8 bytes (a lone surrogate counts as the replacement character). */
export function utf8Length(text: string): number {
  const n = text.length;
  if (n < 4096) {
    if (!NON_ASCII.test(text)) return n;
    let bytes = n;
    for (let i = 0; i < n; i++) {
      const c = text.charCodeAt(i);
      if (c < 0x80) continue;
      bytes += c < 0x800 ? 1 : 2;
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
        const d = text.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) i += 1; // two units, four bytes
      }
    }
    return bytes;
  }
  // Long texts are encoded by the engine, a slice at a time, never split
  // inside a surrogate pair.
  measureBuffer ??= new Uint8Array(MEASURE_UNITS * 3 + 4);
  let bytes = 0;
  for (let start = 0; start < n; ) {
    let end = Math.min(n, start + MEASURE_UNITS);
    const last = text.charCodeAt(end - 1);
    if (end < n && last >= 0xd800 && last <= 0xdbff) end += 1;
    bytes += encoder.encodeInto(text.slice(start, end), measureBuffer).written;
    start = end;
  }
  return bytes;
}

/** A piece of the saved text and its weight in UTF-8 bytes. */
export interface Piece {
  readonly text: string;
  readonly bytes: number;
}

export function pieceOf(text: string): Piece {
  return { text, bytes: utf8Length(text) };
}

/** The bytes one UTF-16 unit at `i` of `s` takes inside a JSON string; a pair counts on its first unit. */
function jsonUnitBytes(s: string, i: number): number {
  const c = s.charCodeAt(i);
  if (c === 0x22 || c === 0x5c) return 2;
  if (c < 0x20) return c === 0x08 || c === 0x09 || c === 0x0a || c === 0x0c || c === 0x0d ? 2 : 6;
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c >= 0xd800 && c <= 0xdbff) {
    const d = i + 1 < s.length ? s.charCodeAt(i + 1) : 0;
    return d >= 0xdc00 && d <= 0xdfff ? 4 : 6;
  }
  if (c >= 0xdc00 && c <= 0xdfff) return 6; // a lone low surrogate is escaped
  return 3;
}

function codePoints(s: string, from: number): number {
  let n = 0;
  for (let i = from; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) i += 1;
    }
    n += 1;
  }
  return n;
}

function cutNote(count: number): string {
  return translate("saves.cut_note", { count: count.toLocaleString(currentLanguage()) });
}

/** Where a slice of `s` may end: not between the two units of a pair. */
function sliceEnd(s: string, end: number): number {
  if (end >= s.length) return s.length;
  const c = s.charCodeAt(end - 1);
  const d = s.charCodeAt(end);
  return c >= 0xd800 && c <= 0xdbff && d >= 0xdc00 && d <= 0xdfff ? end + 1 : end;
}

/**
 * `s`, longer than `cap` bytes as a JSON string, cut so that it takes at most
 * that, the note of what was left out included.
 */
function cutText(s: string, cap: number): string {
  // The note is sized for the longest count it could give.
  const room = cap - 2 - utf8Length(JSON.stringify(cutNote(s.length)));
  let used = 0;
  let end = 0;
  // Whole slices while they fit, measured by the engine; then unit by unit.
  while (end < s.length) {
    const next = sliceEnd(s, end + MEASURE_UNITS);
    const bytes = utf8Length(JSON.stringify(s.slice(end, next))) - 2;
    if (used + bytes > room) break;
    used += bytes;
    end = next;
  }
  while (end < s.length) {
    const unit = jsonUnitBytes(s, end);
    if (used + unit > room) break;
    used += unit;
    const c = s.charCodeAt(end);
    end += unit === 4 && c >= 0xd800 && c <= 0xdbff ? 2 : 1;
  }
  return s.slice(0, end) + cutNote(codePoints(s, end));
}

interface TextAt {
  holder: Record<string, unknown> | unknown[];
  key: string | number;
  bytes: number;
}

/** Every string value in `value` worth cutting, with where it is held (walked without recursion: any depth). */
function longTexts(value: unknown): TextAt[] {
  const found: TextAt[] = [];
  const open: unknown[] = [value];
  while (open.length > 0) {
    const next = open.pop();
    if (next === null || typeof next !== "object") continue;
    const holder = next as Record<string, unknown>;
    for (const key of Array.isArray(next) ? next.keys() : Object.keys(next)) {
      const v = holder[key as string];
      if (typeof v !== "string") {
        open.push(v);
        continue;
      }
      // A quick upper bound first: most texts are far too short to matter.
      if (v.length * 6 + 2 < MIN_CUT_TEXT_BYTES) continue;
      const bytes = utf8Length(JSON.stringify(v));
      if (bytes >= MIN_CUT_TEXT_BYTES) found.push({ holder, key, bytes });
    }
  }
  return found;
}

/**
 * The JSON text of one saved item (`whole`, its text as saved uncut) within
 * `target` bytes where its texts allow: the longest texts are cut to one
 * common length, the shortest that is still needed, each ending in a note
 * of how many characters it lost. Ids, kinds and short texts stay whole, so
 * an item made only of those stays over `target`.
 */
export function cutItem(whole: Piece, target: number): Piece {
  if (whole.bytes <= target) return whole;
  const copy: unknown = JSON.parse(whole.text);
  const texts = longTexts(copy);
  if (texts.length === 0) return whole;
  const need = whole.bytes - target;
  const gain = (cap: number) => texts.reduce((sum, t) => sum + Math.max(0, t.bytes - cap), 0);
  // The largest common cap that frees enough, never under the shortest text
  // that is cut (what cannot be freed above it is over the target).
  let lo = MIN_CUT_TEXT_BYTES;
  let hi = texts.reduce((most, t) => Math.max(most, t.bytes), lo);
  while (lo < hi) {
    const mid = Math.floor((lo + hi + 1) / 2);
    if (gain(mid) >= need) lo = mid;
    else hi = mid - 1;
  }
  for (const t of texts) {
    if (t.bytes <= lo) continue;
    const holder = t.holder as Record<string | number, unknown>;
    holder[t.key] = cutText(holder[t.key] as string, lo);
  }
  return pieceOf(JSON.stringify(copy));
}

/** One saved list: its items' pieces, oldest first. */
export interface ListPieces {
  readonly pieces: readonly Piece[];
}

/** What a list keeps: its newest `count` items, the oldest of them `cut` to a target when set. */
export interface Kept {
  count: number;
  /** When the list keeps only its newest item, cut: the bytes that item is cut to. */
  cutTo: number | null;
  /** The list's bytes as planned, brackets included (a cut item counted at its target). */
  bytes: number;
}

/** The JSON text of a list of `pieces`, brackets included. */
export function listBytes(pieces: readonly Piece[]): number {
  let bytes = 2 + Math.max(0, pieces.length - 1);
  for (const p of pieces) bytes += p.bytes;
  return bytes;
}

/**
 * The weight a cut item is planned at: whole steps of the bound's 512th, at
 * least one step, so that the level moving by a few bytes as other chats grow
 * does not cut the same large item again at every save.
 */
export function cutTarget(room: number, bound: number): number {
  const step = Math.max(MIN_CUT_TEXT_BYTES, Math.floor(bound / 512));
  return Math.max(step, Math.floor(room / step) * step);
}

function keptAt(list: ListPieces, level: number, bound: number): Kept {
  const { pieces } = list;
  if (pieces.length === 0) return { count: 0, cutTo: null, bytes: 2 };
  let bytes = 2;
  let count = 0;
  for (let i = pieces.length - 1; i >= 0; i--) {
    const add = pieces[i].bytes + (count > 0 ? 1 : 0);
    if (bytes + add > level) break;
    bytes += add;
    count += 1;
  }
  if (count > 0) return { count, cutTo: null, bytes };
  const cutTo = cutTarget(level - 2, bound);
  return { count: 1, cutTo, bytes: 2 + cutTo };
}

/**
 * How much of each list to keep so that the lists take at most `room` bytes:
 * each keeps its newest items up to the largest common level that fits (a
 * list under it keeps everything; one whose newest item alone passes it keeps
 * that item cut). When not even that fits, every list keeps its newest item
 * at the smallest cut; what is then over is for the caller to see.
 */
export function fitLists(lists: readonly ListPieces[], room: number, bound: number): Kept[] {
  const total = (level: number) => {
    let sum = 0;
    for (const list of lists) sum += keptAt(list, level, bound).bytes;
    return sum;
  };
  let lo = 0;
  let hi = 0;
  for (const list of lists) hi = Math.max(hi, listBytes(list.pieces));
  if (total(hi) <= room) return lists.map((list) => keptAt(list, hi, bound));
  while (lo < hi) {
    const mid = Math.floor((lo + hi + 1) / 2);
    if (total(mid) <= room) lo = mid;
    else hi = mid - 1;
  }
  return lists.map((list) => keptAt(list, lo, bound));
}

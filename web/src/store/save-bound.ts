// The saved state's bound in bytes, and how the lists in it give way.
//
// The state text crosses to the host inside a call's JSON, escaped once more,
// and the host refuses a call past its own bound: a state written without a
// bound in bytes is one day refused at every save, and all that follows is
// lost at the next close. So the text written is kept within
// MAX_SAVED_STATE_BYTES of UTF-8 (what the host stores), whatever the chats
// hold. Only what is saved gives way; the running page keeps everything.
//
// The rule: heavy items give way first, whichever list holds them. All saved
// items (each agent's chat, the bus, each room's messages) share one cap in
// bytes, the largest with which the state fits: an item under it is kept
// whole, one over it has its longest texts cut so that it takes the cap,
// saying how much of each was left out; a chat item that cannot be cut that
// far (made of ids and short texts) is left out where it was, with a note.
// Only when the state does not fit even at the smallest cap, the lists leave
// out their oldest items, each down to one common weight (the heaviest lists
// first), and a chat or room that lost items opens with a note saying how many.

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

/** A long text inside an item: the keys that lead to it and its bytes as a JSON string. */
export interface LongText {
  readonly path: readonly (string | number)[];
  readonly bytes: number;
}

interface Walked {
  readonly value: unknown;
  readonly parent: Walked | null;
  readonly key: string | number;
}

function pathOf(node: Walked, last: string | number): (string | number)[] {
  const path = [last];
  for (let n: Walked | null = node; n !== null && n.parent !== null; n = n.parent) path.push(n.key);
  return path.reverse();
}

/**
 * Every string in `item` long enough to be cut, with where it is (walked
 * without recursion: any depth). Measuring them is the one pass over an
 * item's texts; callers keep the answer by the item's identity.
 */
export function longTexts(item: unknown): LongText[] {
  const found: LongText[] = [];
  const open: Walked[] = [{ value: item, parent: null, key: "" }];
  while (open.length > 0) {
    const node = open.pop() as Walked;
    const next = node.value;
    if (next === null || typeof next !== "object") continue;
    const holder = next as Record<string, unknown>;
    for (const key of Array.isArray(next) ? next.keys() : Object.keys(next)) {
      const v = holder[key as string];
      if (typeof v !== "string") {
        if (v !== null && typeof v === "object") open.push({ value: v, parent: node, key });
        continue;
      }
      // A quick upper bound first: most texts are far too short to matter.
      if (v.length * 6 + 2 < MIN_CUT_TEXT_BYTES) continue;
      const bytes = utf8Length(JSON.stringify(v));
      if (bytes >= MIN_CUT_TEXT_BYTES) found.push({ path: pathOf(node, key), bytes });
    }
  }
  return found;
}

/** The most an item of `whole` bytes can be cut to: each of its long texts cut to the shortest. */
export function floorOf(whole: Piece, texts: readonly LongText[]): number {
  let floor = whole.bytes;
  for (const t of texts) floor -= Math.max(0, t.bytes - MIN_CUT_TEXT_BYTES);
  return floor;
}

/**
 * The JSON text of `item` (its text whole is `whole`, its long texts `texts`)
 * within `target` bytes where its texts allow: the longest texts are cut to
 * one common length, the shortest that is still needed, each ending in a
 * note of how many characters it lost. Ids, kinds and short texts stay
 * whole, so an item made only of those stays over `target` (at its floor).
 * The item is not changed: the containers on the way to a cut text are copied.
 */
export function cutItem(item: unknown, whole: Piece, texts: readonly LongText[], target: number): Piece {
  if (whole.bytes <= target || texts.length === 0 || item === null || typeof item !== "object") return whole;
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
  type Holder = Record<string | number, unknown>;
  const copyOf = (v: object): Holder => (Array.isArray(v) ? v.slice() : { ...v }) as Holder;
  const root = copyOf(item);
  const copies = new Map<unknown, Holder>([[item, root]]);
  for (const t of texts) {
    if (t.bytes <= lo) continue;
    let original = item as Holder;
    let copy = root;
    for (let k = 0; k < t.path.length - 1; k++) {
      const child = original[t.path[k]] as object;
      let childCopy = copies.get(child);
      if (childCopy === undefined) {
        childCopy = copyOf(child);
        copies.set(child, childCopy);
      }
      copy[t.path[k]] = childCopy;
      copy = childCopy;
      original = child as Holder;
    }
    const key = t.path[t.path.length - 1];
    copy[key] = cutText(original[key] as string, lo);
  }
  return pieceOf(JSON.stringify(root));
}

/** The id of the note that opens a saved list which lost its earlier items. */
const LEFT_OUT_NOTE_ID = "saves-left-out";

/** The note that opens a saved chat which lost its `count` earlier items; `leftOut` keeps the count for the next save. */
export function chatLeftOutNote(count: number) {
  return { type: "message", id: LEFT_OUT_NOTE_ID, role: "info", text: leftOutText(count), leftOut: count };
}

/** The note that opens a saved room which lost its `count` earlier messages, dated as its first kept one. */
export function roomLeftOutNote(count: number, ts: number) {
  return { id: LEFT_OUT_NOTE_ID, ts, from: "system-room", text: leftOutText(count), leftOut: count };
}

/** What a saved chat holds in the place of an item too large to keep even cut. */
export function itemLeftOutNote(id: unknown) {
  return { type: "message", id, role: "info", text: translate("saves.item_left_out") };
}

function leftOutText(count: number): string {
  return translate("saves.left_out_note", { count: count.toLocaleString(currentLanguage()) });
}

/**
 * How many items a list in memory stood for before its saved window: a list
 * restored from a save that lost items opens with the note of how many, and
 * that note, left out in its turn, still counts them.
 */
export function carriedLeftOut(first: unknown): number {
  if (first === null || typeof first !== "object") return 0;
  const note = first as { id?: unknown; leftOut?: unknown };
  return note.id === LEFT_OUT_NOTE_ID && typeof note.leftOut === "number" && note.leftOut >= 1
    ? Math.floor(note.leftOut) - 1
    : 0;
}

/** The JSON text of a list of `pieces`, brackets included. */
export function listBytes(pieces: readonly Piece[]): number {
  let bytes = 2 + Math.max(0, pieces.length - 1);
  for (const p of pieces) bytes += p.bytes;
  return bytes;
}

/** One saved list as the fitting sees it. */
export interface FitList {
  /** Its items' whole texts, oldest first. */
  readonly pieces: readonly Piece[];
  /** The least bytes item `i` can be cut to. */
  floor(i: number): number;
  /** The bytes of what stands for item `i` when it is left out where it was; null when the list has nothing for that. */
  standIn(i: number): number | null;
  /** The bytes of the note that opens the list when its `dropped` oldest items are left out; null when it has none. */
  note(dropped: number): number | null;
}

/** What each saved item becomes under a cap. */
export type ItemFate = "whole" | "cut" | "left-out";

export function fateOf(list: FitList, i: number, cap: number): ItemFate {
  if (list.pieces[i].bytes <= cap) return "whole";
  if (list.floor(i) <= cap) return "cut";
  return list.standIn(i) === null ? "cut" : "left-out";
}

/** The most item `i` takes under `cap` (a cut item at most the cap, or its floor). */
function weightAt(list: FitList, i: number, cap: number): number {
  switch (fateOf(list, i, cap)) {
    case "whole":
      return list.pieces[i].bytes;
    case "cut":
      return Math.max(cap, list.floor(i));
    default:
      return list.standIn(i) as number;
  }
}

/** What the save keeps. */
export interface Fit {
  /** Items heavier than this are cut to it or left out where they were. */
  cap: number;
  /** For each list, how many of its oldest items are left out. */
  dropped: number[];
}

/**
 * The steps a cap moves by: a few bytes more in one chat must not cut every
 * large item again at the next save (a cut item is kept while its cap stays).
 */
function capStep(bound: number): number {
  return Math.max(MIN_CUT_TEXT_BYTES, Math.floor(bound / 512));
}

/**
 * How the lists fit in `room` bytes. First the largest cap, in whole steps
 * (finer ones when many items are cut), with which every item is kept (the lighter ones whole, the heavier cut or
 * left out where they were). When not even the smallest cap fits, every item
 * stays at that cap and each list keeps its newest items up to one common
 * weight, the largest that fits, opening with its note of how many went.
 * When not even empty lists fit, the lists are emptied and what is over is
 * for the caller to see. Costs the lists' length times the log of the range.
 */
export function fitLists(lists: readonly FitList[], room: number, bound: number): Fit {
  const step = capStep(bound);
  const none = lists.map(() => 0);
  const totalAt = (cap: number) => {
    let sum = 0;
    for (const list of lists) {
      const n = list.pieces.length;
      sum += 2 + Math.max(0, n - 1);
      for (let i = 0; i < n; i++) sum += weightAt(list, i, cap);
    }
    return sum;
  };
  let heaviest = 0;
  for (const list of lists) for (const p of list.pieces) heaviest = Math.max(heaviest, p.bytes);
  let hi = Math.max(1, Math.ceil(heaviest / step));
  if (totalAt(hi * step) <= room) return { cap: hi * step, dropped: none };
  let lo = 1;
  if (totalAt(step) <= room) {
    hi -= 1;
    while (lo < hi) {
      const mid = Math.floor((lo + hi + 1) / 2);
      if (totalAt(mid * step) <= room) lo = mid;
      else hi = mid - 1;
    }
    // With many items cut, each step is lost on each: the step is made finer
    // until what one step of all of them takes is under a 64th of the bound.
    const base = lo * step;
    let over = 0;
    for (const list of lists) for (const p of list.pieces) if (p.bytes > base) over += 1;
    let fine = step;
    while (fine >= 2 * MIN_CUT_TEXT_BYTES && over * fine > bound / 64) fine = Math.floor(fine / 2);
    let j = 0;
    let top = Math.floor((step - 1) / fine);
    while (j < top) {
      const mid = Math.floor((j + top + 1) / 2);
      if (totalAt(base + mid * fine) <= room) j = mid;
      else top = mid - 1;
    }
    return { cap: base + j * fine, dropped: none };
  }

  // Every item at the smallest cap; the lists leave out their oldest.
  const cap = step;
  const weights = lists.map((list) => list.pieces.map((_, i) => weightAt(list, i, cap)));
  const keptAt = (k: number, level: number) => {
    const w = weights[k];
    let bytes = 2;
    let count = 0;
    for (let i = w.length - 1; i >= 0; i--) {
      const add = w[i] + (count > 0 ? 1 : 0);
      if (bytes + add > level) break;
      bytes += add;
      count += 1;
    }
    const note = count < w.length ? lists[k].note(w.length - count) : null;
    if (note !== null) bytes += note + (count > 0 ? 1 : 0);
    return { count, bytes };
  };
  const fitsAt = (level: number) => {
    let sum = 0;
    for (let k = 0; k < lists.length; k++) sum += keptAt(k, level).bytes;
    return sum <= room;
  };
  let low = 0;
  let high = 0;
  for (const w of weights) high = Math.max(high, w.reduce((sum, x) => sum + x + 1, 1));
  while (low < high) {
    const mid = Math.floor((low + high + 1) / 2);
    if (fitsAt(mid)) low = mid;
    else high = mid - 1;
  }
  return { cap, dropped: weights.map((w, k) => w.length - keptAt(k, low).count) };
}

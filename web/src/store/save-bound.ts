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
 * The JSON text of `value` with every character past ASCII escaped. The
 * notes a save puts into a state of code keep it one byte a character in
 * memory: a text joined from pieces that are not all so is widened whole,
 * which would make every save of it slower.
 */
export function asciiJson(value: unknown): string {
  // Built a character at a time: a string made from a wider one (by replace
  // or slice) stays wide even when all it holds is ASCII.
  const json = JSON.stringify(value) ?? "null";
  let out = "";
  for (let i = 0; i < json.length; i++) {
    const c = json.charCodeAt(i);
    out += c < 0x80 ? String.fromCharCode(c) : `\\u${c.toString(16).padStart(4, "0")}`;
  }
  return out;
}

/** `text` as the inside of a JSON string, as `asciiJson` writes it. */
function asciiJsonBody(text: string): string {
  return asciiJson(text).slice(1, -1);
}

/** A point of a long text where a cut may end: its units, and the units and bytes of its JSON up to there. */
interface CutMark {
  readonly units: number;
  readonly json: number;
  readonly bytes: number;
}

/**
 * What the last cut of a long text measured: the start of the text it kept,
 * as JSON (a slice of the text of the item it was cut in), and the points
 * where each slice of it ended. A later cut to another length starts from
 * the last of those that fits, and measures only what lies beyond it.
 */
interface CutMemo {
  readonly body: string;
  readonly marks: readonly CutMark[];
}

/** A long text inside an item: the keys that lead to it, its bytes as a JSON string, whether it holds surrogate pairs. */
export interface LongText {
  readonly path: readonly (string | number)[];
  readonly bytes: number;
  readonly pairs: boolean;
  memo?: CutMemo;
}

/** What a cut text pushed: its bytes (the note's included) and the units of the JSON of the start it kept. */
interface PushedCut {
  readonly bytes: number;
  readonly body: number;
  readonly marks: CutMark[];
}

/**
 * Pushes onto `out` the inside of the JSON string of `long`'s text `s` cut
 * so that, with its quotes, it takes at most `cap` bytes, ending in the note
 * of how many characters were left out. Measured a slice at a time, each
 * slice's JSON kept: only the part kept is gone over, and of that only what
 * the last cut of the text did not measure.
 */
function pushCutJson(out: string[], s: string, long: LongText, cap: number): PushedCut {
  // The note is sized for the longest count it could give.
  const room = cap - 2 - asciiJsonBody(cutNote(s.length)).length;
  let used = 0;
  let end = 0;
  let body = 0;
  let marks: CutMark[] = [];
  const memo = long.memo;
  if (memo !== undefined && memo.marks.length > 0 && memo.marks[0].bytes <= room) {
    let lo = 0;
    let hi = memo.marks.length - 1;
    while (lo < hi) {
      const mid = Math.floor((lo + hi + 1) / 2);
      if (memo.marks[mid].bytes <= room) lo = mid;
      else hi = mid - 1;
    }
    const mark = memo.marks[lo];
    out.push(memo.body.slice(0, mark.json));
    ({ units: end, json: body, bytes: used } = mark);
    marks = memo.marks.slice(0, lo + 1);
  }
  // The longest start that fits is kept, however it is reached. Slices are
  // sized from the bytes a unit of the last one took (a unit takes a byte at
  // least), a little under what would fit, so that nearly all of the text
  // measured is kept; one that does not fit is tried again at the share of
  // it that would, at most half of it, down to one character, and one
  // character that does not fit ends the start.
  let perUnit = 1;
  let size = MEASURE_UNITS;
  while (end < s.length) {
    size = Math.max(1, Math.min(size, Math.floor((room - used) / perUnit)));
    const next = sliceEnd(s, end + size);
    const units = next - end;
    const json = JSON.stringify(s.slice(end, next));
    const bytes = utf8Length(json) - 2;
    if (used + bytes > room) {
      if (size === 1) break;
      size = Math.min(size >> 1, Math.floor(((room - used) * units) / bytes));
      continue;
    }
    out.push(json.slice(1, -1));
    used += bytes;
    body += json.length - 2;
    end = next;
    marks.push({ units: end, json: body, bytes: used });
    perUnit = (bytes / units) * 1.02;
    size = MEASURE_UNITS;
  }
  const note = asciiJsonBody(cutNote(long.pairs ? codePoints(s, end) : s.length - end));
  out.push(note);
  return { bytes: used + note.length, body, marks };
}

const SURROGATE = /[\ud800-\udfff]/;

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

/** Strings this long are surely worth cutting; their weights are found from the item's. */
const BIG_TEXT_UNITS = 1 << 15;

/**
 * Every string in `item` (whose JSON text is `whole`) long enough to be cut,
 * with where it is (walked without recursion: any depth) and its weight. The
 * big ones are weighed together, from the weight of the item without them;
 * each alone only when they differ (all but one). Callers keep the answer
 * by the item's identity.
 */
export function longTexts(item: unknown, whole: Piece): LongText[] {
  const found: LongText[] = [];
  const big: { path: (string | number)[]; text: string }[] = [];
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
      if (v.length >= BIG_TEXT_UNITS) {
        big.push({ path: pathOf(node, key), text: v });
        continue;
      }
      const bytes = utf8Length(JSON.stringify(v));
      if (bytes >= MIN_CUT_TEXT_BYTES) found.push({ path: pathOf(node, key), bytes, pairs: SURROGATE.test(v) });
    }
  }
  if (big.length === 0 || item === null || typeof item !== "object") return found;
  const blank = replacedAt(item, big.map((b) => ({ path: b.path, value: "" })));
  let rest = whole.bytes - utf8Length(JSON.stringify(blank)) + 2 * big.length;
  const alike = big.every((b) => b.text === big[0].text);
  big.forEach((b, i) => {
    let bytes: number;
    if (alike) bytes = rest / big.length;
    else if (i === big.length - 1) bytes = rest;
    else {
      bytes = utf8Length(JSON.stringify(b.text));
      rest -= bytes;
    }
    found.push({ path: b.path, bytes, pairs: SURROGATE.test(b.text) });
  });
  return found;
}

type Holder = Record<string | number, unknown>;

/**
 * A copy of `item` with each value put at its path. Only the containers on
 * the way are copied, by place rather than by what they copy: a container
 * met at two places gets a copy at each.
 */
function replacedAt(item: object, places: readonly { path: readonly (string | number)[]; value: unknown }[]): Holder {
  const copyOf = (v: object): Holder => (Array.isArray(v) ? v.slice() : { ...v }) as Holder;
  const root = copyOf(item);
  const copies = new Set<Holder>([root]);
  for (const { path, value } of places) {
    let original = item as Holder;
    let copy = root;
    for (let k = 0; k < path.length - 1; k++) {
      const child = original[path[k]] as object;
      let childCopy = copy[path[k]] as Holder;
      if (!copies.has(childCopy)) {
        childCopy = copyOf(child);
        copies.add(childCopy);
        copy[path[k]] = childCopy;
      }
      copy = childCopy;
      original = child as Holder;
    }
    copy[path[path.length - 1]] = value;
  }
  return root;
}

/** The most an item of `whole` bytes can be cut to: each of its long texts cut to the shortest. */
export function floorOf(whole: Piece, texts: readonly LongText[]): number {
  let floor = whole.bytes;
  for (const t of texts) floor -= Math.max(0, t.bytes - MIN_CUT_TEXT_BYTES);
  return floor;
}

/**
 * What stands for a cut text while its item is written: no text an agent
 * sends holds it (a NUL and a token of this page's own).
 */
const CUT_MARK = `\u0000cut-${Math.random().toString(36).slice(2)}-`;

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
  // The texts to cut are swapped for marks, the item written (small now),
  // and each mark replaced by its text's cut JSON: the cut texts are gone
  // over once, and the item's weight follows from theirs.
  const cuts: { mark: string; text: string; long: LongText }[] = [];
  const places: { path: readonly (string | number)[]; value: string }[] = [];
  for (const t of texts) {
    if (t.bytes <= lo) continue;
    let text: unknown = item;
    for (const key of t.path) text = (text as Holder)[key];
    const mark = `${CUT_MARK}${cuts.length}`;
    cuts.push({ mark: JSON.stringify(mark), text: text as string, long: t });
    places.push({ path: t.path, value: mark });
  }
  const root = replacedAt(item, places);
  const json = JSON.stringify(root);
  const placed = cuts.map((c) => ({ ...c, at: json.indexOf(c.mark) })).sort((x, y) => x.at - y.at);
  // Only a value written other than as it is held (one with its own toJSON) could hide a mark.
  if (placed.some((c) => c.at < 0)) return whole;
  const out: string[] = [];
  const bodies: { long: LongText; at: number; pushed: PushedCut }[] = [];
  let bytes = whole.bytes;
  let from = 0;
  let units = 0;
  for (const c of placed) {
    out.push(json.slice(from, c.at), '"');
    units += c.at - from + 1;
    const first = out.length;
    const pushed = pushCutJson(out, c.text, c.long, lo);
    bodies.push({ long: c.long, at: units, pushed });
    for (let i = first; i < out.length; i++) units += out[i].length;
    bytes -= c.long.bytes - 2 - pushed.bytes;
    out.push('"');
    units += 1;
    from = c.at + c.mark.length;
  }
  out.push(json.slice(from));
  const text = out.join("");
  for (const { long, at, pushed } of bodies) long.memo = { body: text.slice(at, at + pushed.body), marks: pushed.marks };
  return { text, bytes };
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

// The store's state file: what is saved, how old saves are read and migrated,
// and the coalescing writer behind the persist middleware.

import type { PersistStorage, StorageValue } from "zustand/middleware";
import { errorText } from "../lib/errorText";
import { loadAppState, saveAppState } from "../lib/host/commands";
import type { AgentRecord, AppData, ChatItem, Room } from "./types";
import { newId } from "./ids";
import { pickAgentColor, randomAgentName } from "./names";
import {
  MAX_SAVED_STATE_BYTES,
  asciiJson,
  carriedLeftOut,
  chatLeftOutNote,
  cutItem,
  fateOf,
  fitLists,
  floorOf,
  itemLeftOutNote,
  listBytes,
  longTexts,
  pieceOf,
  roomLeftOutNote,
  utf8Length,
  type FitList,
  type LongText,
  type Piece,
} from "./save-bound";

export { MAX_SAVED_STATE_BYTES } from "./save-bound";

export const PERSIST_NAME = "nalvo-code-storage";
export const PERSIST_VERSION = 7;
export const SAVE_DELAY_MS = 400;
/** Retries of a failed save wait longer each time, up to this. */
export const MAX_RETRY_DELAY_MS = 30_000;
export const SAVED_CHAT_ITEMS = 150;
export const SAVED_BUS_EVENTS = 300;
export const SAVED_ROOM_MESSAGES = 200;

/** An agent as it goes into the file: never running, never connected. */
export function savedAgent(agent: AgentRecord): AgentRecord {
  return { ...agent, acpId: "", ptyId: null, connecting: false, exited: false, status: "done" };
}

function lastItems<T>(list: T[] | undefined, max: number): T[] {
  if (!Array.isArray(list)) return [];
  return list.length > max ? list.slice(-max) : list;
}

/** The saved subset of the store, in file order. */
export function partializeState(s: AppData) {
  const messages: Record<string, ChatItem[]> = {};
  for (const [agentId, items] of Object.entries(s.messages ?? {})) {
    messages[agentId] = lastItems(items, SAVED_CHAT_ITEMS);
  }
  return {
    locale: s.locale,
    userEmail: s.userEmail,
    workspace: s.workspace,
    workspaces: s.workspaces,
    acpCommand: s.acpCommand,
    editorWidth: s.editorWidth,
    editorFontSize: s.editorFontSize,
    agentListCollapsed: s.agentListCollapsed,
    activeAgentId: s.activeAgentId,
    agents: (s.agents ?? []).map(savedAgent),
    messages,
    plans: s.plans,
    planAnchors: s.planAnchors,
    usage: s.usage,
    busEvents: lastItems(s.busEvents, SAVED_BUS_EVENTS),
    rooms: (s.rooms ?? []).map(
      (r: Room): Room => ({ ...r, messages: lastItems(r.messages, SAVED_ROOM_MESSAGES) }),
    ),
    activeRoomId: s.activeRoomId,
    toolTitlesTech: s.toolTitlesTech,
  };
}

export type SavedState = ReturnType<typeof partializeState>;

// A save runs every 400 ms while agents stream, and the chats are most of
// what it writes. Saved items (chat items, bus events, room messages) are
// never changed in place (a change replaces the item and its list), so what
// is known of each item (its text and weight, its long texts, its cut) and
// each list's saved text are kept by identity: a save re-serialises only the
// lists that changed, and in those only the items that changed. Weighing the
// state against its bound adds no pass over the text: the weights are summed
// from the kept pieces, and an item's texts are measured once, the first time
// a cap under its weight is tried; a cut is made again only when the cap moves.
interface KnownItem {
  readonly piece: Piece;
  texts?: readonly LongText[];
  floor?: number;
  cut?: { readonly target: number; readonly piece: Piece };
}
const knownItems = new WeakMap<object, KnownItem>();

/** Which list: chats and rooms open with a note when they lose items; a chat also keeps one where an item went. */
type ListKind = "chat" | "bus" | "room";

interface SavedList {
  readonly kind: ListKind;
  readonly max: number;
  /** The list in memory, whose first item may be the note of an earlier save. */
  readonly memory: readonly unknown[];
  /** Its last `max` items, and what is known of each. */
  readonly items: readonly unknown[];
  readonly known: readonly KnownItem[];
  readonly pieces: readonly Piece[];
  /** The bytes of the whole list as saved when nothing has to give way: its last `max` items. */
  readonly wholeBytes: number;
  /** Its text, joined the first time it is written (a list that gives way is never joined whole). */
  wholeText: string | null;
}
const savedLists = new WeakMap<object, SavedList>();

function knownItem(item: unknown): KnownItem {
  if (item === null || typeof item !== "object") return { piece: pieceOf(JSON.stringify(item) ?? "null") };
  let known = knownItems.get(item);
  if (known === undefined) {
    known = { piece: pieceOf(JSON.stringify(item) ?? "null") };
    knownItems.set(item, known);
  }
  return known;
}

function textsOf(item: unknown, known: KnownItem): readonly LongText[] {
  known.texts ??= longTexts(item, known.piece);
  return known.texts;
}

function floorOfItem(item: unknown, known: KnownItem): number {
  known.floor ??= floorOf(known.piece, textsOf(item, known));
  return known.floor;
}

/** `item` cut to `target` bytes, kept while the target stays. */
function cutOf(item: unknown, known: KnownItem, target: number): Piece {
  if (known.cut?.target !== target) {
    known.cut = { target, piece: cutItem(item, known.piece, textsOf(item, known), target) };
  }
  return known.cut.piece;
}

function listText(pieces: readonly Piece[]): string {
  return `[${pieces.map((p) => p.text).join(",")}]`;
}

const EMPTY_LIST: SavedList = {
  kind: "bus", max: 0, memory: [], items: [], known: [], pieces: [], wholeBytes: 2, wholeText: "[]",
};

function wholeText(list: SavedList): string {
  list.wholeText ??= listText(list.pieces);
  return list.wholeText;
}

function savedList(memory: unknown, max: number, kind: ListKind): SavedList {
  if (!Array.isArray(memory)) return EMPTY_LIST;
  let list = savedLists.get(memory);
  if (list === undefined || list.max !== max || list.kind !== kind) {
    const items = lastItems(memory, max);
    const known = items.map(knownItem);
    const pieces = known.map((k) => k.piece);
    list = { kind, max, memory, items, known, pieces, wholeBytes: listBytes(pieces), wholeText: null };
    savedLists.set(memory, list);
  }
  return list;
}

/**
 * The note that opens `list` in the save when its `dropped` oldest saved
 * items are left out: it counts every earlier item not in the save, those
 * past the list's count included. Null for a list that has none.
 */
function leftOutNote(list: SavedList, dropped: number): unknown {
  const count = list.memory.length - list.items.length + dropped + carriedLeftOut(list.memory[0]);
  if (list.kind === "chat") return chatLeftOutNote(count);
  if (list.kind === "room") {
    const first = list.items[Math.min(dropped, list.items.length - 1)] as { ts?: unknown } | undefined;
    return roomLeftOutNote(count, typeof first?.ts === "number" ? first.ts : 0);
  }
  return null;
}

/** The list as the fitting weighs it. */
function fitList(list: SavedList): FitList {
  return {
    pieces: list.pieces,
    floor: (i) => floorOfItem(list.items[i], list.known[i]),
    // The notes are written in ASCII: their length is their weight.
    standIn: (i) => (list.kind === "chat" ? asciiJson(itemLeftOutNote((list.items[i] as { id?: unknown } | null)?.id)).length : null),
    note: (dropped) => {
      const note = leftOutNote(list, dropped);
      return note === null ? null : asciiJson(note).length;
    },
  };
}

/** The saved text as literal fragments and, between them, the lists (by index). */
interface Layout {
  parts: (string | number)[];
  lists: SavedList[];
}

function layoutOf(state: AppData): Layout {
  const parts: (string | number)[] = [];
  const lists: SavedList[] = [];
  const list = (l: SavedList) => {
    lists.push(l);
    parts.push(lists.length - 1);
  };
  // The lists are left out of the subset and written in their place from the kept pieces.
  const saved = partializeState({ ...state, messages: {}, busEvents: [], rooms: [] });
  const rooms: unknown[] = Array.isArray(state.rooms) ? state.rooms : [];
  parts.push('{"state":{');
  let sep = "";
  for (const [key, value] of Object.entries(saved)) {
    const head = `${sep}${JSON.stringify(key)}:`;
    if (key === "messages") {
      parts.push(`${head}{`);
      let chatSep = "";
      for (const [agentId, items] of Object.entries(state.messages ?? {})) {
        parts.push(`${chatSep}${JSON.stringify(agentId)}:`);
        list(savedList(items, SAVED_CHAT_ITEMS, "chat"));
        chatSep = ",";
      }
      parts.push("}");
    } else if (key === "busEvents") {
      parts.push(head);
      list(savedList(state.busEvents, SAVED_BUS_EVENTS, "bus"));
    } else if (key === "rooms") {
      parts.push(`${head}[`);
      rooms.forEach((r, i) => {
        // As `{ ...room, messages }` would be written.
        const room = (r !== null && typeof r === "object" ? r : {}) as Record<string, unknown>;
        const keys = Object.keys(room);
        if (!keys.includes("messages")) keys.push("messages");
        let fieldSep = "";
        parts.push(i > 0 ? ",{" : "{");
        for (const k of keys) {
          if (k === "messages") {
            parts.push(`${fieldSep}"messages":`);
            list(savedList(room.messages, SAVED_ROOM_MESSAGES, "room"));
          } else {
            const text = JSON.stringify(room[k]);
            if (text === undefined) continue;
            parts.push(`${fieldSep}${JSON.stringify(k)}:${text}`);
          }
          fieldSep = ",";
        }
        parts.push("}");
      });
      parts.push("]");
    } else {
      const text = JSON.stringify(value);
      if (text === undefined) continue;
      parts.push(head + text);
    }
    sep = ",";
  }
  parts.push(`},"version":${PERSIST_VERSION}}`);
  return { parts, lists };
}

/** A save's text, and how many saved items it left out to stay within its bound. */
export interface SaveText {
  readonly text: string;
  readonly leftOut: number;
}

/**
 * The exact text written to the state file: what JSON.stringify gives for
 * the saved subset while that is within `bound` bytes of UTF-8; past it, the
 * heaviest items are cut and, only when that is not enough, the oldest items
 * left out (see `fitLists`), until it is.
 */
export function buildSave(state: AppData, bound = MAX_SAVED_STATE_BYTES): SaveText {
  const { parts, lists } = layoutOf(state);
  let fixed = 0;
  for (const part of parts) if (typeof part === "string") fixed += utf8Length(part);
  let whole = fixed;
  for (const l of lists) whole += l.wholeBytes;
  if (whole <= bound) {
    return { text: parts.map((part) => (typeof part === "string" ? part : wholeText(lists[part]))).join(""), leftOut: 0 };
  }
  const fits = lists.map(fitList);
  const { cap, dropped } = fitLists(fits, bound - fixed, bound);
  let leftOut = 0;
  // One join for the whole text: the kept items go in as they are.
  const out: string[] = [];
  for (const part of parts) {
    if (typeof part === "string") {
      out.push(part);
      continue;
    }
    const l = lists[part];
    const from = dropped[part];
    const fates = l.pieces.map((_, i) => (i < from ? "whole" : fateOf(fits[part], i, cap)));
    if (from === 0 && fates.every((fate) => fate === "whole")) {
      out.push(wholeText(l));
      continue;
    }
    leftOut += from;
    let sep = "";
    out.push("[");
    if (from > 0) {
      const note = leftOutNote(l, from);
      if (note !== null) {
        out.push(asciiJson(note));
        sep = ",";
      }
    }
    for (let i = from; i < l.pieces.length; i++) {
      out.push(sep);
      sep = ",";
      const fate = fates[i];
      if (fate === "whole") {
        out.push(l.pieces[i].text);
      } else if (fate === "cut") {
        out.push(cutOf(l.items[i], l.known[i], cap).text);
      } else {
        leftOut += 1;
        out.push(asciiJson(itemLeftOutNote((l.items[i] as { id?: unknown } | null)?.id)));
      }
    }
    out.push("]");
  }
  return { text: out.join(""), leftOut };
}

export function serializeSave(state: AppData, bound = MAX_SAVED_STATE_BYTES): string {
  return buildSave(state, bound).text;
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function nonEmptyText(v: unknown): v is string {
  return typeof v === "string" && v !== "";
}

/**
 * Bring a state saved by another version into the current shape. Agents
 * that cannot be reconnected (no folder or no session) are dropped.
 */
export function migrateState(persisted: unknown, _version?: number): Record<string, unknown> {
  const s: Record<string, unknown> = isPlainObject(persisted) ? { ...persisted } : {};
  if (Array.isArray(s.agents)) {
    const kept: AgentRecord[] = [];
    for (const entry of s.agents as unknown[]) {
      if (!isPlainObject(entry)) continue;
      if (!nonEmptyText(entry.workspace) || !nonEmptyText(entry.sessionId)) continue;
      const record = {
        agentLabel: "agent",
        modes: null,
        modesNative: false,
        sovereign: false,
        groupColor: null,
        role: null,
        workspaces: [entry.workspace],
        ...entry,
        acpId: "",
        ptyId: null,
        connecting: false,
        exited: false,
        status: "done",
      } as unknown as AgentRecord;
      // Very old saves may lack what every view keys on; give them one.
      if (!nonEmptyText(record.id)) record.id = newId();
      if (!nonEmptyText(record.name)) record.name = randomAgentName();
      if (!nonEmptyText(record.color)) record.color = pickAgentColor(kept.map((a) => a.color));
      kept.push(record);
    }
    s.agents = kept;
  } else {
    s.agents = [];
  }
  if (!Array.isArray(s.workspaces)) {
    s.workspaces = nonEmptyText(s.workspace) ? [s.workspace] : [];
  }
  return s;
}

/**
 * Read a saved text: an object with `state` is a stored value, any other
 * object is a bare state. Anything that is not an object is ignored rather
 * than spread over the store.
 */
export function parseStoredText(text: string): StorageValue<unknown> | null {
  const parsed: unknown = JSON.parse(text);
  if (!isPlainObject(parsed)) return null;
  if ("state" in parsed) {
    return isPlainObject(parsed.state) ? (parsed as unknown as StorageValue<unknown>) : null;
  }
  return { state: parsed } as StorageValue<unknown>;
}

export interface LoadDeps {
  localStorage?: Pick<Storage, "getItem"> | null;
}

/** The state file first, then the old local-storage copy; null when nothing is stored. */
export async function loadStoredValue(deps: LoadDeps): Promise<StorageValue<unknown> | null> {
  try {
    const text = await loadAppState();
    if (text !== "") {
      const value = parseStoredText(text);
      if (value) return value;
    }
  } catch (err) {
    console.warn("[persist] load failed", err);
  }
  try {
    const raw = deps.localStorage?.getItem(PERSIST_NAME);
    if (typeof raw === "string" && raw !== "") return parseStoredText(raw);
  } catch {
    // An unreadable local copy counts as nothing stored.
  }
  return null;
}

export interface SaveSchedulerDeps {
  /** The text to write, built from the store as it is at that moment, and what it left out. */
  snapshot: () => SaveText;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

/** Whether saving works and keeps everything: what the interface watches to tell the user. */
export interface SaveStatus {
  /** The host's error text while writes keep failing; null once one succeeds. */
  readonly failure: string | null;
  /** How many saved items the latest save left out to stay within its bound. */
  readonly leftOut: number;
  /** Calls `watch` when `failure` or `leftOut` changes (not at every retry); answers the way to stop. */
  subscribe(watch: () => void): () => void;
}

/**
 * Coalesces saves: one write per 400 ms at most, always of the latest state.
 * Nothing is written before loading has settled (a save of the defaults
 * would wipe the user's file), and a failed write stays pending and is
 * retried with a growing delay; while writes fail, `failure` says why.
 */
export class SaveScheduler implements SaveStatus {
  private failureText: string | null = null;
  private leftOutCount = 0;
  private readonly watchers = new Set<() => void>();
  private dirty = false;
  private clearRequested = false;
  private settled = false;
  private timer: unknown = null;
  private inFlight: Promise<void> | null = null;
  private failures = 0;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (handle: unknown) => void;

  constructor(private readonly deps: SaveSchedulerDeps) {
    this.setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  /** A change happened; a write of the whole saved subset is due. */
  request(): void {
    this.dirty = true;
    this.arm(SAVE_DELAY_MS);
  }

  /** Ask for the saved state to be emptied. */
  requestClear(): void {
    this.dirty = true;
    this.clearRequested = true;
    this.arm(0);
  }

  /**
   * Loading has finished. After a successful load the changes made while it
   * ran are saved (built from the merged store). After a failed load they
   * are dropped, so that the defaults never replace a file we could not read.
   */
  settle(loaded: boolean): void {
    if (this.settled) return;
    this.settled = true;
    if (!loaded) {
      this.dirty = false;
      this.clearRequested = false;
    }
    if (this.dirty) this.arm(SAVE_DELAY_MS);
  }

  get isSettled(): boolean {
    return this.settled;
  }

  get hasPending(): boolean {
    return this.dirty;
  }

  get failure(): string | null {
    return this.failureText;
  }

  get leftOut(): number {
    return this.leftOutCount;
  }

  subscribe(watch: () => void): () => void {
    this.watchers.add(watch);
    return () => {
      this.watchers.delete(watch);
    };
  }

  private setFailure(text: string | null): void {
    if (text === this.failureText) return;
    this.failureText = text;
    for (const watch of [...this.watchers]) watch();
  }

  private setLeftOut(count: number): void {
    if (count === this.leftOutCount) return;
    this.leftOutCount = count;
    for (const watch of [...this.watchers]) watch();
  }

  /** Write now if anything is pending; resolves when that write has ended. */
  flush(): Promise<void> {
    if (this.timer !== null) {
      this.clearTimer(this.timer);
      this.timer = null;
    }
    if (!this.settled || !this.dirty) return this.inFlight ?? Promise.resolve();
    if (this.inFlight) {
      // One write at a time: the next one starts when this ends, with the
      // state of that moment.
      return this.inFlight.then(() => this.flush());
    }
    this.dirty = false;
    const built = this.clearRequested ? { text: "", leftOut: 0 } : this.deps.snapshot();
    const content = built.text;
    this.clearRequested = false;
    this.setLeftOut(built.leftOut);
    const write = Promise.resolve()
      .then(() => saveAppState(content))
      .then(
        () => {
          this.failures = 0;
          this.inFlight = null;
          this.setFailure(null);
          if (this.dirty) this.arm(SAVE_DELAY_MS);
        },
        (err) => {
          console.warn("[persist] save failed", err);
          this.failures += 1;
          this.inFlight = null;
          this.dirty = true;
          this.setFailure(errorText(err));
          this.arm(this.retryDelay());
        },
      );
    this.inFlight = write;
    return write;
  }

  /** For the window's close: wait for any write under way, then write what is left. */
  async flushAll(): Promise<void> {
    if (this.inFlight) await this.inFlight;
    await this.flush();
  }

  /** The wait before the next attempt after `failures` failed writes in a row. */
  retryDelay(): number {
    const n = Math.max(1, this.failures);
    return Math.min(MAX_RETRY_DELAY_MS, 1000 * 2 ** (n - 1));
  }

  private arm(ms: number): void {
    if (!this.settled || this.timer !== null || this.inFlight) return;
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.flush();
    }, ms);
  }
}

/**
 * The persist middleware's storage: reads go to the state file, writes only
 * mark the save as due. The value the middleware hands over is not kept;
 * the write is rebuilt from the store when it runs, so it is never stale.
 */
export function createStateFileStorage(
  scheduler: SaveScheduler,
  load: () => Promise<StorageValue<unknown> | null>,
): PersistStorage<unknown> {
  return {
    getItem: () => load(),
    setItem: () => scheduler.request(),
    removeItem: () => scheduler.requestClear(),
  };
}

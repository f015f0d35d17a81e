// The store's state file: what is saved, how old saves are read and migrated,
// and the coalescing writer behind the persist middleware.

import type { PersistStorage, StorageValue } from "zustand/middleware";
import { loadAppState, saveAppState } from "../lib/host/commands";
import type { AgentRecord, AppData, ChatItem, Room } from "./types";
import { newId } from "./ids";
import { pickAgentColor, randomAgentName } from "./names";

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
// what it writes. Chat items are never changed in place (a change replaces the
// item and the chat's list), so each item's text and each chat's saved text
// are kept by identity: a save re-serialises only the chats that changed, and
// in those only the items that changed.
const itemTexts = new WeakMap<object, string>();
const chatTexts = new WeakMap<object, string>();

function itemText(item: unknown): string {
  if (item === null || typeof item !== "object") return JSON.stringify(item) ?? "null";
  let text = itemTexts.get(item);
  if (text === undefined) {
    text = JSON.stringify(item) ?? "null";
    itemTexts.set(item, text);
  }
  return text;
}

function savedChatText(items: ChatItem[] | undefined): string {
  if (!Array.isArray(items)) return "[]";
  let text = chatTexts.get(items);
  if (text === undefined) {
    text = `[${lastItems(items, SAVED_CHAT_ITEMS).map(itemText).join(",")}]`;
    chatTexts.set(items, text);
  }
  return text;
}

/** The exact text written to the state file: what JSON.stringify gives for the saved subset. */
export function serializeSave(state: AppData): string {
  // The chats are left out of the subset and written in their place from the kept texts.
  const saved = partializeState({ ...state, messages: {} });
  const fields: string[] = [];
  for (const [key, value] of Object.entries(saved)) {
    if (key === "messages") {
      const chats = Object.entries(state.messages ?? {}).map(
        ([agentId, items]) => `${JSON.stringify(agentId)}:${savedChatText(items)}`,
      );
      fields.push(`"messages":{${chats.join(",")}}`);
      continue;
    }
    const text = JSON.stringify(value);
    if (text !== undefined) fields.push(`${JSON.stringify(key)}:${text}`);
  }
  return `{"state":{${fields.join(",")}},"version":${PERSIST_VERSION}}`;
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
  /** The text to write, built from the store as it is at that moment. */
  snapshot: () => string;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

/**
 * Coalesces saves: one write per 400 ms at most, always of the latest state.
 * Nothing is written before loading has settled (a save of the defaults
 * would wipe the user's file), and a failed write stays pending and is
 * retried with a growing delay.
 */
export class SaveScheduler {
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
    const content = this.clearRequested ? "" : this.deps.snapshot();
    this.clearRequested = false;
    const write = Promise.resolve()
      .then(() => saveAppState(content))
      .then(
        () => {
          this.failures = 0;
          this.inFlight = null;
          if (this.dirty) this.arm(SAVE_DELAY_MS);
        },
        (err) => {
          console.warn("[persist] save failed", err);
          this.failures += 1;
          this.inFlight = null;
          this.dirty = true;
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

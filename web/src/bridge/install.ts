// The page's end of the bridge to the host. The host injects it into the top
// frame at document start (see inject.ts), before any script of the page runs.
// It cannot post to the host itself: it meets the gate, which can (see
// meeting.ts and gate.ts), and once it has, it defines window.__NALVO_IPC__
// (invoke, listen) and hands the host's events, which come through the gate,
// to their listeners.
import type { HostBridge, HostEvent, HostUnlisten, TextPieces } from "@/lib/host/bridge";

import {
  ANSWER,
  asText,
  CALL,
  EVENTS,
  HELLO,
  OFFER,
  PART_UNITS,
  TAKEN,
  type AnswerDetail,
  type MeetingWindow,
} from "./meeting";

// Long texts cross in parts of at most PART_UNITS (see meeting.ts). The host
// joins the parts of one call at a time; each part names its call (a number
// the bridge gives each call it sends in parts), its command and its place.
export { PART_UNITS };

/**
 * The lanes of calls, from the host's command table: command name → [family,
 * the argument the lane is keyed by (null: the family alone), true when several
 * spellings of that argument may name one thing (paths of one file)]. Calls of
 * one lane are answered in the order made, and so must reach the host in that
 * order.
 */
export type LaneTable = Readonly<Record<string, readonly [string, string | null] | readonly [string, string, true]>>;

/** What the bridge needs of the window it is installed in. */
export interface BridgeWindow extends MeetingWindow {
  __NALVO_IPC__?: unknown;
}

/**
 * Arguments whose strings hold more than this many UTF-16 units are not
 * turned into JSON text in one step: their text is made a slice at a time as
 * the parts go, and the page's event loop runs between parts.
 */
const SLICED_UNITS = 4 * PART_UNITS;
/** The slice of a long string escaped in one step. */
const SLICE_UNITS = PART_UNITS / 4;

type Message = Record<string, unknown>;
type Field = "json" | "bytes";
/** A call's text: whole, or made piece by piece (a long one) as it is sent. */
type Text = string | (() => Iterable<string>);

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;

/**
 * The JSON text of the string that `texts` make together, a slice at a time,
 * never cutting a surrogate pair within a text. (A pair cut between two texts
 * is written as two escapes, which a JSON reader joins again.)
 */
function* stringPieces(texts: readonly string[]): Generator<string> {
  yield '"';
  for (const s of texts) {
    for (let start = 0; start < s.length; ) {
      let end = Math.min(start + SLICE_UNITS, s.length);
      if (end < s.length && isHighSurrogate(s.charCodeAt(end - 1))) end -= 1;
      yield JSON.stringify(s.slice(start, end)).slice(1, -1);
      start = end;
    }
  }
  yield '"';
}

// The member of a TextPieces, named here as its type names it (the bridge
// takes only types from the page's side).
const PIECES: keyof TextPieces = "__nalvoTextPieces";

/** The texts of a string given whole or in pieces; null for any other value. */
function textsOf(v: unknown): readonly string[] | null {
  if (typeof v === "string") return [v];
  if (v === null || typeof v !== "object") return null;
  const pieces = (v as Record<string, unknown>)[PIECES];
  return Array.isArray(pieces) && pieces.every((p) => typeof p === "string") ? (pieces as string[]) : null;
}

/**
 * The JSON text of `args`, as JSON.stringify makes it. A plain object whose
 * strings are long gets its text made as it is sent: its short members are
 * turned into JSON now (so that one that has none fails before anything is
 * posted), its long strings a slice at a time later.
 */
function argumentsText(args: unknown): Text {
  const value = args === undefined ? {} : args;
  if (value !== null && typeof value === "object" && !Array.isArray(value)) {
    const proto = Object.getPrototypeOf(value) as unknown;
    const record = value as Record<string, unknown>;
    const plain = (proto === Object.prototype || proto === null) && typeof record.toJSON !== "function";
    const keys = plain ? Object.keys(record) : [];
    let units = 0;
    let inPieces = false;
    for (const k of keys) {
      const texts = textsOf(record[k]);
      if (!texts) continue;
      inPieces ||= typeof record[k] !== "string";
      for (const t of texts) units += t.length;
    }
    // A string given in pieces is never joined, however short.
    if (units > SLICED_UNITS || inPieces) {
      const members: [string, string | { long: readonly string[] }][] = [];
      for (const k of keys) {
        const v = record[k];
        const texts = textsOf(v);
        if (texts && (typeof v !== "string" || v.length > SLICE_UNITS)) {
          members.push([JSON.stringify(k), { long: texts }]);
          continue;
        }
        const text = JSON.stringify(v) as string | undefined;
        if (text !== undefined) members.push([JSON.stringify(k), text]);
      }
      return function* () {
        yield "{";
        for (let i = 0; i < members.length; i++) {
          const [name, member] = members[i];
          const head = `${i > 0 ? "," : ""}${name}:`;
          if (typeof member === "string") {
            yield head + member;
          } else {
            yield head;
            yield* stringPieces(member.long);
          }
        }
        yield "}";
      };
    }
  }
  const text = JSON.stringify(value) as string | undefined;
  return text === undefined ? "{}" : text;
}

/** A byte buffer as the JSON text of its values' list (no command of the page sends one). */
function bytesText(bytes: Uint8Array): string {
  return `[${bytes.join(",")}]`;
}

/** A text's parts: at most PART_UNITS each, never ending inside a surrogate pair; the last may be shorter. */
function* partsOf(pieces: Iterable<string>): Generator<string> {
  let held = "";
  for (const piece of pieces) {
    held += piece;
    while (held.length > PART_UNITS) {
      let end = PART_UNITS;
      if (isHighSurrogate(held.charCodeAt(end - 1))) end -= 1;
      yield held.slice(0, end);
      held = held.slice(end);
    }
  }
  yield held;
}

/** A long answer, kept by the host for the page to take part by part. */
interface AnswerInParts {
  __nalvoParts: number;
  count: number;
}

const isAnswerInParts = (v: unknown): v is AnswerInParts =>
  v !== null && typeof v === "object" && typeof (v as { __nalvoParts?: unknown }).__nalvoParts === "number";

/** The way to the host, through the gate: messages out, batches of events in. */
interface Link {
  post(message: Record<string, unknown>): Promise<unknown>;
  onEvents(deliver: (batch: string) => void): void;
}

/**
 * Meets the gate: takes the first target it offers (see meeting.ts), and
 * only that one, then hands `onLink` the way to the host through it. The gate
 * offers its target at its start and again to a hello, so whichever of the
 * two scripts runs first, they have met before the page's scripts run.
 */
function meetGate(win: MeetingWindow, onLink: (link: Link) => void): void {
  // The window's own constructors, taken before any script of the page runs.
  const EventOf = win.Event;
  const CustomEventOf = win.CustomEvent;
  const MessageEventOf = win.MessageEvent;
  let met = false;
  const onOffer = (event: Event) => {
    if (met || !(event instanceof MessageEventOf) || event.ports.length !== 1) return;
    met = true;
    event.stopImmediatePropagation();
    win.removeEventListener(OFFER, onOffer, true);
    const target = event.ports[0];
    const waiting = new Map<number, readonly [(v: unknown) => void, (e: string) => void]>();
    let nextMessage = 1;
    target.addEventListener(ANSWER, (e) => {
      const detail = (e as CustomEvent).detail as AnswerDetail | null;
      if (detail === null || typeof detail !== "object") return;
      const settle = waiting.get(detail.id);
      if (!settle) return;
      waiting.delete(detail.id);
      if ("error" in detail) settle[1](detail.error);
      else settle[0](detail.value);
    });
    target.dispatchEvent(new EventOf(TAKEN));
    onLink({
      post: (message) =>
        new Promise((resolve, reject) => {
          const id = nextMessage++;
          waiting.set(id, [resolve, reject]);
          target.dispatchEvent(new CustomEventOf(CALL, { detail: { id, message } }));
        }),
      onEvents: (deliver) =>
        target.addEventListener(EVENTS, (e) => {
          const batch = (e as CustomEvent).detail as unknown;
          if (typeof batch === "string") deliver(batch);
        }),
    });
  };
  win.addEventListener(OFFER, onOffer, true);
  win.dispatchEvent(new EventOf(HELLO));
}

/**
 * Installs the bridge into `win`, once it has met the gate: a window that has
 * one, or where no gate is (a page opened elsewhere), is left as it is.
 */
export function installBridge(win: BridgeWindow, lanes: LaneTable): void {
  if (win.__NALVO_IPC__) return;
  meetGate(win, (link) => connect(win, link, lanes));
}

function connect(win: BridgeWindow, link: Link, lanes: LaneTable): void {
  const post = link.post;
  let nextId = 1;

  const ruleOf = (cmd: string) => (Object.hasOwn(lanes, cmd) ? lanes[cmd] : undefined);

  function laneOf(cmd: string, args: unknown): string {
    const rule = ruleOf(cmd);
    if (!rule) return "";
    if (rule[1] === null) return rule[0];
    const value = args !== null && typeof args === "object" ? (args as Record<string, unknown>)[rule[1]] : undefined;
    return typeof value === "string" ? rule[0] + value : "";
  }

  // Where several spellings may name one thing, only the host can tell which
  // do: calls of such a family are kept in order as a whole while one of them
  // is sent in parts.
  const sharedFamilyOf = (cmd: string): string => {
    const rule = ruleOf(cmd);
    return rule && rule[2] === true ? rule[0] : "";
  };

  // Calls waiting to be posted: for each lane, a promise that settles once
  // its last call is posted whole; and the one that settles once the call
  // being sent in parts is. A call waits for the calls of its lane made
  // before it, and one sent in parts for the one in parts before it; every
  // other call goes at once. A call of a family whose spellings may share a
  // lane also waits for a call of that family being sent in parts, whatever
  // its lane: it may be for the same file.
  const waiting = new Map<string, Promise<void>>();
  const familyInParts = new Map<string, Promise<void>>();
  let inPartsNow: Promise<void> | null = null;

  // The number of the next call sent in parts.
  let nextCall = 1;
  // A turn of the page's event loop: a timer, so that input, painting and
  // other timers come in between the parts of a long call. Taken now, before
  // the page's own scripts run. A context without timers (the host's checks
  // of this script run it in a bare one) sends the parts one after another.
  const setTimer = typeof globalThis.setTimeout === "function" ? globalThis.setTimeout.bind(globalThis) : null;
  const nextTurn = () => new Promise<void>((resolve) => (setTimer ? setTimer(resolve, 0) : resolve()));

  // Posts every part of a long call but the last, and gives the message that
  // ends it: its last part, the number of parts before it and its number.
  async function inParts(cmd: string, field: Field, text: Text): Promise<Message> {
    const call = nextCall++;
    const parts = partsOf(typeof text === "string" ? [text] : text());
    let part = parts.next().value as string;
    let seq = 0;
    for (let next = parts.next(); !next.done; next = parts.next()) {
      await post({ part, call, cmd, seq });
      await nextTurn();
      part = next.value;
      seq += 1;
    }
    return { cmd, [field]: part, call, parts: seq };
  }

  function whenPosted(lane: string | null, promise: Promise<void>, map = waiting): void {
    if (lane === null) inPartsNow = promise;
    else map.set(lane, promise);
    void promise.then(() => {
      if (lane === null && inPartsNow === promise) inPartsNow = null;
      if (lane !== null && map.get(lane) === promise) map.delete(lane);
    });
  }

  function send(cmd: string, field: Field, text: Text, lane: string, family: string): Promise<unknown> {
    const long = typeof text !== "string" || text.length > PART_UNITS;
    const before: Promise<void>[] = [];
    const familyBusy = family !== "" && familyInParts.has(family);
    const laneBusy = lane !== "" ? waiting.get(lane) : undefined;
    if (laneBusy) before.push(laneBusy);
    if (familyBusy) before.push(familyInParts.get(family)!);
    if (long && inPartsNow) before.push(inPartsNow);
    if (!long && before.length === 0) return post({ cmd, [field]: text });
    // The answer's promise travels in a list: posted is not answered.
    const posted = Promise.all(before).then(
      async () => [post(long ? await inParts(cmd, field, text) : { cmd, [field]: text })] as const,
    );
    const settled = posted.then(
      () => {},
      () => {},
    );
    if (lane) whenPosted(lane, settled);
    if (long) whenPosted(null, settled);
    // Until that call is posted, the calls of its family follow one another.
    if (family && (long || familyBusy)) whenPosted(family, settled, familyInParts);
    return posted.then(([answer]) => answer);
  }

  async function answerOf(v: unknown): Promise<unknown> {
    if (!isAnswerInParts(v)) return v;
    const parts: unknown[] = [];
    for (let index = 0; index < v.count; index++) parts.push(await post({ take: v.__nalvoParts, index }));
    return parts.join("");
  }

  // Rejections are always one plain string: the host's error text.
  function invoke(cmd: string, args?: unknown): Promise<unknown> {
    try {
      const name = String(cmd);
      let field: Field = "json";
      let text: Text;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view =
          args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        field = "bytes";
        text = bytesText(view);
      } else {
        text = argumentsText(args);
      }
      return send(name, field, text, laneOf(name, args), sharedFamilyOf(name))
        .then(answerOf)
        .then(
          (v) => v,
          (e) => {
            throw asText(e);
          },
        );
    } catch (e) {
      return Promise.reject(asText(e));
    }
  }

  // Listeners by event name, each list replaced (never changed in place) when
  // a listener comes or goes: a pass of deliver() reads the list current at
  // each event, so a listener removed by a handler hears no later event.
  interface Entry {
    readonly id: number;
    readonly handler: (e: HostEvent) => void;
  }
  const listeners = new Map<string, readonly Entry[]>();

  function setListeners(name: string, list: Entry[]): void {
    if (list.length === 0) listeners.delete(name);
    else listeners.set(name, Object.freeze(list));
  }

  async function listen(event: string, handler: (e: HostEvent) => void): Promise<HostUnlisten> {
    if (typeof handler !== "function") throw "listen needs a handler function";
    const name = String(event);
    const id = nextId++;
    const entry: Entry = Object.freeze({ id, handler });
    const drop = () => setListeners(name, (listeners.get(name) ?? []).filter((e) => e !== entry));
    setListeners(name, [...(listeners.get(name) ?? []), entry]);
    try {
      await invoke("plugin:event|listen", { event: name, handler: id });
    } catch (e) {
      drop();
      throw e;
    }
    return async () => {
      drop();
      await invoke("plugin:event|unlisten", { event: name, eventId: id });
    };
  }

  // One batch from the host: the JSON text [[name, payload], …], parsed once
  // and handed out in order.
  function deliver(text: string): void {
    const batch = JSON.parse(text) as [string, unknown][];
    const n = batch.length;
    for (let i = 0; i < n; i++) {
      const item = batch[i];
      const event = item[0];
      const list = listeners.get(event);
      if (list === undefined) continue;
      const payload = item[1];
      for (let j = 0; j < list.length; j++) {
        const entry = list[j];
        try {
          entry.handler({ event, id: entry.id, payload });
        } catch (err) {
          console.error(err);
        }
      }
    }
  }

  link.onEvents(deliver);
  const bridge: HostBridge = Object.freeze({ invoke, listen });
  Object.defineProperty(win, "__NALVO_IPC__", { value: bridge, writable: false, configurable: false, enumerable: false });
  post({ ready: true }).catch(() => {});
}

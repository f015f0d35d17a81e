// The page's end of the bridge to the host. The host injects it into the top
// frame at document start (see inject.ts), before any script of the page runs,
// and it defines window.__NALVO_IPC__ (invoke, listen) and the function the
// host hands each batch of events to. Every message carries this run's key;
// the host refuses any that does not.
import type { HostBridge, HostEvent, HostUnlisten } from "@/lib/host/bridge";

/**
 * The lanes of calls, from the host's command table: command name → [family,
 * the argument the lane is keyed by (null: the family alone), true when several
 * spellings of that argument may name one thing (paths of one file)]. Calls of
 * one lane are answered in the order made, and so must reach the host in that
 * order.
 */
export type LaneTable = Readonly<Record<string, readonly [string, string | null] | readonly [string, string, true]>>;

/** The handler the host registers for the bridge's messages; every post is answered. */
export interface BridgeChannel {
  postMessage(message: unknown): Promise<unknown>;
}

/** What the bridge needs of the window it is installed in. */
export interface BridgeWindow {
  webkit?: { messageHandlers?: { nalvo?: BridgeChannel } };
  __NALVO_IPC__?: unknown;
  __NALVO_DELIVER__?: unknown;
}

/**
 * Long texts cross in parts, one message each, so that neither side handles
 * tens of MiB in one go: at most this many UTF-16 units, never a surrogate
 * pair cut in two. The host joins the parts of one call at a time.
 */
export const PART_UNITS = 1048576;

type Message = Record<string, unknown>;
type Field = "json" | "bytes";

const asText = (e: unknown): string => {
  if (typeof e === "string") return e;
  if (e !== null && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
};

/** A long answer, kept by the host for the page to take part by part. */
interface AnswerInParts {
  __nalvoParts: number;
  count: number;
}

const isAnswerInParts = (v: unknown): v is AnswerInParts =>
  v !== null && typeof v === "object" && typeof (v as { __nalvoParts?: unknown }).__nalvoParts === "number";

/**
 * Installs the bridge into `win`, once: a window that has one, or that has no
 * channel to the host, is left as it is.
 */
export function installBridge(win: BridgeWindow, key: string, lanes: LaneTable): void {
  if (win.__NALVO_IPC__) return;
  const channel = win.webkit?.messageHandlers?.nalvo;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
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

  async function inParts(message: Message, field: Field): Promise<Message> {
    const text = message[field] as string;
    let start = 0;
    let parts = 0;
    while (text.length - start > PART_UNITS) {
      let end = start + PART_UNITS;
      const last = text.charCodeAt(end - 1);
      if (last >= 0xd800 && last <= 0xdbff) end -= 1;
      await post({ key, part: text.slice(start, end) });
      start = end;
      parts += 1;
    }
    return { ...message, [field]: text.slice(start), parts };
  }

  function whenPosted(lane: string | null, promise: Promise<void>, map = waiting): void {
    if (lane === null) inPartsNow = promise;
    else map.set(lane, promise);
    void promise.then(() => {
      if (lane === null && inPartsNow === promise) inPartsNow = null;
      if (lane !== null && map.get(lane) === promise) map.delete(lane);
    });
  }

  function send(message: Message, field: Field, lane: string, family: string): Promise<unknown> {
    const long = (message[field] as string).length > PART_UNITS;
    const before: Promise<void>[] = [];
    const familyBusy = family !== "" && familyInParts.has(family);
    const laneBusy = lane !== "" ? waiting.get(lane) : undefined;
    if (laneBusy) before.push(laneBusy);
    if (familyBusy) before.push(familyInParts.get(family)!);
    if (long && inPartsNow) before.push(inPartsNow);
    if (!long && before.length === 0) return post(message);
    // The answer's promise travels in a list: posted is not answered.
    const posted = Promise.all(before).then(async () => [post(long ? await inParts(message, field) : message)] as const);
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
    for (let index = 0; index < v.count; index++) parts.push(await post({ key, take: v.__nalvoParts, index }));
    return parts.join("");
  }

  // Rejections are always one plain string: the host's error text.
  function invoke(cmd: string, args?: unknown): Promise<unknown> {
    try {
      const name = String(cmd);
      let message: Message;
      let field: Field = "json";
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view =
          args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        field = "bytes";
        message = { key, cmd: name, bytes: JSON.stringify(Array.from(view)) };
      } else {
        const text = JSON.stringify(args === undefined ? {} : args) as string | undefined;
        message = { key, cmd: name, json: text === undefined ? "{}" : text };
      }
      return send(message, field, laneOf(name, args), sharedFamilyOf(name))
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
  // and handed out in order. Answers how many events it held.
  function deliver(text: string): number {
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
    return n;
  }

  const fixed = (name: keyof BridgeWindow, value: unknown) =>
    Object.defineProperty(win, name, { value, writable: false, configurable: false, enumerable: false });
  const bridge: HostBridge = Object.freeze({ invoke, listen });
  fixed("__NALVO_IPC__", bridge);
  fixed("__NALVO_DELIVER__", deliver);
  post({ key, ready: true }).catch(() => {});
}

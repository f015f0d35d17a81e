// Where the page's end of the bridge (install.ts) meets the gate (gate.ts).
//
// The host's message handler exists only in a script world of the host's own,
// where the gate runs; the page's scripts, and every frame's, run in other
// worlds and cannot post to the host at all. Two worlds of one frame share
// the document and its events, but no JavaScript object. So at document
// start, before any script of the page, the gate hands the page's end an
// event target (a message port that is never started: only its events are
// used) in a MessageEvent dispatched on the window, once. From then on a
// message and its answer are events dispatched on that target: synchronous,
// within the web process, their detail copied from one world to the other
// (a string is handed over as it is, a plain object is cloned). Host events
// come the same way: the host hands each batch to the gate, which passes its
// text on to the page's end, so that nothing the page's scripts do can change
// what the host is answered.
//
// The two scripts run at document start in an order WebKit does not promise,
// so each says it is there: the gate offers its target when it starts and
// again when the page's end says hello, until the page's end has taken it.

/** On the window: the page's end is there and has no target yet. */
export const HELLO = "nalvo-bridge-hello";
/** On the window: the gate's target, the one port of a MessageEvent. */
export const OFFER = "nalvo-bridge-offer";
/** On the target: the page's end took it; the gate offers it no more. */
export const TAKEN = "nalvo-bridge-taken";
/** On the target: a message for the host, {id, message}. */
export const CALL = "nalvo-bridge-call";
/** On the target: the host's answer to message `id`, {id, value} or {id, error}. */
export const ANSWER = "nalvo-bridge-answer";
/** On the target: a batch of host events, its JSON text as it came. */
export const EVENTS = "nalvo-bridge-events";

/**
 * Long texts cross in parts, one message each, so that neither side handles
 * tens of MiB in one go: at most this many UTF-16 units in a message's text,
 * never a surrogate pair cut in two.
 */
export const PART_UNITS = 1048576;

export type AnswerDetail = { id: number; value: unknown } | { id: number; error: string };

type Listener = (event: Event) => void;

/**
 * What both ends need of the window they run in: its events, and the
 * constructors of their own world (taken when they start, before any script
 * of the page could replace them).
 */
export interface MeetingWindow {
  addEventListener(type: string, listener: Listener, capture?: boolean): void;
  removeEventListener(type: string, listener: Listener, capture?: boolean): void;
  dispatchEvent(event: Event): boolean;
  Event: typeof Event;
  CustomEvent: typeof CustomEvent;
  MessageEvent: typeof MessageEvent;
  MessageChannel: typeof MessageChannel;
}

/** An error as the one plain string a rejection of the bridge carries. */
export const asText = (e: unknown): string => {
  if (typeof e === "string") return e;
  if (e !== null && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
};

// The bridge's gate: the one script that can post to the host. The host runs
// it in the top frame only, at document start, in the script world where it
// registered its message handler, with this run's key. No script of the page
// and none of a frame runs in that world, so none of them can post to the
// host: a message of theirs, whatever it holds, never leaves their own
// process. The page's end of the bridge reaches the host through here (see
// meeting.ts), and the gate posts to the host only what a message of the
// bridge holds: a command name, texts of at most a part each and counts,
// with the key added. Host events come through here too.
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

/** The handler the host registers for the bridge's messages; every post is answered. */
export interface BridgeChannel {
  postMessage(message: unknown): Promise<unknown>;
}

/** The window of the gate's world: the only one where the host's handler is. */
export interface GateWindow extends MeetingWindow {
  webkit?: { messageHandlers?: { nalvo?: BridgeChannel } };
  /** Where the host hands each batch of events, as its JSON text. */
  __NALVO_DELIVER__?: unknown;
}

/** The longest command name passed on (the host's are a few dozen characters). */
export const COMMAND_UNITS = 256;

// The fields of the bridge's messages that the host reads, by kind.
const TEXTS = ["json", "bytes", "part"] as const;
const COUNTS = ["call", "parts", "seq", "take", "index"] as const;

/**
 * The message the host is given for `message`, the key added: only the fields
 * it reads, each of its kind and within its bound. A text of the refusal when
 * a field is not.
 */
export function forHost(message: unknown, key: string): Record<string, unknown> | string {
  if (message === null || typeof message !== "object" || Array.isArray(message)) {
    return "bridge call refused: a bridge message must be an object";
  }
  const m = message as Record<string, unknown>;
  const out: Record<string, unknown> = { key };
  if (m.ready === true) out.ready = true;
  if (m.cmd !== undefined) {
    if (typeof m.cmd !== "string" || m.cmd.length > COMMAND_UNITS) {
      return `bridge call refused: a command name is a text of at most ${COMMAND_UNITS} characters`;
    }
    out.cmd = m.cmd;
  }
  for (const name of TEXTS) {
    const v = m[name];
    if (v === undefined) continue;
    if (typeof v !== "string") return `bridge call refused: \`${name}\` must be a text`;
    if (v.length > PART_UNITS) {
      return `bridge call refused: \`${name}\` holds ${v.length} UTF-16 units, more than a part's ${PART_UNITS}`;
    }
    out[name] = v;
  }
  for (const name of COUNTS) {
    const v = m[name];
    if (v === undefined) continue;
    if (typeof v !== "number") return `bridge call refused: \`${name}\` must be a number`;
    out[name] = v;
  }
  return out;
}

/**
 * Installs the gate into `win`, once per document: a window without the
 * host's handler (a page opened elsewhere) gets none.
 */
export function installGate(win: GateWindow, key: string): void {
  const handler = win.webkit?.messageHandlers?.nalvo;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const CustomEventOf = win.CustomEvent;
  const MessageEventOf = win.MessageEvent;
  const target = new win.MessageChannel().port1;
  const answer = (detail: AnswerDetail) => target.dispatchEvent(new CustomEventOf(ANSWER, { detail }));

  target.addEventListener(CALL, (event) => {
    const detail = (event as CustomEvent).detail as unknown;
    if (detail === null || typeof detail !== "object") return;
    const { id, message } = detail as { id?: unknown; message?: unknown };
    if (typeof id !== "number") return;
    const checked = forHost(message, key);
    if (typeof checked === "string") {
      answer({ id, error: checked });
      return;
    }
    post(checked).then(
      (value) => answer({ id, value }),
      (e) => answer({ id, error: asText(e) }),
    );
  });

  // A batch of host events goes to the page's end as the text it is (a string
  // crosses to the other world without a copy). The host is answered here,
  // always with nothing: a value the page's scripts made would be rebuilt on
  // the host's main loop.
  const deliver = (batch: unknown): null => {
    target.dispatchEvent(new CustomEventOf(EVENTS, { detail: String(batch) }));
    return null;
  };
  Object.defineProperty(win, "__NALVO_DELIVER__", {
    value: deliver,
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // Offered until taken: the page's end takes it before any script of the
  // page runs, and nothing offers it again.
  let taken = false;
  const offer = () => {
    if (!taken) win.dispatchEvent(new MessageEventOf(OFFER, { ports: [target] }));
  };
  target.addEventListener(TAKEN, () => {
    taken = true;
    win.removeEventListener(HELLO, offer);
  });
  win.addEventListener(HELLO, offer);
  offer();
}

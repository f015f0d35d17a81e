// The bridge between the page and the host, as the page sees it: what the host
// injects as window.__NALVO_IPC__, and the one place a test puts a stand-in for
// it. Only the command functions (./commands) and the event subscription
// (../events) reach the bridge through here.

/** A host event as the bridge delivers it to a listener. */
export interface HostEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/** Ends a subscription. */
export type HostUnlisten = () => Promise<void>;

/**
 * A long string argument given as the pieces it is made of (a dropped file's
 * base64, read a piece at a time). The bridge writes it into the call's JSON
 * text as the one string the pieces make, a slice at a time, so the page never
 * makes that string: a copy as long as all the pieces, made in one step that
 * holds the page for as long as writing that much fresh memory takes. The host
 * receives one string.
 */
export interface TextPieces {
  readonly __nalvoTextPieces: readonly string[];
}

export function textPieces(pieces: readonly string[]): TextPieces {
  return { __nalvoTextPieces: pieces };
}

function isTextPieces(v: unknown): v is TextPieces {
  return v !== null && typeof v === "object" && Array.isArray((v as Partial<TextPieces>).__nalvoTextPieces);
}

/** The arguments as the host receives them: each member given in pieces joined into its string. */
export function withTextPiecesJoined(args: unknown): unknown {
  if (args === null || typeof args !== "object" || Array.isArray(args) || ArrayBuffer.isView(args)) return args;
  const record = args as Record<string, unknown>;
  if (!Object.values(record).some(isTextPieces)) return args;
  return Object.fromEntries(
    Object.entries(record).map(([k, v]) => [k, isTextPieces(v) ? v.__nalvoTextPieces.join("") : v]),
  );
}

/** The bridge the host injects into the page as `window.__NALVO_IPC__`. */
export interface HostBridge {
  /**
   * Calls a host command (or an allowed framework operation); rejects with the
   * host's error. A member of `args` may be a TextPieces.
   */
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  /** Subscribes to a host event; settles once the subscription is in place. */
  listen(event: string, handler: (e: HostEvent) => void): Promise<HostUnlisten>;
}

declare global {
  interface Window {
    __NALVO_IPC__?: HostBridge;
    __NALVO_FLUSH__?: () => Promise<void>;
  }
}

let standIn: Partial<HostBridge> | null = null;

/**
 * Puts a stand-in in front of the injected bridge (tests, tools): its members
 * are used, the ones it lacks still go to the injected bridge. `null` goes back
 * to the injected bridge alone.
 */
export function setHostBridge(bridge: Partial<HostBridge> | null): void {
  standIn = bridge;
}

function injected(): HostBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__NALVO_IPC__;
}

/**
 * The bridge in use, read at call time so a late injection is still seen:
 * also what a kept host answer is tied to, so that a new stand-in is asked
 * again.
 */
export function currentBridge(): Partial<HostBridge> | undefined {
  return standIn ?? injected();
}

/** One member of the bridge in use, or undefined when there is none. */
export function bridgeMember<K extends keyof HostBridge>(name: K): HostBridge[K] | undefined {
  const own = standIn?.[name];
  if (typeof own === "function") {
    // A stand-in is given the arguments as the host would read them.
    if (name === "invoke") {
      const invoke = own as HostBridge["invoke"];
      const bound = standIn;
      return ((cmd: string, args?: unknown) => invoke.call(bound, cmd, withTextPiecesJoined(args))) as HostBridge[K];
    }
    return own.bind(standIn) as HostBridge[K];
  }
  const host = injected();
  const member = host?.[name];
  return typeof member === "function" ? (member.bind(host) as HostBridge[K]) : undefined;
}

export function missingBridgeText(what: string): string {
  return `the Nalvo host is not available (${what} needs the desktop app; this page runs without it)`;
}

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

/** The bridge the host injects into the page as `window.__NALVO_IPC__`. */
export interface HostBridge {
  /** Calls a host command (or an allowed framework operation); rejects with the host's error. */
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
  if (typeof own === "function") return own.bind(standIn) as HostBridge[K];
  const host = injected();
  const member = host?.[name];
  return typeof member === "function" ? (member.bind(host) as HostBridge[K]) : undefined;
}

export function missingBridgeText(what: string): string {
  return `the Nalvo host is not available (${what} needs the desktop app; this page runs without it)`;
}

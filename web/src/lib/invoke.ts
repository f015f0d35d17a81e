import { errorText } from "./errorText";

/** A host event as the bridge delivers it to a listener. */
export interface HostEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type HostUnlisten = () => Promise<void>;

/** The bridge the host injects into the page as `window.__NALVO_IPC__`. */
export interface HostBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: HostEvent) => void): Promise<HostUnlisten>;
}

declare global {
  interface Window {
    __NALVO_IPC__?: HostBridge;
    __NALVO_FLUSH__?: () => Promise<void>;
  }
}

/**
 * Extra settings of a call. The host's bridge carries only the command name and
 * its arguments, so nothing here reaches the host yet; the parameter keeps call
 * sites stable.
 */
export interface InvokeOptions {
  headers?: Record<string, string>;
}

let bridgeOverride: HostBridge | null = null;

/**
 * Replaces the bridge the page talks to (tests, tools). `null` goes back to the
 * one the host injected.
 */
export function setBridge(bridge: HostBridge | null): void {
  bridgeOverride = bridge;
}

/** The bridge in use, read at call time so a late injection is still seen. */
export function getBridge(): HostBridge | undefined {
  if (bridgeOverride) return bridgeOverride;
  if (typeof window === "undefined") return undefined;
  return window.__NALVO_IPC__;
}

export function missingBridgeText(what: string): string {
  return `the Nalvo host is not available (${what} needs the desktop app; this page runs without it)`;
}

/**
 * Calls a host command (or an allowed framework operation such as
 * "plugin:dialog|open") and settles with its JSON answer; rejects with the
 * host's error string.
 */
export async function invokeCommand<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  _options?: InvokeOptions,
): Promise<T> {
  if (typeof name !== "string" || name.trim() === "") {
    throw "invalid command name: it must be a non-empty text";
  }
  const bridge = getBridge();
  if (!bridge || typeof bridge.invoke !== "function") {
    throw missingBridgeText(`command "${name}"`);
  }
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

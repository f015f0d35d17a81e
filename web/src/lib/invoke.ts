import { errorText } from "./errorText";
import { bridgeMember, currentBridge, missingBridgeText, setHostBridge, type HostBridge } from "./host/bridge";

export type { HostBridge, HostEvent, HostUnlisten } from "./host/bridge";
export { missingBridgeText };

/**
 * Extra settings of a call. The host's bridge carries only the command name and
 * its arguments, so nothing here reaches the host yet; the parameter keeps call
 * sites stable.
 */
export interface InvokeOptions {
  headers?: Record<string, string>;
}

/**
 * Replaces the bridge the page talks to (tests, tools). `null` goes back to the
 * one the host injected.
 */
export function setBridge(bridge: HostBridge | null): void {
  setHostBridge(bridge);
}

/** The bridge in use, read at call time so a late injection is still seen. */
export function getBridge(): Partial<HostBridge> | undefined {
  return currentBridge();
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
  const invoke = bridgeMember("invoke");
  if (!invoke) {
    throw missingBridgeText(`command "${name}"`);
  }
  try {
    return (await invoke(name, args)) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

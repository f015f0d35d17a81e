// The few page facilities the ACP client needs, gathered behind one seam so
// that the client can run against a fake host and a test socket.

import { invokeCommand } from "../lib/invoke";
import { listen } from "../lib/events";
import { getHomeDir } from "../lib/home";

export interface HostEvent<T> {
  payload: T;
}

export interface HostBridge {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<any>;
  /** Subscribes to a host event; settles once the subscription is in place. */
  listen: <T>(event: string, handler: (event: HostEvent<T>) => void) => Promise<unknown>;
  homeDir: () => Promise<string>;
  /** The WebSocket constructor used for remote agents. */
  WebSocket: () => typeof WebSocket | undefined;
}

const pageBridge: HostBridge = {
  invoke: (name, args) => invokeCommand(name, args ?? {}),
  listen: (event, handler) => listen(event, (e) => handler(e as unknown as HostEvent<never>)),
  homeDir: () => getHomeDir(),
  WebSocket: () => (globalThis as { WebSocket?: typeof WebSocket }).WebSocket,
};

let current: HostBridge = pageBridge;

export function host(): HostBridge {
  return current;
}

/** Replaces parts of the bridge (tests); `null` restores the page's own. */
export function setHostBridge(bridge: Partial<HostBridge> | null): void {
  current = bridge ? { ...pageBridge, ...bridge } : pageBridge;
}

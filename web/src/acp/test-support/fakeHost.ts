// A stand-in for the host bridge: records command calls, lets a test answer
// them, and delivers host events to whatever the client subscribed.

import { setHostBridge, type HostBridge, type HostEvent } from "../../lib/host/bridge";

export interface Call {
  name: string;
  args: Record<string, any>;
}

type Responder = (args: Record<string, any>) => unknown;

export interface FakeHost {
  calls: Call[];
  subscribed: string[];
  respond(name: string, responder: Responder): void;
  emit(event: string, payload: unknown): void;
  callsOf(name: string): Record<string, any>[];
  /** Messages the page wrote to an agent with acp_send, parsed. */
  sent(acpId?: string): any[];
}

/** Commands without a responder answer null. The home folder is answered apart and not recorded. */
export function installFakeHost(
  options: { home?: string | Error; bridge?: Partial<HostBridge> } = {},
): FakeHost {
  const calls: Call[] = [];
  const subscribed: string[] = [];
  const listeners = new Map<string, Array<(e: HostEvent) => void>>();
  const responders = new Map<string, Responder>();
  let nextId = 1;
  setHostBridge({
    invoke: async (name, args = {}) => {
      if (name === "plugin:path|resolve_directory") {
        const home = options.home ?? "/home/ana";
        if (home instanceof Error) throw home;
        return home;
      }
      const call = { name, args: args as Record<string, any> };
      calls.push(call);
      const responder = responders.get(name);
      return responder ? responder(call.args) : null;
    },
    listen: async (event, handler) => {
      subscribed.push(event);
      const list = listeners.get(event) ?? [];
      list.push(handler);
      listeners.set(event, list);
      return async () => {};
    },
    ...options.bridge,
  });
  return {
    calls,
    subscribed,
    respond: (name, responder) => responders.set(name, responder),
    emit: (event, payload) => {
      for (const handler of listeners.get(event) ?? []) handler({ event, id: nextId++, payload });
    },
    callsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
    sent: (acpId) =>
      calls
        .filter((c) => c.name === "acp_send" && (acpId === undefined || c.args.id === acpId))
        .map((c) => JSON.parse(c.args.payload)),
  };
}

export { flush } from "./flush";

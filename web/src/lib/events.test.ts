import { afterEach, describe, expect, it, vi } from "vitest";
import { listen } from "./events";
import { setHostBridge, type HostBridge, type HostEvent } from "./host/bridge";

/** A host that keeps its listeners so a test can emit to them. */
function fakeHost() {
  const handlers = new Map<string, Set<(e: HostEvent) => void>>();
  const unlistenCalls: string[] = [];
  let nextId = 1;
  const bridge: HostBridge = {
    invoke: vi.fn(),
    listen: vi.fn(async (event: string, handler: (e: HostEvent) => void) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return async () => {
        unlistenCalls.push(event);
        handlers.get(event)?.delete(handler);
      };
    }),
  };
  const emit = (event: string, payload: unknown) => {
    for (const h of handlers.get(event) ?? []) h({ event, id: nextId++, payload });
  };
  return { bridge, emit, unlistenCalls };
}

afterEach(() => setHostBridge(null));

describe("listen", () => {
  it("delivers only the named event until unlistened, and releases the host listener once", async () => {
    const host = fakeHost();
    setHostBridge(host.bridge);
    const seen: HostEvent<{ id: string; payload: string }>[] = [];

    const unlisten = await listen<{ id: string; payload: string }>("acp:message", (e) => seen.push(e));
    host.emit("acp:message", { id: "a", payload: "{}" });
    host.emit("acp:stderr", { id: "a", payload: "noise" });
    host.emit("acp:message", { id: "b", payload: "[]" });

    expect(seen.map((e) => e.payload.id)).toEqual(["a", "b"]);
    expect(seen[0]).toMatchObject({ event: "acp:message", id: 1 });

    await Promise.all([unlisten(), unlisten()]);
    await unlisten();
    host.emit("acp:message", { id: "c", payload: "{}" });

    expect(seen).toHaveLength(2);
    expect(host.unlistenCalls).toEqual(["acp:message"]);
  });

  it.each<[string, HostBridge | null, RegExp]>([
    ["no host bridge", null, /not available.*"auth:login-url"/],
    [
      "a host that refuses the subscription",
      { invoke: vi.fn(), listen: () => Promise.reject(new Error("event name not allowed")) },
      /^event name not allowed$/,
    ],
  ])("rejects with a string when there is %s", async (_case, bridge, pattern) => {
    setHostBridge(bridge);
    const reason = await listen("auth:login-url", () => undefined).catch((r: unknown) => r);
    expect(typeof reason).toBe("string");
    expect(reason).toMatch(pattern);
  });
});

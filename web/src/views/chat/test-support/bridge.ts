// A stand-in host bridge for chat view tests. Imported before the store so
// that the store's start-up load and its saves reach this bridge.
import { vi } from "vitest";
import { setHostBridge } from "@/lib/host/bridge";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export const commandHandlers = new Map<string, CommandHandler>();

export const hostInvoke = vi.fn(async (cmd: string, args: unknown = {}) => {
  const handler = commandHandlers.get(cmd);
  if (handler) return handler(args as Record<string, unknown>);
  if (cmd === "load_app_state") return "";
  if (cmd === "save_app_state") return null;
  throw `no stand-in for ${cmd}`;
});

setHostBridge({ invoke: hostInvoke, listen: async () => async () => undefined });

// Radix menus measure their content; jsdom has no layout to measure.
class NoResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
const g = globalThis as unknown as Record<string, unknown>;
if (!g.ResizeObserver) g.ResizeObserver = NoResizeObserver;
const proto = Element.prototype as unknown as Record<string, unknown>;
for (const name of ["hasPointerCapture", "setPointerCapture", "releasePointerCapture", "scrollIntoView"]) {
  if (!proto[name]) proto[name] = function () {};
}

// The loop guard between two agents: how many messages one pair may pass in a
// sliding window. The bus and rooms count their pairs here under different keys.

import { getState } from "./access";
import { busPairLimit } from "./roles";

export const BUS_PAIR_WINDOW_MS = 300_000;

/** Recent send times per pair key; bus pairs and room pairs share it under different keys. */
export const busPairLog = new Map<string, number[]>();

export function pairKey(a: string, b: string): string {
  return [a, b].sort().join(":");
}

/**
 * Count one message for the pair unless it already sent as many as the limit
 * within the window; answers whether the message may pass.
 */
export function passPairGuard(key: string, now = Date.now()): boolean {
  const limit = busPairLimit(getState().orgPolicy);
  const recent = (busPairLog.get(key) ?? []).filter((t) => now - t < BUS_PAIR_WINDOW_MS);
  if (recent.length >= limit) {
    busPairLog.set(key, recent);
    return false;
  }
  recent.push(now);
  busPairLog.set(key, recent);
  return true;
}

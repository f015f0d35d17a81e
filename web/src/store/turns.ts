// Turns: prompts sent to an agent, its queue, cancelling, and the guards that
// watch a turn. The page-lifetime trackers live here so that closing an
// agent can drop them.

import type { PromptMeta } from "./types";

export const NOT_IMPLEMENTED = "not implemented yet";

/** Tool calls counted in the agent's current turn. */
export const turnToolCalls = new Map<string, number>();
/** Index in the agent's chat where its current turn began. */
export const turnStartIndex = new Map<string, number>();
/** Agents already warned, and already stopped, by the cost guard. */
export const costWarned = new Set<string>();
export const costStopped = new Set<string>();

export function dropTurnTrackers(agentId: string): void {
  turnToolCalls.delete(agentId);
  turnStartIndex.delete(agentId);
  costWarned.delete(agentId);
  costStopped.delete(agentId);
}

export async function sendPrompt(_agentId: string, _text: string, _meta?: PromptMeta): Promise<void> {
  throw new Error(NOT_IMPLEMENTED);
}

export function queuePrompt(_agentId: string, _text: string, _meta?: PromptMeta): void {
  throw new Error(NOT_IMPLEMENTED);
}

export function removeQueued(_agentId: string, _queuedId: string): void {
  throw new Error(NOT_IMPLEMENTED);
}

export function cancelTurn(_agentId: string): void {
  throw new Error(NOT_IMPLEMENTED);
}

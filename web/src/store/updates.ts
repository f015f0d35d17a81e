// Session updates streamed by an agent (messages, thoughts, tool calls, plans,
// usage, mode changes). The page-lifetime trackers live here so that closing
// an agent can drop them.

import { NOT_IMPLEMENTED } from "./turns";

/** Chat item id of the message each agent is streaming, by agent and kind. */
export const streamingItems = new Map<string, Map<string, string>>();
/** Tool calls folded away or grouped in the chat, by agent. */
export const hiddenToolCalls = new Map<string, Set<string>>();
export const groupedToolCalls = new Map<string, Map<string, string>>();

export function dropUpdateTrackers(agentId: string): void {
  streamingItems.delete(agentId);
  hiddenToolCalls.delete(agentId);
  groupedToolCalls.delete(agentId);
}

export function onSessionUpdate(_acpId: string, _params: unknown): void {
  throw new Error(NOT_IMPLEMENTED);
}

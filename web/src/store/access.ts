// The one store, reachable from the modules that work on it. The store binds
// itself here when it is created; callbacks and helpers read and change it
// through these functions so that every change schedules the save.

import type { StoreApi } from "zustand";
import { getConnection } from "../acp";
import type { AgentRecord, AppState, BusEvent, ChatItem, MessageItem, MessageRole } from "./types";
import { newId } from "./ids";
import type { FrameNotifier } from "./frame-notify";

let bound: StoreApi<AppState> | null = null;
let frames: FrameNotifier<AppState> | null = null;

export function bindStore(api: StoreApi<AppState>, notifier: FrameNotifier<AppState>): void {
  bound = api;
  frames = notifier;
}

function api(): StoreApi<AppState> {
  if (!bound) throw new Error("the application store is not created yet");
  return bound;
}

export function getState(): AppState {
  return api().getState();
}

export function setState(
  partial: Partial<AppState> | ((s: AppState) => Partial<AppState>),
): void {
  api().setState(partial);
}

/**
 * A change made now whose subscribers hear of it at the next frame: for the
 * streams of small changes that would otherwise render once each.
 */
export function setStateInFrame(
  partial: Partial<AppState> | ((s: AppState) => Partial<AppState>),
): void {
  if (!frames) throw new Error("the application store is not created yet");
  frames.setInFrame(partial);
}

/** What the store asks of an agent's connection. */
export interface AgentConnection {
  request: (method: string, params?: unknown) => Promise<unknown>;
  notify: (method: string, params?: unknown) => void;
  abortPending?: (method: string, message: string) => number;
  isClosed?: boolean;
}

/** The agent's connection while it is open; none for an empty id or a closed one. */
export function liveConnection(acpId: string): AgentConnection | undefined {
  if (!acpId) return undefined;
  const c = getConnection(acpId) as AgentConnection | undefined;
  if (!c || c.isClosed) return undefined;
  return c;
}

export function findAgent(agentId: string): AgentRecord | undefined {
  return getState().agents.find((a) => a.id === agentId);
}

// Every streamed chunk finds its agent by connection id; the lookup table is
// built once for each list of agents rather than walking the list per chunk.
const byAcpId = new WeakMap<AgentRecord[], Map<string, AgentRecord>>();

/** The agent that holds a live connection id (the first, if several do); an empty id matches nobody. */
export function findAgentByAcpId(acpId: string): AgentRecord | undefined {
  if (!acpId) return undefined;
  const agents = getState().agents;
  let table = byAcpId.get(agents);
  if (!table) {
    table = new Map();
    for (const a of agents) if (a.acpId && !table.has(a.acpId)) table.set(a.acpId, a);
    byAcpId.set(agents, table);
  }
  return table.get(acpId);
}

export function updateAgent(
  agentId: string,
  patch: Partial<AgentRecord> | ((a: AgentRecord) => Partial<AgentRecord>),
): void {
  setState((s) => {
    const i = s.agents.findIndex((a) => a.id === agentId);
    if (i < 0) return {};
    const current = s.agents[i];
    const change = typeof patch === "function" ? patch(current) : patch;
    const agents = s.agents.slice();
    agents[i] = { ...current, ...change };
    return { agents };
  });
}

export function appendChatItem(agentId: string, item: ChatItem): void {
  setState((s) => ({
    messages: { ...s.messages, [agentId]: [...(s.messages[agentId] ?? []), item] },
  }));
}

/** A notice in the agent's chat, whose id is returned; its text is fixed in the language of this moment. */
export function addNotice(agentId: string, text: string, role: MessageRole = "system"): string {
  const item: MessageItem = { type: "message", id: newId(), role, text };
  appendChatItem(agentId, item);
  return item.id;
}

/** Change one bus event in place of the list (a new list and a new record). */
export function markBusEvent(busId: string, patch: Partial<Pick<BusEvent, "status" | "delivery">>): void {
  setState((s) => {
    const i = s.busEvents.findIndex((e) => e.id === busId);
    if (i < 0) return {};
    const busEvents = s.busEvents.slice();
    busEvents[i] = { ...busEvents[i], ...patch };
    return { busEvents };
  });
}

/** The agent's own folders: its list, or its primary folder when the list is missing or empty. */
export function agentFolders(agent: Pick<AgentRecord, "workspace" | "workspaces">): string[] {
  return Array.isArray(agent.workspaces) && agent.workspaces.length > 0
    ? agent.workspaces.slice()
    : [agent.workspace];
}

// Scripted agents for turn tests: a real JSON-RPC connection whose outgoing
// messages are recorded and whose answers the test writes as agent lines, and
// a store booted with such agents already connected.

import { AcpConnection } from "../../acp/connection";
import { savedAgent } from "./harness";
import type { AgentRecord, AppState } from "../types";
import type { StoreApi } from "zustand";

export interface ScriptedAgent {
  acpId: string;
  conn: AcpConnection;
  sent: Record<string, any>[];
  /** The `session/prompt` requests sent so far. */
  prompts(): Record<string, any>[];
  /** Notifications of a method sent so far. */
  notes(method: string): Record<string, any>[];
  /** Answer the oldest unanswered prompt (or the given one). */
  answer(result?: Record<string, unknown>, promptIndex?: number): void;
  /** Fail the oldest unanswered prompt with an error answer, with `data` when given. */
  fail(message: string, data?: unknown): void;
}

export function scriptedAgent(acpId: string): ScriptedAgent {
  const sent: Record<string, any>[] = [];
  const conn = new AcpConnection((msg) => {
    sent.push(msg);
  });
  const answered = new Set<number>();
  const prompts = () => sent.filter((m) => m.method === "session/prompt");
  const oldestOpen = (index?: number) => {
    const list = prompts();
    const p = index === undefined ? list.find((m) => !answered.has(m.id)) : list[index];
    if (!p) throw new Error("no open prompt to answer");
    answered.add(p.id);
    return p.id as number;
  };
  return {
    acpId,
    conn,
    sent,
    prompts,
    notes: (method) => sent.filter((m) => m.method === method && m.id === undefined),
    answer: (result = { stopReason: "end_turn" }, index) =>
      conn.handleLine(JSON.stringify({ jsonrpc: "2.0", id: oldestOpen(index), result })),
    fail: (message, data) =>
      conn.handleLine(
        JSON.stringify({ jsonrpc: "2.0", id: oldestOpen(), error: { code: -32603, message, data } }),
      ),
  };
}

/** Agent records that are connected and idle, each with an `acp-<name>` connection id. */
export function liveAgents(...over: Record<string, unknown>[]): AgentRecord[] {
  return over.map((o, i) => {
    const name = String(o.name ?? `Agent ${i + 1}`);
    const id = String(o.id ?? `agent-${name.toLowerCase().replace(/\s+/g, "-")}`);
    return savedAgent({
      id,
      acpId: `acp-${id}`,
      sessionId: `sess-${id}`,
      name,
      ...o,
    }) as unknown as AgentRecord;
  });
}

export function chatTexts(store: StoreApi<AppState>, agentId: string): string[] {
  return (store.getState().messages[agentId] ?? []).map((m) =>
    m.type === "message" ? `${m.role}: ${m.text}` : `tool ${String(m.toolCallId)} ${String(m.status)}`,
  );
}

/** Let promise callbacks run (works with fake timers too). */
export async function flush(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

/**
 * A fresh store (fresh modules, so page-lifetime trackers start empty) with
 * the given agents connected through scripted connections.
 */
export async function bootWithAgents(
  getConnection: { mockImplementation: (fn: (id: string) => unknown) => unknown },
  records: AgentRecord[],
  extra: Partial<AppState> = {},
) {
  const { fakeHost, installHost, settle } = await import("./harness");
  const app = await import("../app");
  const { i18n } = await import("../../i18n/setup");
  await i18n.changeLanguage("en");
  const host = fakeHost();
  await installHost(host);
  const { useAppStore } = app.createAppStore({ localStorage: null });
  await settle(false);
  const agents = new Map<string, ScriptedAgent>();
  for (const r of records) if (r.acpId) agents.set(r.id, scriptedAgent(r.acpId));
  const byAcp = new Map([...agents.values()].map((a) => [a.acpId, a.conn]));
  getConnection.mockImplementation((id: string) => byAcp.get(id));
  useAppStore.setState({ agents: records, activeAgentId: records[0]?.id ?? null, ...extra });
  return { store: useAppStore, app, host, agents, agent: (id: string) => agents.get(id)! };
}

// Agent records for tests, in the record's own field order: the fields a test
// names, and the rest as an agent at rest has them (no terminal, not grouped,
// done, connected, default modes, no role).

import type { AgentRecord } from "../types";

export type AgentBasics = Pick<AgentRecord, "id" | "acpId" | "sessionId" | "name" | "agentLabel" | "color" | "workspace">;

export function restingAgent(b: AgentBasics): AgentRecord {
  return {
    id: b.id,
    acpId: b.acpId,
    sessionId: b.sessionId,
    ptyId: null,
    name: b.name,
    agentLabel: b.agentLabel,
    color: b.color,
    groupColor: null,
    workspace: b.workspace,
    workspaces: [b.workspace],
    status: "done",
    exited: false,
    connecting: false,
    modes: null,
    modesNative: false,
    sovereign: false,
    role: null,
    created_at: "2026-01-01T00:00:00.000Z",
  };
}

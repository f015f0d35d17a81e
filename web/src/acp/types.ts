// The store's side of an agent: every callback gets the agent's acpId first
// (the transport key, not the store's own agent id). What the agent sent has
// passed its guard (./schema) before a callback sees it.

import type { AgentMessage, PermissionRequest, SessionNotification } from "./schema";

export type FsOperation = "read" | "write";

export type PermissionOutcome =
  | { outcome: { outcome: "selected"; optionId: string } }
  | { outcome: { outcome: "cancelled" } };

export interface ListedAgent {
  id: string;
  name: string;
  workspace: string;
  status: "done" | "thinking" | "running" | "error";
}

export interface AgentCallbacks {
  /** Every `session/update` except while a resumed session is loading. */
  onSessionUpdate: (acpId: string, params: SessionNotification) => void;
  /** Answer to `session/request_permission`; may stay open while the user decides. */
  onRequestPermission: (acpId: string, params: PermissionRequest) => Promise<PermissionOutcome | unknown>;
  /** The agent's output ended or its socket closed; `detail` is its last error lines or the remote notice. */
  onExit: (acpId: string, detail: string) => void;
  onListAgents: (acpId: string) => { agents: ListedAgent[] } | Promise<{ agents: ListedAgent[] }> | unknown;
  onAgentMessage: (acpId: string, params: AgentMessage) => void;
  /** The page refused a file access. */
  onFsDenied?: (acpId: string, path: string, operation: FsOperation) => void;
}

export interface SessionMode {
  id: string;
  name: string;
  description?: string | null;
}

export interface SessionModes {
  currentModeId: string;
  availableModes: SessionMode[];
}

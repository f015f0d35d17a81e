// The store's side of an agent: every callback gets the agent's acpId first
// (the transport key, not the store's own agent id). What the agent sent has
// passed its guard (./schema) before a callback sees it; what a callback
// answers is what the agent is sent.

import type { DroppedMessage } from "./connection";
import type { AgentMessage, PermissionRequest, SessionNotification } from "./schema";

export type { SessionMode, SessionModes } from "./schema";

export type FsOperation = "read" | "write";

/** The answer to `session/request_permission`: the option the user (or a rule) chose, or none. */
export interface PermissionOutcome {
  outcome: { outcome: "selected"; optionId: string } | { outcome: "cancelled" };
}

export interface ListedAgent {
  id: string;
  name: string;
  workspace: string;
  status: "done" | "thinking" | "running" | "error";
}

/** The answer to `_nalvocode/list_agents`: the other agents of the workspace. */
export interface AgentList {
  agents: ListedAgent[];
}

/** The answer to `fs/read_text_file`. */
export interface ReadFileAnswer {
  content: string;
}

/** The answer to `fs/write_text_file`: success says nothing more. */
export type WriteFileAnswer = Record<string, never>;

/**
 * How an agent's process ended: its exit code, or the signal that ended it
 * (the number as the host's system numbers it, and its name when the host
 * knows one, such as "SIGKILL").
 */
export type ProcessEnd = { code: number } | { signal: number; name?: string };

export interface AgentCallbacks {
  /** Every `session/update` except while a resumed session is loading. */
  onSessionUpdate: (acpId: string, params: SessionNotification) => void;
  /** Answer to `session/request_permission`; may stay open while the user decides. */
  onRequestPermission: (acpId: string, params: PermissionRequest) => Promise<PermissionOutcome>;
  /**
   * The agent's output ended or its socket closed; `detail` is its last error
   * lines or the remote notice, `end` how a local agent's process ended when
   * the host could tell (never for a remote agent).
   */
  onExit: (acpId: string, detail: string, end?: ProcessEnd) => void;
  onListAgents: (acpId: string) => AgentList | Promise<AgentList>;
  onAgentMessage: (acpId: string, params: AgentMessage) => void;
  /** The page refused a file access. */
  onFsDenied?: (acpId: string, path: string, operation: FsOperation) => void;
  /** A message of the agent was too long to reach the page (answered with an error when it was a request). */
  onMessageDropped?: (acpId: string, dropped: DroppedMessage) => void;
}

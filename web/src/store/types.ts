// Records held by the application store. Field order matters for the saved
// state file (records are written in declaration order).

import type { AttachedFile, PermissionOption, PermissionRequest } from "../acp";

export type AgentStatus = "done" | "thinking" | "running" | "error";

/** Whether an agent of this status is in a turn: from its prompt's sending until the turn ends. */
export function isTurnRunning(status: string | undefined): boolean {
  return status === "thinking" || status === "running";
}

export interface ModeInfo {
  id: string;
  name: string;
  description?: string | null;
}

export interface ModeState {
  currentModeId: string;
  availableModes: ModeInfo[];
}

/** Modes offered in the page when the agent offers none of its own. */
export const DEFAULT_MODES: ModeState = Object.freeze({
  currentModeId: "build",
  availableModes: Object.freeze([
    Object.freeze({ id: "plan", name: "Plan", description: "Planejar sem modificar arquivos" }),
    Object.freeze({
      id: "build",
      name: "Build",
      description: "Executar e modificar (pede permissão fora das pastas autorizadas)",
    }),
    Object.freeze({ id: "auto", name: "Auto", description: "Aprovar todas as permissões automaticamente" }),
  ]) as ModeInfo[],
}) as ModeState;

/** A fresh, mutable copy of the default modes for one agent record. */
export function defaultModes(): ModeState {
  return {
    currentModeId: DEFAULT_MODES.currentModeId,
    availableModes: DEFAULT_MODES.availableModes.map((m) => ({ ...m })),
  };
}

export interface AgentRecord {
  id: string;
  /** Transport id of the live connection; empty while reconnecting and in the saved state. */
  acpId: string;
  sessionId: string;
  ptyId: string | null;
  name: string;
  agentLabel: string;
  color: string;
  groupColor: string | null;
  /** Primary folder: the process's working folder; never removed from the agent. */
  workspace: string;
  /** Every folder of the agent, the primary first. */
  workspaces: string[];
  status: AgentStatus;
  exited: boolean;
  connecting: boolean;
  modes: ModeState | null;
  modesNative: boolean;
  sovereign: boolean;
  role: string | null;
  created_at: string;
  /** Files attached to prompts sent to it, which it may read (`store/attachments.ts`); newest last. */
  attachedFiles?: AttachedFile[];
}

export type MessageRole = "user" | "assistant" | "thought" | "system" | "info" | "bus" | "task_done";

export type BusKind = "task" | "question" | "answer";

export interface BusMessageInfo {
  busId: string;
  kind: BusKind;
  direction: "in" | "out";
  peer: string;
}

export interface MessageItem {
  type: "message";
  id: string;
  role: MessageRole;
  text: string;
  messageId?: string;
  mode?: string;
  attachments?: string[];
  bus?: BusMessageInfo;
  /** On the note that opens a chat saved without its earlier items: how many were left out. */
  leftOut?: number;
}

/**
 * "cancelled" is a call its turn's cancel ended before the agent finished it:
 * the page's mark for the calls still open when a stopped turn ends, and a
 * word some agents send themselves. It is shown as stopped.
 */
export type ToolCallStatus = "pending" | "in_progress" | "completed" | "failed" | "cancelled";

export interface ToolCallContentEntry {
  type: "content" | "diff" | string;
  content?: unknown;
  path?: string;
  oldText?: string | null;
  newText?: string;
  [key: string]: unknown;
}

export interface ToolCallItem {
  type: "tool_call";
  id: string;
  toolCallId?: string;
  title?: string;
  kind?: string;
  status: ToolCallStatus | string;
  content?: ToolCallContentEntry[];
  locations?: { path: string; line?: number | null; [key: string]: unknown }[];
  rawInput?: unknown;
  rawOutput?: unknown;
  sessionUpdate?: string;
  [key: string]: unknown;
}

export type ChatItem = MessageItem | ToolCallItem;

/** The status a tool call is shown with: one without a status (none, null, empty) is still waiting. */
export function toolCallStatus(item: Pick<ToolCallItem, "status">): string {
  return typeof item.status === "string" && item.status !== "" ? item.status : "pending";
}

/** A tool call shown as going on: waiting or running. */
export function isOpenToolCall(item: ChatItem): item is ToolCallItem {
  if (item.type !== "tool_call") return false;
  const status = toolCallStatus(item);
  return status === "pending" || status === "in_progress";
}

export interface PlanEntry {
  content: string;
  status: "pending" | "in_progress" | "completed";
  priority: "high" | "medium" | "low";
}

export interface UsageRecord {
  used: number;
  size: number;
}

export type PermissionOptionInfo = PermissionOption;

/** A permission request as the agent sent it, once its guard let it in. */
export type PermissionRequestParams = PermissionRequest;

export interface PendingPermission {
  id: string;
  params: PermissionRequestParams;
}

export type PermissionOutcomeValue =
  | { outcome: "selected"; optionId: string }
  | { outcome: "cancelled" };

export interface PromptMeta {
  displayText?: string;
  attachments?: string[];
  busId?: string;
  questionId?: string;
  roomId?: string;
}

export interface QueuedPrompt {
  id: string;
  text: string;
  meta?: PromptMeta;
}

export interface BusEvent {
  id: string;
  kind: BusKind;
  fromId: string | null;
  fromUser: boolean;
  toId: string;
  text: string;
  replyTo?: string;
  status: "pending" | "answered" | "expired" | "refused" | "done";
  delivery: "sent" | "delivered" | "read";
  at: string;
}

export interface RoomMessage {
  id: string;
  ts: number;
  from: string;
  text: string;
  /** On the note that opens a room saved without its earlier messages: how many were left out. */
  leftOut?: number;
}

export interface Room {
  id: string;
  name: string;
  memberIds: string[];
  messages: RoomMessage[];
}

export type CreationPhase = "spawn" | "handshake" | "session" | "profession" | "done" | "error";
export type CreationStep = Exclude<CreationPhase, "done" | "error">;

export interface CreationProgress {
  workspace: string;
  role: string | null;
  phase: CreationPhase;
  /** In the failed state, the step that failed. */
  failedStep?: CreationStep;
  error?: string;
}

export type MainTab = "agent" | "graph" | "memory" | "activity";

export interface OpenFileRequest {
  path: string;
  nonce: number;
}

/** The organisation policy file, as far as the interface reads it. */
export interface OrgPolicy {
  budget?: { costLimitPerSession?: number; [key: string]: unknown };
  collaboration?: { busPairLimitPer5Min?: number; makerChecker?: boolean; [key: string]: unknown };
  [key: string]: unknown;
}

export interface AppData {
  locale: string;
  userEmail: string;
  agents: AgentRecord[];
  creating: CreationProgress | null;
  orgPolicy: OrgPolicy | null;
  activeAgentId: string | null;
  activeTab: MainTab;
  workspace: string;
  workspaces: string[];
  acpCommand: string;
  messages: Record<string, ChatItem[]>;
  plans: Record<string, PlanEntry[]>;
  permissions: Record<string, PendingPermission[]>;
  usage: Record<string, UsageRecord>;
  planAnchors: Record<string, Record<string, string>>;
  queued: Record<string, QueuedPrompt[]>;
  busEvents: BusEvent[];
  rooms: Room[];
  activeRoomId: string | null;
  toolTitlesTech: boolean;
  openFileRequest: OpenFileRequest | null;
  editorWidth: number;
  editorFontSize: number;
  agentListCollapsed: boolean;
  restoring: boolean;
}

export interface AppActions {
  // simple settings and view state
  setLocale: (locale: string) => void;
  setUserEmail: (email: string) => void;
  setActiveTab: (tab: MainTab) => void;
  setWorkspace: (folder: string) => void;
  addWorkspaceFolder: (folder: string) => void;
  removeWorkspaceFolder: (folder: string) => void;
  setAcpCommand: (command: string) => void;
  renameAgent: (agentId: string, name: string) => void;
  setAgentGroupColor: (agentId: string, color: string | null) => void;
  setToolTitlesTech: (on: boolean) => void;
  sortAgents: (by: string) => void;
  reorderAgents: (movedId: string, targetId: string) => void;
  setActiveAgent: (agentId: string) => void;
  dismissCreating: () => void;
  /** A system notice in the agent's chat, its text fixed as given. */
  addNotice: (agentId: string, text: string) => void;
  openFile: (path: string) => void;
  setEditorWidth: (width: number) => void;
  setEditorFontSize: (size: number) => void;
  setAgentListCollapsed: (collapsed: boolean) => void;

  // agent life cycle
  newAgent: (folder: string, role?: string | null) => Promise<string>;
  killAgent: (agentId: string) => Promise<void>;
  restoreSessions: () => Promise<void>;
  addAgentFolder: (agentId: string, folder: string) => void;
  removeAgentFolder: (agentId: string, folder: string) => void;
  setMode: (agentId: string, modeId: string) => Promise<void>;
  setSovereign: (agentId: string, on: boolean) => void;
  setAgentRole: (agentId: string, role: string | null) => void;

  // turns
  sendPrompt: (agentId: string, text: string, meta?: PromptMeta) => Promise<void>;
  queuePrompt: (agentId: string, text: string, meta?: PromptMeta) => void;
  removeQueued: (agentId: string, queuedId: string) => void;
  /** The user's Stop. */
  cancelTurn: (agentId: string) => void;

  // permissions
  respondPermission: (agentId: string, outcome: PermissionOutcomeValue) => void;

  // agent-to-agent bus
  sendBus: (
    fromId: string | null,
    fromUser: boolean,
    toId: string,
    kind: BusKind,
    text: string,
    replyTo?: string,
  ) => void;
  sendHandoff: (fromId: string | null, toId: string, text: string) => void;

  // rooms
  createRoom: (name: string, memberIds: string[]) => void;
  deleteRoom: (roomId: string) => void;
  setActiveRoom: (roomId: string | null) => void;
  toggleRoomMember: (roomId: string, agentId: string) => void;
  sendRoomMessage: (roomId: string, text: string) => void;

  // audit
  exportAudit: (agentId: string) => Promise<void>;

  // organisation policy
  loadOrgPolicy: () => Promise<void>;
}

export type AppState = AppData & AppActions;

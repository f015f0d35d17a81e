// The page's ACP client: what the store and the views use.

export {
  AcpConnection,
  AcpRpcError,
  INTERNAL_ERROR,
  failureText,
  METHOD_NOT_FOUND,
  type DroppedMessage,
  type SendFn,
} from "./connection";
export {
  closeAgent,
  ensureAgentListeners,
  getConnection,
  openRemoteAgent,
  recentStderr,
  routeAgentLine,
  splitCommandLine,
} from "./transport";
export {
  connectAgent,
  SetupError,
  withTimeout,
  CLIENT_INFO,
  PROTOCOL_VERSION,
  type AuthMethod,
  type ConnectOptions,
  type ConnectPhase,
  type ConnectResult,
} from "./session";
export {
  homeFolder,
  isAbsolutePath,
  isInsideGrantedFolders,
  normalizeAgentPath,
  pathAliases,
  pathPlatform,
  type PathPlatform,
  pathsInsideOnDisk,
  setAttachedFiles,
  setGrantedFolders,
  type AttachedFile,
} from "./folders";
export type {
  AgentMessage,
  ContentBlock,
  DiffEntry,
  ModeUpdate,
  PermissionOption,
  PermissionRequest,
  SessionNotification,
  ToolCallFields,
  ToolCallUpdate,
  UsageUpdate,
} from "./schema";
export { loadAuditConfig, postAuditEvent, type AuditConfig } from "./audit";
export type {
  AgentCallbacks,
  AgentList,
  FsOperation,
  ListedAgent,
  PermissionOutcome,
  ProcessEnd,
  SessionMode,
  SessionModes,
} from "./types";

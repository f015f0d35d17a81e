// What the page answers when an agent calls it. The file methods are handled
// here in full (guarded, then carried out by the host); the rest go to the
// store through its callbacks.

import type { AcpConnection } from "./connection";
import { checkedAgentPath, checkedAttachedFile, getAttachedFiles, getGrantedFolders, refuseAccess } from "./folders";
import { agentReadFile, agentWriteFile, type LineSelection } from "../lib/host/commands";
import { agentMessage, permissionRequest, readFileRequest, sessionNotification, writeFileRequest } from "./schema";
import type { AgentCallbacks, ReadFileAnswer, WriteFileAnswer } from "./types";
import { announceFileChanged } from "../lib/pageEvents";

function given(value: unknown): number | undefined {
  if (value === undefined || value === null) return undefined;
  const n = typeof value === "number" ? value : Number(value);
  if (!Number.isFinite(n)) return undefined;
  // Past what a file could hold either way, so the host always gets a whole number.
  return Math.max(-Number.MAX_SAFE_INTEGER, Math.min(Number.MAX_SAFE_INTEGER, Math.trunc(n)));
}

/**
 * The lines a read asks for, as the host takes them: `line` 1-based (0 or
 * below: from the first), `limit` the most lines (0 or below: none); a member
 * absent, null or not a number is not given, and with neither the whole file
 * is read. The host splits the file at every line feed and joins the lines
 * it keeps with line feeds again.
 */
export function lineSelection(line: unknown, limit: unknown): LineSelection {
  const from = given(line);
  const count = given(limit);
  return { ...(from !== undefined ? { line: from } : {}), ...(count !== undefined ? { limit: count } : {}) };
}

/**
 * Hands a notification's params, read through `guard`, to `use`. A malformed
 * notification is logged and dropped: there is nobody to answer.
 */
function onCheckedNotification<T>(
  connection: AcpConnection,
  method: string,
  guard: (params: unknown) => T,
  use: (value: T) => void,
): void {
  connection.onNotification(method, (params) => {
    let value: T;
    try {
      value = guard(params);
    } catch (err) {
      console.warn(`[acp] malformed ${method} ignored: ${(err as Error).message}`);
      return;
    }
    use(value);
  });
}

export interface HandlerContext {
  acpId: string;
  callbacks: AgentCallbacks;
  /** True while the set-up waits for its session/load answer. */
  isLoadingSession: () => boolean;
}

export function registerAgentHandlers(connection: AcpConnection, ctx: HandlerContext): void {
  const { acpId, callbacks } = ctx;

  // A request handler that throws is answered with its message, so each
  // guard's refusal reaches the agent as it is.
  connection.onRequest("fs/read_text_file", async (params): Promise<ReadFileAnswer> => {
    const { path, line, limit } = readFileRequest(params);
    const lines = lineSelection(line, limit);
    const roots = getGrantedFolders(acpId);
    const checked = await checkedAgentPath(path, roots);
    if (checked !== null) return { content: await agentReadFile(checked, roots, lines) };
    // Outside its folders, a file attached to one of its prompts is read,
    // and the host is told that file alone.
    const attached = await checkedAttachedFile(path, getAttachedFiles(acpId), roots);
    if (attached === null) throw refuseAccess(acpId, path, "read", callbacks);
    const { place, identity } = attached;
    return { content: await agentReadFile(attached.path, roots, { ...lines, files: [{ place, identity }] }) };
  });

  // Attached files are read only: a write goes by the folders alone.
  connection.onRequest("fs/write_text_file", async (params): Promise<WriteFileAnswer> => {
    const { path, content } = writeFileRequest(params);
    const roots = getGrantedFolders(acpId);
    const checked = await checkedAgentPath(path, roots);
    if (checked === null) throw refuseAccess(acpId, path, "write", callbacks);
    await agentWriteFile(checked, content, roots);
    announceFileChanged(checked);
    return {};
  });

  connection.onRequest("session/request_permission", (params) =>
    callbacks.onRequestPermission(acpId, permissionRequest(params)),
  );

  connection.onRequest("_nalvocode/list_agents", () => callbacks.onListAgents(acpId));

  onCheckedNotification(connection, "_nalvocode/agent_message", agentMessage, (message) =>
    callbacks.onAgentMessage(acpId, message),
  );

  connection.onDropped((dropped) => callbacks.onMessageDropped?.(acpId, dropped));

  onCheckedNotification(connection, "session/update", sessionNotification, (update) => {
    // Replayed history of a session being resumed is not shown again.
    if (ctx.isLoadingSession()) return;
    callbacks.onSessionUpdate(acpId, update);
  });
}

// What the page answers when an agent calls it. The file methods are handled
// here in full (guarded, then carried out by the host); the rest go to the
// store through its callbacks.

import type { AcpConnection } from "./connection";
import { checkedAgentPath, getGrantedFolders, refuseAccess } from "./folders";
import { host } from "./host";
import type { AgentCallbacks } from "./types";
import { announceFileChanged } from "../lib/pageEvents";

function given(value: unknown): number | null {
  if (value === undefined || value === null) return null;
  const n = typeof value === "number" ? value : Number(value);
  return Number.isFinite(n) ? Math.trunc(n) : null;
}

/** Lines `line` (1-based) onward, at most `limit` of them; whole content when neither is given. */
export function selectLines(content: string, line: unknown, limit: unknown): string {
  const from = given(line);
  const count = given(limit);
  if (from === null && count === null) return content;
  const lines = content.split("\n");
  const start = Math.max(0, (from ?? 1) - 1);
  const end = count === null ? lines.length : start + Math.max(0, count);
  return lines.slice(start, end).join("\n");
}

function requestedPath(params: any): string {
  const path = params?.path;
  if (typeof path !== "string" || path === "") throw new Error("path ausente ou inválido");
  return path;
}

export interface HandlerContext {
  acpId: string;
  callbacks: AgentCallbacks;
  /** True while the set-up waits for its session/load answer. */
  isLoadingSession: () => boolean;
}

export function registerAgentHandlers(connection: AcpConnection, ctx: HandlerContext): void {
  const { acpId, callbacks } = ctx;

  connection.onRequest("fs/read_text_file", async (params) => {
    const path = requestedPath(params);
    const roots = getGrantedFolders(acpId);
    const checked = await checkedAgentPath(path, roots);
    if (checked === null) throw refuseAccess(acpId, path, "read", callbacks);
    const content = await host().invoke("agent_read_file_content", { path: checked, roots });
    return { content: selectLines(String(content ?? ""), params?.line, params?.limit) };
  });

  connection.onRequest("fs/write_text_file", async (params) => {
    const path = requestedPath(params);
    const content = params?.content;
    if (typeof content !== "string") throw new Error("content ausente ou inválido");
    const roots = getGrantedFolders(acpId);
    const checked = await checkedAgentPath(path, roots);
    if (checked === null) throw refuseAccess(acpId, path, "write", callbacks);
    await host().invoke("agent_write_file_content", { path: checked, content, roots });
    announceFileChanged(checked);
    return {};
  });

  connection.onRequest("session/request_permission", (params) =>
    callbacks.onRequestPermission(acpId, params),
  );

  connection.onRequest("_nalvocode/list_agents", () => callbacks.onListAgents(acpId));

  connection.onNotification("_nalvocode/agent_message", (params) => {
    callbacks.onAgentMessage(acpId, params);
  });

  connection.onNotification("session/update", (params) => {
    // Replayed history of a session being resumed is not shown again.
    if (ctx.isLoadingSession()) return;
    callbacks.onSessionUpdate(acpId, params);
  });
}

// Export of an agent's session as an audit trail: a short Markdown file in
// the agent's primary folder, one line per tool call, prompt, answer, bus
// message and system notice.

import { translate } from "../i18n/setup";
import { writeFileContent } from "../lib/host/commands";
import { addNotice, findAgent, getState } from "./access";
import type { AgentRecord, ChatItem } from "./types";

/** The first `n` characters (whole code points), kept on one line. */
function cut(text: unknown, n: number): string {
  const s = typeof text === "string" ? text : text === undefined || text === null ? "" : String(text);
  return oneLine(Array.from(s).slice(0, n).join(""));
}

function oneLine(text: string): string {
  return text.replace(/[\r\n]/g, " ");
}

function itemLine(item: ChatItem): string | null {
  if (item.type === "tool_call") {
    const title = typeof item.title === "string" && item.title !== "" ? item.title : String(item.toolCallId ?? "");
    const status = typeof item.status === "string" && item.status !== "" ? item.status : "?";
    let line = `- [ferramenta] ${oneLine(title)} — ${oneLine(status)}`;
    const paths = Array.isArray(item.locations)
      ? item.locations.map((l) => (l && typeof l.path === "string" ? l.path : "")).filter((p) => p !== "")
      : [];
    if (paths.length > 0) line += ` — ${oneLine(paths.join(", "))}`;
    return line;
  }
  switch (item.role) {
    case "user":
      return `- [usuário] ${cut(item.text, 300)}`;
    case "assistant":
      return `- [agente] ${cut(item.text, 300)}`;
    case "bus":
      return item.bus
        ? `- [bus ${item.bus.kind} ${item.bus.direction}] ${oneLine(item.bus.peer)}: ${cut(item.text, 200)}`
        : null;
    case "system":
      return `- [sistema] ${cut(item.text, 200)}`;
    default:
      return null;
  }
}

/** The audit trail's text for an agent's chat, exported at `now`. */
export function auditContent(agent: AgentRecord, chat: readonly ChatItem[], now: Date): string {
  const lines = [
    `# Auditoria da sessão — ${agent.name} (${agent.role ?? "generalist"})`,
    `Workspace: ${agent.workspace}`,
    `Exportado em: ${now.toISOString()}`,
    "",
  ];
  for (const item of chat) {
    const line = itemLine(item);
    if (line !== null) lines.push(line);
  }
  return `${lines.join("\n")}\n`;
}

/** Where the trail goes: the primary folder, joined with "/" whatever its own separator. */
export function auditPath(workspace: string, now: Date): string {
  const stamp = now.toISOString().slice(0, 16).replace(/[:T]/g, "-");
  return `${workspace}/nalvo-auditoria-${stamp}.md`;
}

export async function exportAudit(agentId: string): Promise<void> {
  const agent = findAgent(agentId);
  if (!agent) return;
  const now = new Date();
  const path = auditPath(agent.workspace, now);
  const content = auditContent(agent, getState().messages[agentId] ?? [], now);
  try {
    await writeFileContent(path, content);
  } catch {
    // Nothing is shown for a failed export; the user can try again.
    return;
  }
  if (findAgent(agentId)) addNotice(agentId, `${translate("agent.audit_exported")}\n${path}`, "info");
}

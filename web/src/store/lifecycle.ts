// Agent life cycle: create, reconnect at start, close, react to an agent's
// end, and change an agent's folders, mode, sovereign flag and role.

import {
  closeAgent,
  connectAgent,
  failureText,
  pathPlatform,
  setAttachedFiles,
  setGrantedFolders,
  SetupError,
} from "../acp";
import type { AgentCallbacks, ConnectResult, PathPlatform, ProcessEnd } from "../acp";
import { translate } from "../i18n/setup";
import {
  addNotice,
  agentFolders,
  findAgent,
  findAgentByAcpId,
  getState,
  liveConnection,
  setState,
  updateAgent,
  type AgentConnection,
} from "./access";
import { attachedFilesOf } from "./attachments";
import { newId, nowIso } from "./ids";
import { pickAgentColor, randomAgentName } from "./names";
import {
  cancelPendingPermissions,
  clearFolderGrants,
  dropGrantsInside,
  syncGuard,
} from "./permissions";
import { roleMode } from "./roles";
import { dropTurnRecord } from "./turn-records";
import { endOpenToolCalls, sendNextQueued } from "./turns";
import { defaultModes, type AgentRecord, type ChatItem, type CreationPhase, type ModeState } from "./types";

/** How long the "done" step of the creation dialog stays before it closes. */
export const CREATION_DONE_MS = 900;
/** How much of a crashed agent's last error output goes into its chat. */
export const EXIT_TAIL_CHARS = 600;

/** Connection ids of agents the user is closing: their end is expected, not reported. */
const killingAgents = new Set<string>();
let restoreStarted = false;

/**
 * What a failed set-up tells the user: its reason, then, when the agent
 * refused for want of a sign-in, the sign-in methods it listed (the app signs
 * in to nothing itself), then the agent's last error lines.
 */
export function setupFailureText(err: unknown): string {
  if (!(err instanceof SetupError) || err.authMethods.length === 0) return failureText(err);
  const methods = err.authMethods.map((m) => (m.description ? `• ${m.name} — ${m.description}` : `• ${m.name}`));
  return [err.reason, translate("agent.auth_methods"), ...methods, ...(err.tail ? [err.tail] : [])].join("\n");
}

function agentCommand(): string | null {
  const cmd = getState().acpCommand;
  return cmd && cmd.trim() !== "" ? cmd : null;
}

function setCreatingPhase(phase: CreationPhase): void {
  setState((s) => (s.creating ? { creating: { ...s.creating, phase } } : {}));
}

function copyModes(m: ModeState): ModeState {
  return {
    currentModeId: m.currentModeId,
    availableModes: m.availableModes.map((x) => ({ ...x })),
  };
}

function offersMode(modes: ModeState | null | undefined, id: string): boolean {
  return !!modes && Array.isArray(modes.availableModes) && modes.availableModes.some((m) => m.id === id);
}

export async function newAgent(
  callbacks: AgentCallbacks,
  folder: string,
  role: string | null = null,
): Promise<string> {
  setState({ creating: { workspace: folder, role, phase: "spawn" } });
  let result: ConnectResult;
  try {
    result = await connectAgent(folder, agentCommand(), callbacks, {
      folders: [folder],
      role,
      onPhase: (phase: string) => setCreatingPhase(phase as CreationPhase),
    });
  } catch (err) {
    const error = setupFailureText(err);
    // Whoever shows the failure (the list's toast) shows the same text as the dialog.
    if (err instanceof Error) err.message = error;
    // A failure before the transport was open is the host's own and failed the start.
    const failedStep = err instanceof SetupError ? err.step : "spawn";
    setState({ creating: { workspace: folder, role, phase: "error", failedStep, error } });
    throw err;
  }

  const reported = result.modes ?? null;
  const roleIsMode = role !== null && offersMode(reported, role);
  if (roleIsMode) {
    setCreatingPhase("profession");
    const conn = result.connection as AgentConnection;
    conn
      .request("session/set_mode", { sessionId: result.sessionId, modeId: role })
      .catch(() => {
        // The agent keeps its own mode; the record already shows the role.
      });
  }

  let modes: ModeState;
  if (reported) {
    modes = copyModes(reported);
    if (roleIsMode) modes.currentModeId = role as string;
  } else {
    modes = defaultModes();
  }

  const existing = getState().agents;
  const record: AgentRecord = {
    id: newId(),
    acpId: result.acpId,
    sessionId: result.sessionId,
    ptyId: null,
    name: randomAgentName(),
    agentLabel: result.agentName,
    color: pickAgentColor(existing.map((a) => a.color)),
    groupColor: null,
    workspace: folder,
    workspaces: [folder],
    status: "done",
    exited: false,
    connecting: false,
    modes,
    modesNative: reported !== null,
    sovereign: false,
    role,
    created_at: nowIso(),
  };
  setState((s) => ({ agents: [...s.agents, record], activeAgentId: record.id }));
  setCreatingPhase("done");
  setTimeout(() => {
    if (getState().creating?.phase === "done") setState({ creating: null });
  }, CREATION_DONE_MS);
  return record.id;
}

export async function killAgent(agentId: string): Promise<void> {
  const agent = findAgent(agentId);
  if (!agent) return;
  const acpId = agent.acpId;
  if (acpId) killingAgents.add(acpId);
  cancelPendingPermissions(agentId);
  clearFolderGrants(agentId);
  if (acpId) {
    setGrantedFolders(acpId, []);
    setAttachedFiles(acpId, []);
    try {
      await closeAgent(acpId);
    } catch {
      // The agent is removed whether or not its process could be stopped.
    }
  }
  dropTurnRecord(agentId);
  setState((s) => {
    const without = <T,>(m: Record<string, T>): Record<string, T> => {
      if (!(agentId in m)) return m;
      const copy = { ...m };
      delete copy[agentId];
      return copy;
    };
    const agents = s.agents.filter((a) => a.id !== agentId);
    const activeAgentId =
      s.activeAgentId === agentId ? (agents[0]?.id ?? null) : s.activeAgentId;
    return {
      messages: without(s.messages),
      plans: without(s.plans),
      permissions: without(s.permissions),
      usage: without(s.usage),
      queued: without(s.queued),
      planAnchors: without(s.planAnchors),
      agents,
      activeAgentId,
    };
  });
}

/**
 * The notice for an agent that ended on its own: how it ended when that is
 * known, then its last error output. An agent that wrote nothing there was
 * most likely stopped by the system; only macOS does that to a program it does
 * not trust, so only there is the way to allow it given.
 */
export function exitNotice(detail: string, end?: ProcessEnd, platform: PathPlatform = pathPlatform()): string {
  let head = translate("agent.exited");
  if (end && "code" in end) head += ` ${translate("agent.exit_code", { code: end.code })}`;
  else if (end) {
    const signal = end.name ? `${end.name} (${end.signal})` : String(end.signal);
    head += ` ${translate("agent.exit_signal", { signal })}`;
  }
  if (detail) {
    return `${head}\n\n\`\`\`\n${detail.slice(-EXIT_TAIL_CHARS)}\n\`\`\``;
  }
  return `${head}\n\n${translate(platform === "mac" ? "agent.exited_silent" : "agent.exited_no_stderr")}`;
}

export function onExit(acpId: string, detail: string, end?: ProcessEnd): void {
  const wasKilling = killingAgents.delete(acpId);
  const agent = findAgentByAcpId(acpId);
  if (!agent) return;
  if (!wasKilling) {
    updateAgent(agent.id, { status: "error", exited: true });
    addNotice(agent.id, exitNotice(detail ?? "", end));
  }
  cancelPendingPermissions(agent.id);
}

/**
 * The saved chats of `agents` with the tool calls still going on ended as an
 * agent's end ends them (failed): a save taken while a turn ran holds them as
 * waiting or running, and nothing would ever end them.
 */
function endSavedTurns(
  messages: Record<string, ChatItem[]>,
  agents: readonly AgentRecord[],
): Record<string, ChatItem[]> {
  if (messages === null || typeof messages !== "object") return messages;
  let out = messages;
  for (const agent of agents) {
    const chat = messages[agent.id];
    if (!Array.isArray(chat)) continue;
    const ended = endOpenToolCalls(chat, "failed");
    if (ended === chat) continue;
    if (out === messages) out = { ...messages };
    out[agent.id] = ended;
  }
  return out;
}

export async function restoreSessions(callbacks: AgentCallbacks): Promise<void> {
  if (restoreStarted) return;
  const saved = getState().agents;
  if (saved.length === 0) {
    setState({ restoring: false });
    return;
  }
  restoreStarted = true;
  // No turn of a saved agent goes on: the one it was in when the state was
  // saved ended with the run or the page that had it. Grants of attached
  // files saved without the file's identity are dropped (attachedFilesOf).
  setState((s) => ({
    restoring: true,
    agents: s.agents.map((a) => ({
      ...a,
      ...(a.attachedFiles === undefined ? {} : { attachedFiles: attachedFilesOf(a) }),
      acpId: "",
      ptyId: null,
      connecting: true,
      exited: false,
      status: "done" as const,
    })),
    messages: endSavedTurns(s.messages, s.agents),
  }));

  const command = agentCommand();
  await Promise.all(
    getState().agents.map(async (agent) => {
      const savedMode = agent.modes?.currentModeId ?? null;
      const options: Record<string, unknown> = {
        folders: agentFolders(agent),
        role: agent.role ?? null,
        mode: savedMode,
      };
      if (agent.sessionId) options.resumeSessionId = agent.sessionId;
      let result: ConnectResult;
      try {
        result = await connectAgent(agent.workspace, command, callbacks, options);
      } catch (err) {
        if (!findAgent(agent.id)) return;
        updateAgent(agent.id, { connecting: false, exited: true, status: "error" });
        addNotice(agent.id, `${translate("agent.reconnect_failed")}: ${setupFailureText(err)}`);
        return;
      }

      const reported = result.modes ?? null;
      if (savedMode && savedMode !== reported?.currentModeId) {
        (result.connection as AgentConnection)
          .request("session/set_mode", { sessionId: result.sessionId, modeId: savedMode })
          .catch(() => {
            // The page keeps showing the saved mode either way.
          });
      }

      const current = findAgent(agent.id);
      if (!current) {
        try {
          await closeAgent(result.acpId);
        } catch {
          // Nothing left to close.
        }
        return;
      }

      updateAgent(agent.id, (a) => ({
        acpId: result.acpId,
        sessionId: result.sessionId,
        agentLabel: result.agentName,
        modes: reported ? copyModes(reported) : a.modes ? a.modes : defaultModes(),
        modesNative: reported !== null || a.modesNative === true,
        connecting: false,
        exited: false,
        status: "done",
      }));
      // The guard was given the saved folders by the set-up; approvals start
      // empty; the files attached to its prompts come back from its record.
      syncGuard(agent.id);
      if (!result.resumed) addNotice(agent.id, translate("agent.session_not_resumed"));

      // Prompts written while it reconnected wait in its queue.
      sendNextQueued(agent.id);
    }),
  );
  setState({ restoring: false });
}

/** Tell a connected agent which folders it has, primary first. */
export function tellFolders(agentId: string): void {
  const agent = findAgent(agentId);
  if (!agent || !agent.acpId || !agent.sessionId) return;
  const conn = liveConnection(agent.acpId);
  if (!conn) return;
  conn.notify("_nalvocode/set_folders", {
    sessionId: agent.sessionId,
    folders: agentFolders(agent),
  });
}

export function addAgentFolder(agentId: string, folder: string): void {
  const agent = findAgent(agentId);
  if (!agent || agentFolders(agent).includes(folder)) return;
  updateAgent(agentId, (a) => ({ workspaces: [...agentFolders(a), folder] }));
  syncGuard(agentId);
  tellFolders(agentId);
  getState().addWorkspaceFolder(folder);
}

export function removeAgentFolder(agentId: string, folder: string): void {
  const agent = findAgent(agentId);
  if (!agent || folder === agent.workspace) return;
  const folders = agentFolders(agent);
  if (!folders.includes(folder)) return;
  updateAgent(agentId, { workspaces: folders.filter((f) => f !== folder) });
  // Drops the grants below the folder and refreshes the guard.
  const dropping = dropGrantsInside(agentId, folder);
  syncGuard(agentId);
  tellFolders(agentId);
  void dropping.catch((err) => console.warn("[acp] dropping folder grants failed", err));
}

export async function setMode(agentId: string, modeId: string): Promise<void> {
  const agent = findAgent(agentId);
  if (!agent || !agent.modes || agent.modes.currentModeId === modeId) return;
  const previous = agent.modes.currentModeId;
  const wasNative = agent.modesNative;
  const native = wasNative && offersMode(agent.modes, modeId);
  const setCurrent = (id: string) =>
    updateAgent(agentId, (a) => (a.modes ? { modes: { ...a.modes, currentModeId: id } } : {}));

  setCurrent(modeId);
  if (modeId === "auto" && !native) return;

  const conn = liveConnection(agent.acpId);
  if (!conn) return;
  try {
    await conn.request("session/set_mode", { sessionId: agent.sessionId, modeId });
    if (!wasNative) updateAgent(agentId, { modesNative: true });
  } catch {
    if (wasNative) setCurrent(previous);
  }
}

export function setSovereign(agentId: string, on: boolean): void {
  const agent = findAgent(agentId);
  if (!agent || agent.sovereign === on) return;
  updateAgent(agentId, { sovereign: on });
}

export function setAgentRole(agentId: string, role: string | null): void {
  const agent = findAgent(agentId);
  if (!agent) return;
  updateAgent(agentId, { role });
  const mode = roleMode(role);
  if (offersMode(agent.modes, mode)) {
    void getState().setMode(agentId, mode);
    return;
  }
  const conn = liveConnection(agent.acpId);
  if (conn) conn.notify("_nalvocode/set_role", { sessionId: agent.sessionId, role });
}

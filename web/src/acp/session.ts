// Takes an agent from nothing to an open ACP session: transport, connection
// with its handlers, the initialize handshake, then session/load (resuming)
// or session/new. Each answer is read through its guard (./schema), so an
// answer the page cannot use fails the set-up at its own step, naming the
// member at fault. A failure after the transport is open closes the agent
// again and carries its last error lines, so the user sees why it would not
// start.

import { AcpConnection, AcpRpcError, failureText } from "./connection";
import { setGrantedFolders } from "./folders";
import { registerAgentHandlers } from "./handlers";
import { initializeAnswer, loadSessionAnswer, newSessionAnswer, type InitializeAnswer } from "./schema";
import {
  agentListenersReady,
  closeAgent,
  connections,
  ensureAgentListeners,
  isRemoteCommand,
  localSend,
  openLocalAgent,
  openRemoteAgent,
  recentStderr,
  registerConnection,
  remoteSend,
  setExitCallback,
  transportEnd,
} from "./transport";
import type { AgentCallbacks, SessionModes } from "./types";

export const PROTOCOL_VERSION = 1;

export const CLIENT_INFO = {
  name: "nalvo-workspace",
  title: "Nalvo Workspace",
  version: "0.2.0",
} as const;

export const INITIALIZE_TIMEOUT_MS = 15_000;
export const SESSION_LOAD_TIMEOUT_MS = 30_000;
export const SESSION_NEW_TIMEOUT_MS = 15_000;

export type ConnectPhase = "spawn" | "handshake" | "session";

/** The error code by which agents refuse to work before the user signs in to them. */
export const AUTH_REQUIRED = -32000;

/** A way of signing in that an agent lists in its initialize answer. */
export interface AuthMethod {
  name: string;
  description: string;
}

/**
 * A set-up that failed once the agent's transport was open: at the handshake
 * or while opening the session. Its message is the reason followed by the
 * agent's last error lines; the parts stay apart so that the store can put
 * the agent's sign-in methods (kept only when the agent refused for want of a
 * sign-in) between them.
 */
export class SetupError extends Error {
  readonly reason: string;
  readonly step: ConnectPhase;
  readonly tail: string;
  readonly authMethods: AuthMethod[];

  constructor(reason: string, step: ConnectPhase, tail = "", authMethods: AuthMethod[] = []) {
    super(tail !== "" ? `${reason}\n${tail}` : reason);
    this.name = "SetupError";
    this.reason = reason;
    this.step = step;
    this.tail = tail;
    this.authMethods = authMethods;
  }
}

export interface ConnectOptions {
  folders?: string[];
  role?: string | null;
  mode?: string | null;
  resumeSessionId?: string;
  onPhase?: (phase: ConnectPhase) => void;
}

export interface ConnectResult {
  acpId: string;
  sessionId: string;
  connection: AcpConnection;
  agentName: string;
  modes: SessionModes | null;
  resumed: boolean;
}

export function withTimeout<T>(promise: Promise<T>, ms: number, label: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(
        new Error(
          `${label} timed out after ${Math.round(ms / 1000)}s — the agent probably doesn't speak ACP`,
        ),
      );
    }, ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (err) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

export function initializeParams() {
  return {
    protocolVersion: PROTOCOL_VERSION,
    clientCapabilities: { fs: { readTextFile: true, writeTextFile: true } },
    clientInfo: { ...CLIENT_INFO },
  };
}

/** The `_meta` member of session/new and session/load, or undefined when there is nothing to say. */
export function sessionMeta(options: ConnectOptions): { nalvocode: Record<string, unknown> } | undefined {
  const meta: Record<string, unknown> = {};
  if (options.folders && options.folders.length > 1) meta.workspaceFolders = [...options.folders];
  if (typeof options.role === "string" && options.role !== "") meta.role = options.role;
  if (typeof options.mode === "string" && options.mode !== "") meta.mode = options.mode;
  return Object.keys(meta).length > 0 ? { nalvocode: meta } : undefined;
}

function agentNameOf(init: InitializeAnswer): string {
  return init.agentInfo?.title || init.agentInfo?.name || "agent";
}

/** The sign-in methods of an initialize answer, each with a name (its id when it has none). */
function authMethodsOf(init: InitializeAnswer): AuthMethod[] {
  return (init.authMethods ?? []).flatMap((listed) => {
    if (!listed || typeof listed !== "object") return [];
    const m = listed as Record<string, unknown>;
    const name = [m.name, m.id].find((v): v is string => typeof v === "string" && v.trim() !== "");
    if (name === undefined) return [];
    return [{ name, description: typeof m.description === "string" ? m.description : "" }];
  });
}

/** The version an initialize answer states, before the answer is known to be an object. */
function versionOf(answer: unknown): unknown {
  return answer !== null && typeof answer === "object" ? (answer as { protocolVersion?: unknown }).protocolVersion : undefined;
}

function isAuthError(err: unknown): boolean {
  return (
    err instanceof AcpRpcError &&
    (err.code === AUTH_REQUIRED || /\bauth(entication)?\b.*\brequired\b/i.test(err.message))
  );
}

/** The last five error lines of an agent, from the host's exit report when it has one. */
function lastErrorLines(acpId: string): string {
  const end = transportEnd(acpId);
  const lines = end && end.tail.length > 0 ? end.tail : recentStderr(acpId);
  return lines.slice(-5).join("\n");
}

export async function connectAgent(
  workspace: string,
  agentCommand: string | null,
  callbacks: AgentCallbacks,
  options: ConnectOptions = {},
): Promise<ConnectResult> {
  // Once the page hears the agents' events, the agent is asked for within the
  // caller's task: the host starts it while the page draws what the caller
  // changed (the creation dialog), not after.
  if (!agentListenersReady()) await ensureAgentListeners();
  setExitCallback(callbacks.onExit);

  const command = (agentCommand ?? "").trim();
  const remote = isRemoteCommand(command);
  const acpId = remote ? await openRemoteAgent(command) : await openLocalAgent(workspace, command);

  options.onPhase?.("spawn");
  if (options.folders && options.folders.length > 0) setGrantedFolders(acpId, options.folders);

  let loading = false;
  const connection = new AcpConnection(remote ? remoteSend(acpId) : localSend(acpId));
  registerAgentHandlers(connection, { acpId, callbacks, isLoadingSession: () => loading });
  registerConnection(acpId, connection);

  let step: ConnectPhase = "handshake";
  let authMethods: AuthMethod[] = [];
  try {
    // The agent may have ended before its connection existed; its end was
    // then reported to nobody, so fail now rather than wait for a time-out.
    const ended = transportEnd(acpId);
    if (ended) {
      if (connections.get(acpId) === connection) connections.delete(acpId);
      connection.close(ended.reason);
      throw new Error(ended.reason);
    }

    const answered = await withTimeout(
      connection.request<unknown>("initialize", initializeParams()),
      INITIALIZE_TIMEOUT_MS,
      "initialize",
    );
    // The version comes first: an agent of another version may shape the rest otherwise.
    if (versionOf(answered) !== PROTOCOL_VERSION) {
      throw new Error(`unsupported ACP protocol version: ${formatVersion(versionOf(answered))}`);
    }
    const init = initializeAnswer(answered);
    authMethods = authMethodsOf(init);
    options.onPhase?.("handshake");
    step = "session";
    const meta = sessionMeta(options);

    let sessionId: string | null = null;
    let modes: SessionModes | null = null;
    let resumed = false;

    if (options.resumeSessionId && init.agentCapabilities?.loadSession) {
      loading = true;
      const loaded = await withTimeout(
        connection.request<unknown>("session/load", {
          sessionId: options.resumeSessionId,
          cwd: workspace,
          mcpServers: [],
          _meta: meta,
        }),
        SESSION_LOAD_TIMEOUT_MS,
        "session/load",
      ).then(
        (answer) => ({ answer }),
        // A session that cannot be resumed is replaced by a new one.
        () => null,
      );
      loading = false;
      // An agent that did load the session but answered what the page cannot
      // read fails the set-up: a new session would hide that fault.
      if (loaded) {
        modes = loadSessionAnswer(loaded.answer).modes ?? null;
        sessionId = options.resumeSessionId;
        resumed = true;
      }
    }

    if (sessionId === null) {
      const answer = newSessionAnswer(
        await withTimeout(
          connection.request<unknown>("session/new", { cwd: workspace, mcpServers: [], _meta: meta }),
          SESSION_NEW_TIMEOUT_MS,
          "session/new",
        ),
      );
      sessionId = answer.sessionId;
      modes = answer.modes ?? null;
    }

    options.onPhase?.("session");
    return { acpId, sessionId, connection, agentName: agentNameOf(init), modes, resumed };
  } catch (err) {
    const tail = lastErrorLines(acpId);
    try {
      await closeAgent(acpId);
    } catch {
      // The agent is being given up on either way.
    }
    throw new SetupError(failureText(err), step, tail, isAuthError(err) ? authMethods : []);
  }
}

function formatVersion(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === undefined) return "undefined";
  return JSON.stringify(value) ?? String(value);
}

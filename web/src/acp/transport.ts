// Agent transports: a local agent is a host child process reached through
// host commands and events; a remote agent is a WebSocket. Both deliver whole
// lines to the agent's connection by acpId and hold back lines that arrive
// before the connection is registered.

import { AcpConnection, toError, type SendFn, type SkippedLine } from "./connection";
import { listen } from "../lib/events";
import { killAgent, sendToAgent, spawnAgent } from "../lib/host/commands";
import { HOST_EVENTS } from "../lib/pageEvents";
import { newUuid } from "../lib/uuid";
import type { AgentCallbacks, ProcessEnd } from "./types";

export const STDERR_KEEP = 200;
export const REMOTE_OPEN_TIMEOUT_MS = 10_000;
export const REMOTE_ENDED_TEXT = "conexão com a sessão em nuvem encerrada";
export const SOCKET_NOT_OPEN = "socket da sessão em nuvem não está aberto";

/**
 * Most text held back for an agent whose connection is not registered yet
 * (UTF-16 code units, and always at least its first line). A connection is
 * registered as soon as the agent's start is answered, so this is far more
 * than an agent says before then; it bounds what the lines of an agent nobody
 * registers can take of the page. Lines past it are dropped, the first ones
 * kept: they answer the set-up.
 */
export const HELD_LIMIT = 16 * 1024 * 1024;

/** What an agent said, as the page hears it: a line, or the report of one the host could not carry. */
export type AgentOutput = string | SkippedLine;

/** The room a held-back report of a line not carried counts for. */
const SKIPPED_WEIGHT = 64;

export const connections = new Map<string, AcpConnection>();
export const pendingLines = new Map<string, AgentOutput[]>();
/** The size of each agent's held-back lines, and whether some were dropped. */
const heldSizes = new Map<string, { size: number; dropped: boolean }>();

function forgetHeld(acpId: string): void {
  pendingLines.delete(acpId);
  heldSizes.delete(acpId);
}
export const stderrLines = new Map<string, string[]>();
export const sockets = new Map<string, WebSocket>();

/**
 * Transports that ended before (or while) a set-up ran. An agent can exit
 * before its connection is registered; the set-up looks here so it fails at
 * once instead of waiting for a time-out. Bounded: only recent ends matter.
 */
interface EndedTransport {
  reason: string;
  /** The last error lines the host reported with the end (local agents). */
  tail: string[];
}
const endedTransports = new Map<string, EndedTransport>();
const ENDED_KEEP = 64;

function rememberEnd(acpId: string, end: EndedTransport): void {
  endedTransports.delete(acpId);
  endedTransports.set(acpId, end);
  while (endedTransports.size > ENDED_KEEP) {
    const oldest = endedTransports.keys().next().value as string;
    endedTransports.delete(oldest);
  }
}

export function transportEnd(acpId: string): EndedTransport | undefined {
  return endedTransports.get(acpId);
}

let exitCallback: AgentCallbacks["onExit"] | null = null;

export function setExitCallback(callback: AgentCallbacks["onExit"] | null): void {
  exitCallback = callback;
}

function reportExit(acpId: string, detail: string, end?: ProcessEnd): void {
  if (!exitCallback) return;
  try {
    if (end) exitCallback(acpId, detail, end);
    else exitCallback(acpId, detail);
  } catch (err) {
    console.error("[acp] exit handler threw", err);
  }
}

// ---------------------------------------------------------------------------
// Host events

interface AcpEvent {
  id: string;
  payload: string;
  /** `acp:exit` only: how the process ended, when the host could tell. */
  exit?: unknown;
}

const SIGNAL_NAME = /^SIG[A-Z0-9+]{1,16}$/;

/**
 * The end the host reported with `acp:exit`: {code} or {signal, name}. Anything
 * else (an older host, a record it could not make) counts as not told.
 */
export function processEnd(value: unknown): ProcessEnd | undefined {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return undefined;
  const { code, signal, name } = value as Record<string, unknown>;
  const whole = (n: unknown, min: number, max: number): n is number =>
    typeof n === "number" && Number.isInteger(n) && n >= min && n <= max;
  if (code !== undefined && signal === undefined) return whole(code, 0, 255) ? { code } : undefined;
  if (signal === undefined || code !== undefined || !whole(signal, 1, 128)) return undefined;
  return typeof name === "string" && SIGNAL_NAME.test(name) ? { signal, name } : { signal };
}

/** The host's report of a line it did not carry; null when it is not one. */
function skippedLine(value: unknown): SkippedLine | null {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const { bytes, jsonBytes, limit, idJson, methodJson } = value as Record<string, unknown>;
  const count = (n: unknown): n is number => typeof n === "number" && Number.isSafeInteger(n) && n >= 0;
  const text = (t: unknown): t is string | undefined => t === undefined || typeof t === "string";
  if (!count(bytes) || !count(jsonBytes) || !count(limit) || !text(idJson) || !text(methodJson)) return null;
  const line: SkippedLine = { bytes, jsonBytes, limit };
  if (idJson !== undefined) line.idJson = idJson;
  if (methodJson !== undefined) line.methodJson = methodJson;
  return line;
}

let listenersReady: Promise<void> | null = null;
let listening = false;

export function ensureAgentListeners(): Promise<void> {
  if (!listenersReady) {
    // The subscriptions are asked for together: each is a round trip.
    const subscriptions = [
      listen<AcpEvent>(HOST_EVENTS.agentMessage, (e) => onAgentMessageEvent(e.payload)),
      listen<AcpEvent>(HOST_EVENTS.agentStderr, (e) => onAgentStderrEvent(e.payload)),
      listen<AcpEvent>(HOST_EVENTS.agentExit, (e) => onAgentExitEvent(e.payload)),
      listen<{ id: string; payload: unknown }>(HOST_EVENTS.agentSkipped, (e) => onAgentSkippedEvent(e.payload)),
    ];
    listenersReady = Promise.all(subscriptions).then(
      () => {
        listening = true;
      },
      (reason) => {
        // The next caller subscribes again instead of leaving every later
        // agent unable to start; the subscriptions that did go through are
        // released first, so that no event is heard twice.
        listenersReady = null;
        for (const subscription of subscriptions) {
          subscription.then(
            (release) => release().catch(() => undefined),
            () => undefined,
          );
        }
        throw reason;
      },
    );
  }
  return listenersReady;
}

/** Whether the page hears the agents' events already, so that a set-up need not wait for them. */
export function agentListenersReady(): boolean {
  return listening;
}

function onAgentMessageEvent(event: AcpEvent): void {
  routeAgentLine(event.id, event.payload);
}

function onAgentSkippedEvent(event: { id: string; payload: unknown }): void {
  const line = skippedLine(event.payload);
  if (line) routeAgentOutput(event.id, line);
  else console.warn("[acp] unreadable report of a line not carried", event.payload);
}

function onAgentStderrEvent(event: AcpEvent): void {
  let lines = stderrLines.get(event.id);
  if (!lines) {
    lines = [];
    stderrLines.set(event.id, lines);
  }
  lines.push(event.payload);
  if (lines.length > STDERR_KEEP) lines.splice(0, lines.length - STDERR_KEEP);
}

function onAgentExitEvent(event: AcpEvent): void {
  const { id, payload } = event;
  const detail = typeof payload === "string" ? payload : "";
  rememberEnd(id, {
    reason: "agent process exited",
    tail: detail === "" ? [] : detail.split("\n"),
  });
  const connection = connections.get(id);
  if (connection) {
    connection.close("agent process exited");
    connections.delete(id);
  }
  // The host reports the end after the agent's output has ended: lines held
  // for an id nobody will register (an agent closed while it still wrote, or
  // one that died during set-up) would otherwise stay for the page's lifetime.
  forgetHeld(id);
  killAgent(id).catch(() => {});
  reportExit(id, detail, processEnd(event.exit));
}

// ---------------------------------------------------------------------------
// Lines

export function routeAgentLine(acpId: string, line: string): void {
  routeAgentOutput(acpId, line);
}

function deliver(connection: AcpConnection, output: AgentOutput): void {
  if (typeof output === "string") connection.handleLine(output);
  else connection.handleSkippedLine(output);
}

/** Hands a line, or the report of one not carried, to the agent's connection, or holds it back in its order. */
function routeAgentOutput(acpId: string, output: AgentOutput): void {
  const connection = connections.get(acpId);
  if (connection) {
    deliver(connection, output);
    return;
  }
  let held = pendingLines.get(acpId);
  let sized = heldSizes.get(acpId);
  if (!held || !sized) {
    held = [];
    sized = { size: 0, dropped: false };
    pendingLines.set(acpId, held);
    heldSizes.set(acpId, sized);
  }
  const weight = typeof output === "string" ? output.length : SKIPPED_WEIGHT;
  if (held.length > 0 && sized.size + weight > HELD_LIMIT) {
    if (!sized.dropped) console.warn(`[acp] agent ${acpId} is not connected: later lines are dropped`);
    sized.dropped = true;
    return;
  }
  sized.size += weight;
  held.push(output);
}

/** Registers a new connection and feeds it what was held back, oldest first. */
export function registerConnection(acpId: string, connection: AcpConnection): void {
  connections.set(acpId, connection);
  const held = pendingLines.get(acpId);
  forgetHeld(acpId);
  if (!held) return;
  for (const output of held) {
    // A handler may close the agent while we feed; stop routing then.
    if (connections.get(acpId) !== connection) break;
    deliver(connection, output);
  }
}

export function recentStderr(acpId: string): string[] {
  return stderrLines.get(acpId) ?? [];
}

export function getConnection(acpId: string): AcpConnection | undefined {
  return connections.get(acpId);
}

// ---------------------------------------------------------------------------
// Command line

/** Program and arguments of an agent command: blanks split, quotes group, no escapes. */
export function splitCommandLine(text: string): string[] {
  const tokens: string[] = [];
  const blank = /\s/;
  let i = 0;
  while (i < text.length) {
    while (i < text.length && blank.test(text[i])) i++;
    if (i >= text.length) break;
    const ch = text[i];
    if (ch === '"' || ch === "'") {
      const close = text.indexOf(ch, i + 1);
      if (close !== -1) {
        tokens.push(text.slice(i + 1, close));
        i = close + 1;
        continue;
      }
    }
    const start = i;
    while (i < text.length && !blank.test(text[i])) i++;
    tokens.push(text.slice(start, i));
  }
  return tokens;
}

// ---------------------------------------------------------------------------
// Local agents

export async function openLocalAgent(workspace: string, command: string): Promise<string> {
  const tokens = splitCommandLine(command);
  return spawnAgent({
    workspace,
    program: tokens.length > 0 ? tokens[0] : null,
    args: tokens.length > 0 ? tokens.slice(1) : null,
  });
}

export function localSend(acpId: string): SendFn {
  return (message) =>
    sendToAgent(acpId, JSON.stringify(message)).then(
        () => undefined,
        (err: unknown) => {
          console.warn("[acp] send failed", err);
          // The connection fails the request this message belonged to.
          throw toError(err);
        },
      );
}

// ---------------------------------------------------------------------------
// Remote agents

let socketConstructor: typeof WebSocket | null = null;

/** Replaces the WebSocket constructor remote agents are opened with (tests); `null`: the page's own. */
export function setWebSocketConstructor(constructor: typeof WebSocket | null): void {
  socketConstructor = constructor;
}

export function isRemoteCommand(command: string): boolean {
  return /^wss?:\/\//i.test(command.trim());
}

export function openRemoteAgent(
  address: string,
  timeoutMs: number = REMOTE_OPEN_TIMEOUT_MS,
): Promise<string> {
  const url = address.trim();
  const acpId = `ws:${newUuid()}`;
  const Ctor = socketConstructor ?? (globalThis as { WebSocket?: typeof WebSocket }).WebSocket;
  return new Promise<string>((resolve, reject) => {
    let settled = false;
    let socket: WebSocket;
    try {
      if (!Ctor) throw new Error("WebSocket unavailable");
      socket = new Ctor(url);
    } catch {
      reject(new Error(`não foi possível conectar em ${url}`));
      return;
    }

    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      reject(new Error(`timeout conectando em ${url}`));
      // Never used again; closing it also frees the half-open connection.
      try {
        socket.close();
      } catch {
        /* already gone */
      }
    }, timeoutMs);

    socket.addEventListener("open", () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      sockets.set(acpId, socket);
      resolve(acpId);
    });

    socket.addEventListener("error", () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(new Error(`não foi possível conectar em ${url}`));
    });

    socket.addEventListener("message", (event: MessageEvent) => {
      if (typeof event.data !== "string") return;
      for (const piece of event.data.split("\n")) {
        const line = piece.trim();
        if (line !== "") routeAgentLine(acpId, line);
      }
    });

    socket.addEventListener("close", () => {
      if (!settled) {
        settled = true;
        clearTimeout(timer);
        reject(new Error(`não foi possível conectar em ${url}`));
      }
      rememberEnd(acpId, { reason: "agent socket closed", tail: [] });
      const connection = connections.get(acpId);
      if (connection) {
        connection.close("agent socket closed");
        connections.delete(acpId);
      }
      sockets.delete(acpId);
      reportExit(acpId, REMOTE_ENDED_TEXT);
    });
  });
}

export function remoteSend(acpId: string): SendFn {
  return (message) => {
    const socket = sockets.get(acpId);
    if (!socket || socket.readyState !== 1 /* OPEN */) {
      console.warn(`[acp] ${SOCKET_NOT_OPEN}`);
      return Promise.reject(new Error(SOCKET_NOT_OPEN));
    }
    socket.send(`${JSON.stringify(message)}\n`);
    return undefined;
  };
}

// ---------------------------------------------------------------------------
// Teardown

export async function closeAgent(acpId: string): Promise<void> {
  const connection = connections.get(acpId);
  if (connection) connection.close("agent killed");
  connections.delete(acpId);
  forgetHeld(acpId);
  stderrLines.delete(acpId);
  const socket = sockets.get(acpId);
  if (socket) {
    sockets.delete(acpId);
    try {
      socket.close();
    } catch {
      /* a socket that will not close is closed enough */
    }
    return;
  }
  await killAgent(acpId);
}

/** Clears every page-wide table; for tests. */
export function resetTransports(): void {
  for (const connection of connections.values()) connection.close("agent killed");
  connections.clear();
  pendingLines.clear();
  heldSizes.clear();
  stderrLines.clear();
  for (const socket of sockets.values()) {
    try {
      socket.close();
    } catch {
      /* ignore */
    }
  }
  sockets.clear();
  endedTransports.clear();
  exitCallback = null;
  listenersReady = null;
  listening = false;
}

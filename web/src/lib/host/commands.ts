// The host's commands as the page calls them: one function each, with the
// arguments the host decodes and the answer it gives. This is the only code
// that calls the bridge's invoke. An answer whose shape the host does not
// promise in its type is checked here, once, so that callers get typed values;
// every rejection is one plain string (the host's error text, or what went
// wrong on the way).

import { errorText } from "../errorText";
import { takeEarly } from "../early";
import { bridgeMember, currentBridge, missingBridgeText, textPieces } from "./bridge";

async function call(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const invoke = bridgeMember("invoke");
  if (!invoke) throw missingBridgeText(`command "${name}"`);
  try {
    return await invoke(name, args);
  } catch (reason) {
    throw errorText(reason);
  }
}

async function callForNothing(name: string, args?: Record<string, unknown>): Promise<void> {
  await call(name, args);
}

function unexpected(what: string, answer: unknown): string {
  return `unexpected answer for ${what}: ${JSON.stringify(answer)}`;
}

async function callForText(name: string, args?: Record<string, unknown>): Promise<string> {
  const answer = await call(name, args);
  if (typeof answer !== "string") throw unexpected(name, answer);
  return answer;
}

// ---------------------------------------------------------------------------
// Sign-in

/** The agent tool's sign-in status. */
export interface AuthStatus {
  authenticated: boolean;
  email: string;
  path: string;
}

/**
 * Reads the status answer: a JSON text (or, from a lenient bridge, the object
 * itself). Only the boolean true counts as signed in. Null for anything that is
 * not a JSON object.
 */
export function parseAuthStatus(answer: unknown): AuthStatus | null {
  let value: unknown = answer;
  if (typeof answer === "string") {
    try {
      value = JSON.parse(answer);
    } catch {
      return null;
    }
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const obj = value as Record<string, unknown>;
  return {
    authenticated: obj.authenticated === true,
    email: typeof obj.email === "string" ? obj.email : "",
    path: typeof obj.path === "string" ? obj.path : "",
  };
}

/**
 * The sign-in status, null when the answer cannot be read. The first call
 * takes the answer asked for when the page started, if it was.
 */
export function checkAuth(): Promise<AuthStatus | null> {
  return takeEarly(checkAuth) ?? call("check_auth").then(parseAuthStatus);
}

/** Starts a sign-in in the agent tool; its address arrives as a host event. */
export function login(): Promise<void> {
  return callForNothing("login");
}

// ---------------------------------------------------------------------------
// Saved state

/** The state file's text ("" when there is none). The first call takes the answer asked for at start, if it was. */
export function loadAppState(): Promise<string> {
  return takeEarly(loadAppState) ?? callForText("load_app_state");
}

/** Replaces the state file's text; "" empties it. */
export function saveAppState(content: string): Promise<void> {
  return callForNothing("save_app_state", { content });
}

// ---------------------------------------------------------------------------
// Local agents

export interface SpawnAgentArgs {
  workspace: string;
  /** Null: the default agent program. */
  program: string | null;
  args: string[] | null;
}

/** Starts an agent process; answers its connection id. */
export function spawnAgent(args: SpawnAgentArgs): Promise<string> {
  return callForText("acp_spawn", { ...args });
}

/** Writes one message (a JSON text) to the agent's input. */
export function sendToAgent(id: string, payload: string): Promise<void> {
  return callForNothing("acp_send", { id, payload });
}

/** Ends the agent process; its sends still waiting are dropped. */
export function killAgent(id: string): Promise<void> {
  return callForNothing("acp_kill", { id });
}

/** A file attached for an agent, as `resolveAttachedFiles` answered it: where it lay, and which file it was. */
export interface AttachedPlace {
  place: string;
  /** The host's mark of that very file (device, inode); opaque to the page. */
  identity: string;
}

/** The lines of a file an agent asked for: `line` 1-based, `limit` the most lines; whole numbers. */
export interface LineSelection {
  line?: number;
  limit?: number;
}

/**
 * A file read for an agent, refused by the host outside `roots` once links are
 * followed, unless it leads to one of `files` (files attached for the agent)
 * and is still that file. With `line` or `limit` the host reads those lines
 * only, of a file of any size; without, the whole file within its bound.
 */
export function agentReadFile(
  path: string,
  roots: string[],
  options: { files?: AttachedPlace[] } & LineSelection = {},
): Promise<string> {
  const { files, line, limit } = options;
  return callForText("agent_read_file_content", {
    path,
    roots,
    ...(files && files.length > 0 ? { files } : {}),
    ...(line !== undefined ? { line } : {}),
    ...(limit !== undefined ? { limit } : {}),
  });
}

function isAttachedPlace(v: unknown): v is AttachedPlace {
  if (v === null || typeof v !== "object") return false;
  const f = v as Record<string, unknown>;
  return typeof f.place === "string" && typeof f.identity === "string";
}

/**
 * Where each path leads once every link is followed, when that is a regular
 * file, and which file it is; null for a path that leads to none (missing, a
 * folder, not absolute).
 */
export async function resolveAttachedFiles(paths: string[]): Promise<(AttachedPlace | null)[]> {
  const answer = await call("resolve_attached_files", { paths });
  if (!Array.isArray(answer) || answer.length !== paths.length || !answer.every((p) => p === null || isAttachedPlace(p))) {
    throw unexpected("resolve_attached_files", answer);
  }
  return answer as (AttachedPlace | null)[];
}

/** A file write for an agent, refused by the host outside `roots` once links are followed. */
export function agentWriteFile(path: string, content: string, roots: string[]): Promise<void> {
  return callForNothing("agent_write_file_content", { path, content, roots });
}

/** Whether every path lies inside the roots once the host has followed every link. */
export async function agentPathsInside(paths: string[], roots: string[]): Promise<boolean> {
  return (await call("agent_paths_inside", { paths, roots })) === true;
}

// ---------------------------------------------------------------------------
// Files

/** One element of the host's folder listing. */
export interface DirectoryEntry {
  is_dir: boolean;
  name: string;
  path: string;
}

export async function readDirectory(path: string): Promise<DirectoryEntry[]> {
  const answer = await call("read_directory", { path });
  if (!Array.isArray(answer)) throw unexpected("read_directory", answer);
  return answer as DirectoryEntry[];
}

export function readFileContent(path: string): Promise<string> {
  return callForText("read_file_content", { path });
}

export function writeFileContent(path: string, content: string): Promise<void> {
  return callForNothing("write_file_content", { path, content });
}

/** The largest file the host keeps as an upload, in bytes; it refuses a larger one. */
export const MAX_UPLOAD_BYTES = 64 * 1024 * 1024;

/**
 * Keeps a dropped file's bytes (base64: `b64` whole, or as pieces that join
 * into it, never joined on the way) in the uploads folder; answers the path
 * it was saved at.
 */
export function saveUpload(name: string, b64: string | readonly string[]): Promise<string> {
  return callForText("save_upload", { name, b64: typeof b64 === "string" ? b64 : textPieces(b64) });
}

// ---------------------------------------------------------------------------
// Desktop hand-offs

export function openUrl(url: string): Promise<void> {
  return callForNothing("open_url", { url });
}

export function openPath(path: string): Promise<void> {
  return callForNothing("open_path", { path });
}

/** Opens a terminal window in the folder. */
export function openTerminal(path: string): Promise<void> {
  return callForNothing("open_terminal", { path });
}

// ---------------------------------------------------------------------------
// Tools

/** The repository that holds a folder, and its branches. */
export interface GitBranches {
  root: string;
  current: string;
  branches: string[];
}

export async function gitBranches(path: string): Promise<GitBranches> {
  const answer = await call("git_branches", { path });
  if (!answer || typeof (answer as GitBranches).root !== "string") throw unexpected("git_branches", answer);
  return answer as GitBranches;
}

/** Speech in a WAV (base64) as text; "" when nothing was said. */
export function transcribeAudio(wavB64: string): Promise<string> {
  return callForText("transcribe_audio", { wavB64 });
}

/** One process the host watches: an agent, or the graph's UI server. */
export interface ResourceEntry {
  kind: string;
  id: string;
  pid: number;
  mem_mb: number;
  cpu: number;
}

/** Memory and processor use of the processes the host started. */
export async function resourceUsage(): Promise<ResourceEntry[]> {
  const answer = await call("resource_usage");
  if (!Array.isArray(answer)) throw unexpected("resource_usage", answer);
  // A measure the host could not take comes as null.
  return answer
    .filter((e): e is Record<string, unknown> => !!e && typeof e === "object")
    .map((e) => ({
      kind: String(e.kind ?? ""),
      id: String(e.id ?? ""),
      pid: Number(e.pid ?? 0),
      mem_mb: Number(e.mem_mb ?? 0),
      cpu: Number(e.cpu ?? 0),
    }));
}

/** Starts the code graph's UI server unless it runs; answers its address. */
export function ensureGraphUi(): Promise<string> {
  return callForText("quarn_ui_ensure");
}

/** The engineering memory's entries for a query, as the memory tool prints them. */
export function recallMemory(query: string, project: string): Promise<string> {
  return callForText("memory_recall", { query, project });
}

// ---------------------------------------------------------------------------
// Framework operations

export interface OpenDialogOptions {
  /** Folders instead of files. */
  directory?: true;
  multiple: boolean;
  title: string;
}

/** The dialog may answer one path, a list of them, or nothing (dismissed). */
function dialogPaths(answer: unknown): string[] {
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === "string" && p !== "");
  if (typeof answer === "string" && answer !== "") return [answer];
  return [];
}

/** The native open dialog; answers the chosen paths, none when it was dismissed. */
export async function openDialog(options: OpenDialogOptions): Promise<string[]> {
  return dialogPaths(await call("plugin:dialog|open", { ...options }));
}

/** The framework's code for the user's home folder. */
const HOME_DIRECTORY = 21;

// The home folder does not change while the page lives: it is asked for once
// for the bridge in use, and the answer (or the failure) kept.
let home: { bridge: unknown; answer: Promise<string> } | null = null;

/** The user's home folder; rejects with the host's error text. */
export function homeDir(): Promise<string> {
  const bridge = currentBridge();
  if (!home || home.bridge !== bridge) {
    const answer = call("plugin:path|resolve_directory", { directory: HOME_DIRECTORY }).then((dir) => {
      if (typeof dir !== "string") throw unexpected("the home folder", dir);
      return dir;
    });
    // The failure is kept as well; this keeps it from being reported as unhandled.
    answer.catch(() => undefined);
    home = { bridge, answer };
  }
  return home.answer;
}

// Page-side folder guard: a purely textual first fence in front of the
// host's own check, which resolves links on the real file system. Its job is
// to refuse early, in words the agent can act on.

import { agentPathsInside, homeDir } from "../lib/host/commands";
import type { AgentCallbacks, FsOperation } from "./types";

/**
 * Path rules follow the platform the host runs on. On Windows both
 * separators count and "C:" is a drive; elsewhere "/" is the only separator
 * and a backslash or a colon is an ordinary character of a name. macOS keeps
 * its /private aliases for /var, /tmp and /etc.
 */
export type PathPlatform = "windows" | "mac" | "posix";

function detectPlatform(): PathPlatform {
  const nav = (globalThis as { navigator?: { userAgent?: string; platform?: string } }).navigator;
  // The platform field names the system itself; the user agent text can be
  // dressed up as another system's, so it is only the fallback.
  const text = nav?.platform || nav?.userAgent || "";
  if (/\bWin(dows|32|64)?\b/i.test(text)) return "windows";
  if (/\bMac/i.test(text)) return "mac";
  return "posix";
}

let platform: PathPlatform | null = null;

export function pathPlatform(): PathPlatform {
  if (platform === null) platform = detectPlatform();
  return platform;
}

/** Overrides the detected platform (tests, or a host that reports its own). */
export function setPathPlatform(next: PathPlatform | null): void {
  platform = next;
}

const grantedFolders = new Map<string, string[]>();

export function setGrantedFolders(acpId: string, folders: string[]): void {
  if (folders.length > 0) grantedFolders.set(acpId, [...folders]);
  else grantedFolders.delete(acpId);
}

export function getGrantedFolders(acpId: string): string[] {
  return grantedFolders.get(acpId) ?? [];
}

/**
 * A file the user attached to a prompt sent to the agent: `path` as the link
 * named it, `place` where it led when it was attached (links followed, as the
 * host resolves them), `identity` which file lay there (the host's mark of it).
 * The agent may read that one file, wherever it lies, while it is still at
 * that place: another file put at the name is refused by the host.
 */
export interface AttachedFile {
  path: string;
  place: string;
  identity: string;
}

const attachedFiles = new Map<string, AttachedFile[]>();

export function setAttachedFiles(acpId: string, files: readonly AttachedFile[]): void {
  if (files.length > 0) attachedFiles.set(acpId, files.map(({ path, place, identity }) => ({ path, place, identity })));
  else attachedFiles.delete(acpId);
}

export function getAttachedFiles(acpId: string): AttachedFile[] {
  return attachedFiles.get(acpId) ?? [];
}

/**
 * The attached file `path` names, as the agent wrote it (its link's path or
 * its place; "~" and a relative path taken as for folders), with the path
 * normalised as the file handlers send it to the host; null when it names
 * none. Only the file itself: never its folder or what lies beside it. Of the
 * files attached at that place over time, the one attached last (`files` are
 * newest last): whichever name leads there, that is the file the user gave.
 */
export async function checkedAttachedFile(
  path: string,
  files: readonly AttachedFile[],
  folders: readonly string[],
): Promise<AttachedFile | null> {
  if (files.length === 0) return null;
  const latestAt = (sent: string, place: string): AttachedFile => {
    let identity = "";
    for (const f of files) if (f.place === place) identity = f.identity;
    return { path: sent, place, identity };
  };
  // The path exactly as the link gave it first: normalising trims white
  // space, which a file's name may end with.
  const exact = files.find((f) => f.path === path || f.place === path);
  if (exact) return latestAt(path, exact.place);
  const target = await normalizeAgentPath(path, folders[0]);
  for (const file of files) {
    for (const named of [file.path, file.place]) {
      if (pathAliases(await normalizeAgentPath(named)).includes(target)) return latestAt(target, file.place);
    }
  }
  return null;
}

/** The home folder "~" stands for; "" when the host cannot tell, and "~" then stays unexpanded. */
export function homeFolder(): Promise<string> {
  return homeDir().catch(() => "");
}

const isLetter = (ch: string | undefined) => ch !== undefined && /^[A-Za-z]$/.test(ch);
const isWinSep = (ch: string | undefined) => ch === "/" || ch === "\\";

function hasDrive(path: string): boolean {
  return pathPlatform() === "windows" && isLetter(path[0]) && path[1] === ":";
}

export function isAbsolutePath(path: string): boolean {
  if (path.startsWith("/")) return true;
  return pathPlatform() === "windows" && hasDrive(path) && isWinSep(path[2]);
}

export async function normalizeAgentPath(path: string, base?: string): Promise<string> {
  let p = path.trim();
  if (p === "~" || p.startsWith("~/")) {
    const home = await homeFolder();
    if (home !== "") p = home + p.slice(1);
  }
  const windows = pathPlatform() === "windows";
  if (!isAbsolutePath(p) && base !== undefined) {
    const trailing = windows ? isWinSep(base[base.length - 1]) : base.endsWith("/");
    p = `${trailing ? base.slice(0, -1) : base}/${p}`;
  }
  let drive = "";
  let body = p;
  if (hasDrive(p)) {
    drive = p.slice(0, 2);
    body = p.slice(2);
  }
  const kept: string[] = [];
  for (const piece of body.split(windows ? /[/\\]+/ : /\/+/)) {
    if (piece === "" || piece === ".") continue;
    if (piece === "..") kept.pop();
    else kept.push(piece);
  }
  const lead = drive !== "" ? `${drive}/` : body.startsWith("/") ? "/" : "";
  const joined = (lead + kept.join("/")).replace(/\/+$/, "");
  return joined === "" ? "/" : joined;
}

const PRIVATE_ALIASED = ["var", "tmp", "etc"];

export function pathAliases(normalized: string): string[] {
  const aliases = [normalized];
  if (pathPlatform() === "posix") return aliases;
  for (const name of PRIVATE_ALIASED) {
    const bare = `/${name}`;
    const priv = `/private/${name}`;
    if (normalized === priv || normalized.startsWith(`${priv}/`)) {
      aliases.push(normalized.slice("/private".length));
    } else if (normalized === bare || normalized.startsWith(`${bare}/`)) {
      aliases.push(`/private${normalized}`);
    }
  }
  return aliases;
}

export async function isInsideGrantedFolders(path: string, folders: string[]): Promise<boolean> {
  return (await checkedAgentPath(path, folders)) !== null;
}

/**
 * The normalised path when it lies in one of the folders, else null. The
 * file handlers send the host exactly this path, so that what was checked
 * here is what the host is asked for ("~" expanded, relative paths placed
 * under the first folder).
 */
export async function checkedAgentPath(path: string, folders: string[]): Promise<string | null> {
  if (folders.length === 0) return null;
  const target = await normalizeAgentPath(path, folders[0]);
  const targetAliases = pathAliases(target);
  for (const folder of folders) {
    const folderAliases = pathAliases(await normalizeAgentPath(folder));
    for (const t of targetAliases) {
      for (const f of folderAliases) {
        // Deliberately no special case for "/": granting the root grants
        // only the root itself, never the whole disk.
        if (t === f || t.startsWith(`${f}/`)) return target;
      }
    }
  }
  return null;
}

/**
 * The place a tool acting on `path` starts from: "~" expanded and a relative
 * path put under `base`, nothing else changed. ".." and links are left for the
 * host to follow on the real file system, where a textual ".." could skip a
 * link that leads elsewhere.
 */
async function absoluteAgentPath(path: string, base: string): Promise<string> {
  let p = path;
  if (p === "~" || p.startsWith("~/")) {
    const home = await homeFolder();
    if (home !== "") p = home + p.slice(1);
  }
  if (isAbsolutePath(p)) return p;
  return `${base.endsWith("/") ? base.slice(0, -1) : base}/${p}`;
}

/**
 * Whether every path lies inside the folders once the host has followed every
 * link on the way, as it does for the agents' own file commands. A path that
 * passes the textual test can still lead outside (a cloned repository may hold
 * a link to anywhere). False when the host cannot tell or cannot be reached.
 */
export async function pathsInsideOnDisk(paths: string[], folders: string[]): Promise<boolean> {
  if (paths.length === 0 || folders.length === 0) return false;
  try {
    const absolute = await Promise.all(paths.map((p) => absoluteAgentPath(p, folders[0])));
    return await agentPathsInside(absolute, folders);
  } catch {
    return false;
  }
}

/** Tells the store and builds the error the agent receives. */
export function refuseAccess(
  acpId: string,
  path: string,
  operation: FsOperation,
  callbacks: Pick<AgentCallbacks, "onFsDenied">,
): Error {
  const folders = getGrantedFolders(acpId);
  callbacks.onFsDenied?.(acpId, path, operation);
  const listed = folders.length > 0 ? folders.join(", ") : "nenhuma pasta liberada";
  return new Error(
    `acesso negado: ${path} está fora das pastas de trabalho liberadas do agente (${listed}). ` +
      "Peça ao usuário para adicionar a pasta ao workspace do agente (ou use session/request_permission).",
  );
}

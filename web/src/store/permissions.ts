// Permission policy: approve an agent's tool call at once or queue it for the
// user, and grant the folders of approved tool calls to the folder guard.

import {
  isInsideGrantedFolders,
  pathsInsideOnDisk,
  setAttachedFiles,
  setGrantedFolders,
  type DiffEntry,
  type FsOperation,
  type ToolCallFields,
} from "../acp";
import { translate } from "../i18n/setup";
import {
  addNotice,
  agentFolders,
  findAgent,
  findAgentByAcpId,
  getState,
  setState,
} from "./access";
import { attachedFilesOf } from "./attachments";
import { newId } from "./ids";
import type {
  AgentRecord,
  PendingPermission,
  PermissionOptionInfo,
  PermissionOutcomeValue,
  PermissionRequestParams,
} from "./types";

export interface PermissionAnswer {
  outcome: PermissionOutcomeValue;
}

export interface FolderGrant {
  once: boolean;
  toolCallId?: string;
}

/** Answer functions of the requests waiting for the user, by pending id. Never saved. */
const permissionAnswers = new Map<string, (answer: PermissionAnswer) => void>();

/** Folders granted by approvals, per agent id, in the order first granted. Never saved. */
const folderGrants = new Map<string, Map<string, FolderGrant>>();

const CANCELLED: PermissionAnswer = { outcome: { outcome: "cancelled" } };

export function grantsOf(agentId: string): ReadonlyMap<string, FolderGrant> {
  return folderGrants.get(agentId) ?? new Map();
}

/** Every path a tool call touches: its locations, then the files of its diffs. */
export function toolCallPaths(toolCall: ToolCallFields): string[] {
  return [
    ...(toolCall.locations ?? []).map((loc) => loc.path),
    ...diffsOf(toolCall).map((diff) => diff.path),
  ];
}

function diffsOf(toolCall: ToolCallFields): DiffEntry[] {
  return (toolCall.content ?? []).filter((entry): entry is DiffEntry => entry.type === "diff");
}

/** The option taken without asking: allow once, else allow always, else the first. */
export function automaticChoice(options: PermissionOptionInfo[]): PermissionOptionInfo | undefined {
  return (
    options.find((o) => o.kind === "allow_once") ??
    options.find((o) => o.kind === "allow_always") ??
    options[0]
  );
}

/** The folders handed to the guard: the agent's own, then those granted by approvals. */
export function guardFolders(agent: AgentRecord): string[] {
  return [...agentFolders(agent), ...grantsOf(agent.id).keys()];
}

/** Hand the agent's current folders, and the files attached for it, to the page-side guard. */
export function syncGuard(agentId: string): void {
  const agent = findAgent(agentId);
  if (!agent || !agent.acpId) return;
  setGrantedFolders(agent.acpId, guardFolders(agent));
  setAttachedFiles(agent.acpId, attachedFilesOf(agent));
}

function isRoot(path: string): boolean {
  return path === "/" || /^[A-Za-z]:$/.test(path);
}

/**
 * The folder a file lies in. Both separators count on every platform, so a
 * drive root written either way is recognised and never granted.
 */
export function grantParent(path: string): string {
  const rest = path.replace(/[/\\]+$/, "");
  const last = Math.max(rest.lastIndexOf("/"), rest.lastIndexOf("\\"));
  if (last === -1) return rest === "" ? "/" : rest;
  if (last === 0) return rest[0];
  return rest.slice(0, last);
}

/** The folder a granted path opens, or null when it would open a whole drive. */
export function folderToGrant(path: string): string | null {
  const namesFolder = path.endsWith("/") || path.endsWith("\\");
  let trimmed = path.replace(/[/\\]+$/, "");
  if (trimmed === "") trimmed = path;
  if (isRoot(trimmed)) return null;
  const folder = namesFolder ? trimmed : grantParent(trimmed);
  if (folder === "" || isRoot(folder)) return null;
  return folder;
}

/** Record the folders of an approved tool call as grants, then refresh the guard. */
export function grantFolders(agentId: string, params: PermissionRequestParams, optionId: string): void {
  const option = params.options.find((o) => o.optionId === optionId);
  if (!option || (option.kind !== "allow_once" && option.kind !== "allow_always")) return;
  const paths = toolCallPaths(params.toolCall);
  if (paths.length === 0) return;
  const once = option.kind === "allow_once";
  let grants = folderGrants.get(agentId);
  if (!grants) {
    grants = new Map();
    folderGrants.set(agentId, grants);
  }
  for (const p of paths) {
    const folder = folderToGrant(p);
    if (folder === null) continue;
    const grant: FolderGrant = once ? { once: true, toolCallId: params.toolCall.toolCallId } : { once: false };
    grants.set(folder, grant); // Map keeps the first position on overwrite.
  }
  syncGuard(agentId);
}

function dropGrants(agentId: string, drop: (folder: string, grant: FolderGrant) => boolean): boolean {
  const grants = folderGrants.get(agentId);
  if (!grants) return false;
  let removed = false;
  for (const [folder, grant] of [...grants]) {
    if (drop(folder, grant)) {
      grants.delete(folder);
      removed = true;
    }
  }
  if (grants.size === 0) folderGrants.delete(agentId);
  if (removed) syncGuard(agentId);
  return removed;
}

/** The tool call ended: its allow-once grants go. */
export function releaseToolCallGrants(agentId: string, toolCallId: string): boolean {
  return dropGrants(agentId, (_f, g) => g.once && g.toolCallId === toolCallId);
}

/** The turn ended: every allow-once grant of the agent goes. */
export function releaseOnceGrants(agentId: string): boolean {
  return dropGrants(agentId, (_f, g) => g.once);
}

function sameOrInsideText(folder: string, removed: string): boolean {
  const norm = (p: string) => p.replace(/\\/g, "/").replace(/\/+$/, "");
  const f = norm(folder);
  const r = norm(removed);
  return r !== "" && (f === r || f.startsWith(`${r}/`));
}

/**
 * A folder was taken from the agent: grants at or below it go too, or an
 * "always" approval would keep the removed folder open. The textual check
 * runs at once; the guard's own path test then catches spellings that only
 * match after normalising.
 */
export async function dropGrantsInside(agentId: string, removed: string): Promise<void> {
  dropGrants(agentId, (folder) => sameOrInsideText(folder, removed));
  const grants = folderGrants.get(agentId);
  if (!grants || grants.size === 0) return;
  const inside = new Set<string>();
  for (const folder of grants.keys()) {
    if (await isInsideGrantedFolders(folder, [removed])) inside.add(folder);
  }
  if (inside.size > 0) dropGrants(agentId, (folder) => inside.has(folder));
}

/** Forget every grant of the agent (it is being closed). */
export function clearFolderGrants(agentId: string): void {
  folderGrants.delete(agentId);
}

/** Kinds of tool call that act on the files they name, and on nothing else. */
const FILE_KINDS: ReadonlySet<unknown> = new Set(["read", "edit", "delete", "move", "search"]);
/** Kinds that change something, which the mode "plan" never lets through by itself. */
const CHANGING_KINDS: ReadonlySet<unknown> = new Set(["edit", "delete", "move", "execute"]);

/** What the automatic decision looks at. */
interface ToolCallFacts {
  mode: string | undefined;
  sovereign: boolean;
  kind: unknown;
  hasDiff: boolean;
  /** At least one path, and every one inside the agent's own folders (text and disk). */
  inside: () => Promise<boolean>;
}

/**
 * Whether a tool call is approved without asking. "auto" with the sovereign
 * flag approves everything. Otherwise only a tool call that acts on the files
 * it names, all of them inside: the locations of a command, a fetch or an
 * unnamed kind do not bound what it does. In "plan" (the agent's own or the
 * page's) nothing that changes files or runs commands goes by itself.
 */
async function approvesByItself(facts: ToolCallFacts): Promise<boolean> {
  if (facts.mode === "auto" && facts.sovereign) return true;
  if (facts.mode === "plan" && (CHANGING_KINDS.has(facts.kind) || facts.hasDiff)) return false;
  if (!FILE_KINDS.has(facts.kind)) return false;
  return facts.inside();
}

/** Inside by the page's textual test and again with links followed by the host; both must agree. */
async function allInside(paths: string[], folders: string[]): Promise<boolean> {
  if (paths.length === 0) return false;
  const results = await Promise.all(paths.map((p) => isInsideGrantedFolders(p, folders)));
  return results.every(Boolean) && (await pathsInsideOnDisk(paths, folders));
}

/**
 * Decisions of one connection are made one after the other, so that requests
 * wait for the user in the order they came even though the path tests are
 * asynchronous.
 */
const decisionChains = new Map<string, Promise<unknown>>();

/** The agent asks to run a tool call: approve it by rule, or queue it for the user. */
export function onRequestPermission(
  acpId: string,
  params: PermissionRequestParams,
): Promise<PermissionAnswer> {
  const previous = decisionChains.get(acpId) ?? Promise.resolve();
  let decided!: () => void;
  const turn = new Promise<void>((r) => (decided = r));
  decisionChains.set(acpId, turn);
  return previous.then(() =>
    decide(acpId, params, () => {
      decided();
      if (decisionChains.get(acpId) === turn) decisionChains.delete(acpId);
    }),
  );
}

async function decide(
  acpId: string,
  params: PermissionRequestParams,
  done: () => void,
): Promise<PermissionAnswer> {
  let outcome: { answer: Promise<PermissionAnswer> };
  try {
    outcome = await decideNow(acpId, params);
  } finally {
    done();
  }
  return outcome.answer;
}

/** Decide; a queued request's answer comes later, when the user gives it. */
async function decideNow(
  acpId: string,
  params: PermissionRequestParams,
): Promise<{ answer: Promise<PermissionAnswer> }> {
  const agent = findAgentByAcpId(acpId);
  if (!agent) return { answer: Promise.resolve(CANCELLED) };
  const choice = automaticChoice(params.options);
  const toolCall = params.toolCall;
  let inside: Promise<boolean> | null = null;
  const factsOf = (a: AgentRecord): ToolCallFacts => ({
    mode: a.modes?.currentModeId,
    sovereign: a.sovereign,
    kind: toolCall.kind,
    hasDiff: diffsOf(toolCall).length > 0,
    // Tested once, and only when the rule needs it.
    inside: () => (inside ??= allInside(toolCallPaths(toolCall), agentFolders(a))),
  });
  const approved = await approvesByItself(factsOf(agent));

  // The agent may have been closed or replaced, or its mode changed, while the
  // paths were tested: an approval must also hold for the agent as it is now.
  const current = findAgentByAcpId(acpId);
  if (!current) return { answer: Promise.resolve(CANCELLED) };
  const automatic = approved && (await approvesByItself(factsOf(current)));

  if (automatic && choice) {
    grantFolders(current.id, params, choice.optionId);
    return { answer: Promise.resolve({ outcome: { outcome: "selected", optionId: choice.optionId } }) };
  }

  const answer = new Promise<PermissionAnswer>((resolve) => {
    const pending: PendingPermission = { id: newId(), params };
    permissionAnswers.set(pending.id, resolve);
    setState((s) => ({
      permissions: {
        ...s.permissions,
        [current.id]: [...(s.permissions[current.id] ?? []), pending],
      },
    }));
  });
  return { answer };
}

/** The user's answer to the agent's oldest waiting request. */
export function respondPermission(agentId: string, outcome: PermissionOutcomeValue): void {
  const list = getState().permissions[agentId] ?? [];
  const oldest = list[0];
  if (!oldest) return;
  setState((s) => ({
    permissions: {
      ...s.permissions,
      [agentId]: (s.permissions[agentId] ?? []).filter((p) => p.id !== oldest.id),
    },
  }));
  const answer = permissionAnswers.get(oldest.id);
  permissionAnswers.delete(oldest.id);
  if (outcome.outcome === "selected" && findAgent(agentId)) {
    grantFolders(agentId, oldest.params, outcome.optionId);
  }
  answer?.({ outcome });
}

/** Answer every waiting request of the agent as cancelled, oldest first. */
export function cancelPendingPermissions(agentId: string): void {
  const list = getState().permissions[agentId];
  if (!list || list.length === 0) return;
  setState((s) => ({ permissions: { ...s.permissions, [agentId]: [] } }));
  for (const p of list) {
    const answer = permissionAnswers.get(p.id);
    permissionAnswers.delete(p.id);
    answer?.(CANCELLED);
  }
}

/** The guard refused a file access: say so in the agent's chat. */
export function onFsDenied(acpId: string, path: string, operation: FsOperation): void {
  const agent = findAgentByAcpId(acpId);
  if (!agent) return;
  const op = translate(operation === "read" ? "agent.fs_read" : "agent.fs_write");
  addNotice(agent.id, translate("agent.fs_denied", { op, path }));
}

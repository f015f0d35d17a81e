// Files the user attached to an agent's prompts. The agent may read each of
// them (never write, never what lies beside it) wherever it lies, for as long
// as the agent exists: the grants are kept in its record, so a session
// restored after a restart may read them again. Each is held at the place it
// led to when the prompt was sent, so a link put at its name or on its way
// afterwards opens nothing new, and as the file that lay there (its identity),
// so another file renamed or linked onto that name opens nothing either. A
// grant without an identity (saved before grants kept one) would open the
// name alone: it is dropped.

import { setAttachedFiles, type AttachedFile } from "../acp";
import { resolveAttachedFiles, type AttachedPlace } from "../lib/host/commands";
import { findAgent, updateAgent } from "./access";
import type { AgentRecord } from "./types";

/** Attached files an agent keeps; past this, the oldest grant goes first. */
export const MAX_ATTACHED_FILES = 256;

function isAttachedFile(v: unknown): v is AttachedFile {
  if (v === null || typeof v !== "object") return false;
  const f = v as Record<string, unknown>;
  return (
    typeof f.path === "string" &&
    f.path !== "" &&
    typeof f.place === "string" &&
    f.place.startsWith("/") &&
    typeof f.identity === "string" &&
    f.identity !== ""
  );
}

/**
 * The agent's attached files, newest last; what a damaged saved state holds
 * beyond them, and grants without the file's identity, are left out.
 */
export function attachedFilesOf(agent: Pick<AgentRecord, "attachedFiles">): AttachedFile[] {
  const list = Array.isArray(agent.attachedFiles) ? agent.attachedFiles.filter(isAttachedFile) : [];
  return list.slice(-MAX_ATTACHED_FILES);
}

/**
 * `kept` with `added` after it: each path and place once, at its latest (the
 * file that lay there when it was last attached), at most MAX_ATTACHED_FILES.
 */
export function withAttachedFiles(kept: readonly AttachedFile[], added: readonly AttachedFile[]): AttachedFile[] {
  const key = (f: AttachedFile) => `${f.path}\0${f.place}`;
  const latest = new Map<string, AttachedFile>();
  for (const f of [...kept, ...added]) {
    latest.delete(key(f));
    latest.set(key(f), { path: f.path, place: f.place, identity: f.identity });
  }
  return [...latest.values()].slice(-MAX_ATTACHED_FILES);
}

/**
 * Grants the agent the files attached to a prompt it is being sent: the files
 * that lie where they lead now. A path that leads to no regular file is
 * granted nothing; when the host cannot tell, nothing is granted and the
 * prompt still goes (the agent is then refused the files as before).
 */
export async function grantAttachedFiles(agentId: string, paths: readonly string[]): Promise<void> {
  const asked = [...new Set(paths)].slice(-MAX_ATTACHED_FILES);
  if (asked.length === 0 || !findAgent(agentId)) return;
  let found: (AttachedPlace | null)[];
  try {
    found = await resolveAttachedFiles(asked);
  } catch (err) {
    console.warn("[acp] attached files could not be granted", err);
    return;
  }
  const added = asked.flatMap((path, i) => {
    const file = found[i];
    return file ? [{ path, place: file.place, identity: file.identity }] : [];
  });
  if (added.length === 0) return;
  updateAgent(agentId, (a) => ({ attachedFiles: withAttachedFiles(attachedFilesOf(a), added) }));
  const agent = findAgent(agentId);
  if (agent?.acpId) setAttachedFiles(agent.acpId, attachedFilesOf(agent));
}

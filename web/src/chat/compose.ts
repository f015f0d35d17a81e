// The composer's decisions, kept apart from the view: where a mention is being
// typed, which agents it may name, and what one sent message turns into
// (a direct bus message, mentions forwarded over the bus, or a prompt).

export interface MentionState {
  query: string;
  /** Index of the "@" in the draft. */
  start: number;
}

export interface AgentLike {
  id: string;
  name: string;
  exited: boolean;
}

export const MAX_MENTION_CANDIDATES = 6;
export const MIN_ROWS = 2;
export const MAX_ROWS = 8;

const MENTION_AT_CARET = /(^|\s)@((?:[\p{L}\p{N}._-][\p{L}\p{N} ._-]*)?)$/u;
const DIRECT_ADDRESS = /^@([^:\n]{1,40}):\s*([\s\S]+)$/;

/** The mention being typed just before the caret, if any. */
export function findMention(draft: string, caret: number): MentionState | null {
  const m = MENTION_AT_CARET.exec(draft.slice(0, caret));
  if (!m) return null;
  const query = m[2];
  return { query, start: caret - query.length - 1 };
}

/** Live agents other than `selfId` whose name contains the query; at most six, in store order. */
export function mentionCandidates<A extends AgentLike>(agents: readonly A[], selfId: string, query: string): A[] {
  const q = query.toLowerCase();
  const out: A[] = [];
  for (const a of agents) {
    if (a.id === selfId || a.exited) continue;
    if (!a.name.toLowerCase().includes(q)) continue;
    out.push(a);
    if (out.length === MAX_MENTION_CANDIDATES) break;
  }
  return out;
}

/** The draft after picking `name` for the open mention; an agent picked at the start becomes a direct address. */
export function applyMentionPick(draft: string, mention: MentionState, caret: number, name: string): string {
  const before = draft.slice(0, mention.start);
  const after = draft.slice(caret);
  const separator = mention.start === 0 ? ": " : " ";
  return `${before}@${name}${separator}${after}`;
}

export function textareaRows(draft: string): number {
  return Math.min(MAX_ROWS, Math.max(MIN_ROWS, draft.split("\n").length));
}

/** Earlier paths first, then the new ones, each path once. */
export function mergeAttachments(existing: readonly string[], added: readonly string[]): string[] {
  return Array.from(new Set([...existing, ...added]));
}

// A dropped uri-list is read by the one module that also writes file links.
export { uriListPaths } from "../lib/fileUri";

/** The draft with a transcript added: the transcript alone on a blank draft, else after one space. */
export function appendTranscript(draft: string, transcript: string): string {
  if (transcript === "") return draft;
  const trimmed = draft.trim();
  return trimmed === "" ? transcript : `${trimmed} ${transcript}`;
}

export type BusKindSent = "task" | "question";

export type SendAction =
  | { type: "bus"; toId: string; kind: BusKindSent; text: string }
  | { type: "queue"; text: string; meta?: { displayText?: string; attachments?: string[] } };

export interface SendInput<A extends AgentLike> {
  text: string;
  attachments: readonly string[];
  selfId: string;
  agents: readonly A[];
  /** The "Attached files" heading in the current language. */
  attachedLabel: string;
  /** The note that tells the agent the mentioned names are agents. */
  mentionNote: (names: string) => string;
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/**
 * What sending the (already trimmed) text does, in order. Empty when there is
 * nothing to send.
 */
export function planSend<A extends AgentLike>(input: SendInput<A>): SendAction[] {
  const { text, attachments, selfId, agents } = input;
  if (text === "" && attachments.length === 0) return [];
  const others = agents.filter((a) => a.id !== selfId && !a.exited);

  const direct = DIRECT_ADDRESS.exec(text);
  if (direct) {
    const wanted = direct[1].trim().toLowerCase();
    // A blank name ("@ : ...") addresses nobody; it must not match every agent.
    const target = wanted === "" ? undefined : others.find((a) => a.name.toLowerCase().startsWith(wanted));
    if (target) {
      let body = direct[2].trim();
      if (attachments.length > 0) {
        body += `\n\n${input.attachedLabel}:\n${attachments.join("\n")}`;
      }
      return [{ type: "bus", toId: target.id, kind: body.endsWith("?") ? "question" : "task", text: body }];
    }
  }

  const lower = text.toLowerCase();
  const mentioned = others.filter((a) => a.name !== "" && lower.includes(`@${a.name.toLowerCase()}`));
  if (mentioned.length > 0) {
    const kind: BusKindSent = /\?\s*$/.test(text) ? "question" : "task";
    let cleaned = text;
    for (const a of mentioned) {
      cleaned = cleaned.replace(new RegExp(`@(${escapeRegExp(a.name)})`, "gi"), "$1");
    }
    const actions: SendAction[] = mentioned.map((a) => ({ type: "bus", toId: a.id, kind, text: cleaned }));
    const note = input.mentionNote(mentioned.map((a) => a.name).join(", "));
    actions.push({
      type: "queue",
      text: `${cleaned}\n\n${note}`,
      meta: attachments.length > 0 ? { displayText: cleaned, attachments: [...attachments] } : { displayText: cleaned },
    });
    return actions;
  }

  return [
    attachments.length > 0
      ? { type: "queue", text, meta: { attachments: [...attachments] } }
      : { type: "queue", text },
  ];
}

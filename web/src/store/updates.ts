// Session updates streamed by an agent during a turn: message and thought
// chunks, tool calls (with consecutive reads folded into one item and to-do
// lists lifted into the plan), plans, usage and mode changes. What they
// remember between updates is kept in the agent's turn record.

import {
  type ContentBlock,
  type DiffEntry,
  type ModeUpdate,
  type SessionNotification,
  type ToolCallFields,
  type ToolCallUpdate,
  type UsageUpdate,
} from "../acp";
import { announceFileChanged } from "../lib/pageEvents";
import { translate } from "../i18n/setup";
import { findAgent, findAgentByAcpId, getState, setState, setStateInFrame, updateAgent } from "./access";
import { newId } from "./ids";
import { releaseToolCallGrants } from "./permissions";
import { joinHold, withHeldGrowth } from "./growing-text";
import { forgetStreaming, turnRecord, type StreamRole, type TurnRecord } from "./turn-records";
import { costGuard, countToolCall } from "./turns";
import type { ChatItem, MessageItem, PlanEntry, ToolCallContentEntry, ToolCallItem } from "./types";

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function chatOf(agentId: string): ChatItem[] {
  return getState().messages[agentId] ?? [];
}

/** Replaces an agent's chat. */
function setChat(agentId: string, items: ChatItem[]): void {
  setState((s) => ({ messages: { ...s.messages, [agentId]: items } }));
}

export function onSessionUpdate(acpId: string, params: SessionNotification): void {
  const agent = findAgentByAcpId(acpId);
  if (!agent) return;
  if (params.sessionId !== agent.sessionId) {
    console.warn("[acp] update for unexpected sessionId — applying anyway");
  }
  if (agent.status === "thinking") updateAgent(agent.id, { status: "running" });
  const update = params.update;
  switch (update.sessionUpdate) {
    case "agent_message_chunk":
      onChunk(agent.id, "assistant", update.content, update.messageId);
      break;
    case "agent_thought_chunk":
      onChunk(agent.id, "thought", update.content, update.messageId);
      break;
    case "tool_call":
    case "tool_call_update":
      onToolCall(agent.id, update);
      break;
    case "plan":
      forgetStreaming(agent.id);
      // Kept as sent: an unknown status or priority is the view's to show.
      applyPlan(agent.id, update.entries as PlanEntry[]);
      break;
    case "usage_update":
      onUsage(agent.id, update);
      break;
    case "current_mode_update":
      onModeUpdate(agent.id, update);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Message and thought chunks

function onChunk(
  agentId: string,
  role: StreamRole,
  block: ContentBlock,
  givenMessageId: string | null | undefined,
): void {
  const text = block.type === "text" ? block.text : "";
  if (text === "") return;
  // An empty message id counts as none.
  const messageId = givenMessageId || undefined;

  // Most chunks continue the message already growing: they join its hold,
  // without reading or copying the chat.
  const continues = (held: MessageItem) =>
    held.role === role &&
    (messageId !== undefined ? held.messageId === messageId : turnRecord(agentId).streaming[role] === held.id);
  if (joinHold(getState().messages, agentId, continues, text)) return;

  const chat = chatOf(agentId);

  let index = -1;
  if (messageId !== undefined) {
    for (let i = chat.length - 1; i >= 0; i--) {
      const it = chat[i];
      if (it.type === "message" && it.role === role && it.messageId === messageId) {
        index = i;
        break;
      }
    }
  } else {
    const current = turnRecord(agentId).streaming[role];
    if (current !== undefined) {
      for (let i = chat.length - 1; i >= 0; i--) {
        if (chat[i].id === current) {
          index = i;
          break;
        }
      }
    }
  }

  // A growing item reaches the views once a frame (any reader of the store
  // has it at once); a new one at once, in the same render as the status it ends.
  if (index >= 0) {
    setStateInFrame((s) => ({ messages: withHeldGrowth(s.messages, agentId, chat, index, text) }));
    return;
  }

  const item: MessageItem = { type: "message", id: newId(), role, text };
  if (messageId !== undefined) item.messageId = messageId;
  else turnRecord(agentId).streaming[role] = item.id;
  setChat(agentId, [...chat, item]);
}

// ---------------------------------------------------------------------------
// Tool calls

/** A file read, judged on whatever fields it has: an update or an item holding all received so far. */
export function isReadToolCall(t: Record<string, unknown> | undefined | null): boolean {
  if (!t) return false;
  if (t.kind === "read") return true;
  if (t.title === "read_file") return true;
  if (typeof t.title === "string" && t.title.startsWith("Read `")) return true;
  return isPlainObject(t.rawInput) && t.rawInput.variant === "ReadFile";
}

function nonEmpty<T>(list: T[] | null | undefined): list is T[] {
  return list !== null && list !== undefined && list.length > 0;
}

function withoutTag(u: ToolCallUpdate): Omit<ToolCallUpdate, "sessionUpdate"> {
  const { sessionUpdate: _tag, ...rest } = u;
  return rest;
}

/** A new chat item for a tool call; the page's own `type` and `id` are never taken from the agent. */
function newToolItem(status: string, u: ToolCallUpdate): ToolCallItem {
  return { status, ...u, type: "tool_call", id: newId() } as ToolCallItem;
}

type Location = { path: string; [key: string]: unknown };

function mergeLocations(earlier: unknown, added: unknown): Location[] {
  const out: Location[] = [];
  const at = new Map<string, number>();
  for (const list of [earlier, added]) {
    if (!Array.isArray(list)) continue;
    for (const loc of list) {
      if (!isPlainObject(loc)) continue;
      const path = typeof loc.path === "string" ? loc.path : "";
      const seen = at.get(path);
      if (seen !== undefined) out[seen] = loc as Location;
      else {
        at.set(path, out.length);
        out.push(loc as Location);
      }
    }
  }
  return out;
}

/**
 * A tool call announced or updated. Each step below may end the update's
 * journey: a follow-up of a read folded into a group only adds to that group,
 * and a call hidden from the chat stops before it is shown.
 */
function onToolCall(agentId: string, u: ToolCallUpdate): void {
  const announce = u.sessionUpdate === "tool_call";
  const record = turnRecord(agentId);
  // A tool call ends the message streaming before it: the next chunk starts a new one.
  if (announce) forgetStreaming(agentId);
  else noteReadUpdate(record, u);

  if (!announce && record.groupedReads.has(u.toolCallId)) {
    followUpGroupedRead(agentId, record, u);
    return;
  }
  liftTodoList(agentId, record, u);
  if (announce) groupWithPreviousRead(agentId, record, u);
  if (record.hiddenToolCalls.has(u.toolCallId)) {
    removeFromChat(agentId, u.toolCallId);
    return;
  }
  announceChangedFiles(u);
  releaseGrantsOnceSettled(agentId, u);
  showToolCall(agentId, u);
}

/** Remembers a read that got an update without failing: the next read may be grouped with it. */
function noteReadUpdate(record: TurnRecord, u: ToolCallUpdate): void {
  if (isReadToolCall(u) && u.status !== "failed") record.updatedReads.add(u.toolCallId);
}

/**
 * An update of a read folded into the group before it: a failed one is shown
 * on its own, one with files or content adds them to the group, which then
 * counts as done.
 */
function followUpGroupedRead(agentId: string, record: TurnRecord, u: ToolCallUpdate): void {
  const { toolCallId } = u;
  releaseToolCallGrants(agentId, toolCallId);
  if (u.status === "failed") {
    record.groupedReads.delete(toolCallId);
    record.hiddenToolCalls.delete(toolCallId);
    setChat(agentId, [...chatOf(agentId), newToolItem("failed", u)]);
    return;
  }
  if (!nonEmpty(u.locations) && !nonEmpty(u.content)) return;
  record.groupedReads.delete(toolCallId);
  const chat = chatOf(agentId);
  let index = -1;
  for (let i = chat.length - 1; i >= 0; i--) {
    const it = chat[i];
    if (it.type === "tool_call" && isReadToolCall(it)) {
      index = i;
      break;
    }
  }
  if (index < 0) return;
  const item = chat[index] as ToolCallItem;
  const locations = mergeLocations(item.locations, u.locations);
  const content = [
    ...(Array.isArray(item.content) ? item.content : []),
    // The item keeps the entries as the agent sent them.
    ...((u.content ?? []) as ToolCallContentEntry[]),
  ];
  const next = chat.slice();
  next[index] = {
    ...item,
    status: "completed",
    locations,
    content,
    title: translate("agent.read_group", { n: locations.length }),
  };
  setChat(agentId, next);
}

/**
 * Makes the to-do list a tool call carries the agent's plan, and hides the
 * call from the chat. It is still a tool call of the turn: it counts toward
 * the cap the first time it is seen.
 */
function liftTodoList(agentId: string, record: TurnRecord, u: ToolCallUpdate): void {
  const todos = findTodoList(u);
  if (!todos) return;
  const hidden = record.hiddenToolCalls;
  const alreadyCounted =
    hidden.has(u.toolCallId) ||
    chatOf(agentId).some((it) => it.type === "tool_call" && it.toolCallId === u.toolCallId);
  hidden.add(u.toolCallId);
  if (!alreadyCounted) countToolCall(agentId);
  applyPlan(agentId, todos);
}

/**
 * Folds an announced read into the read shown last in this turn, once that
 * one has finished or had an update: the new read is hidden and its follow-ups
 * add to the group.
 */
function groupWithPreviousRead(agentId: string, record: TurnRecord, u: ToolCallUpdate): void {
  if (!isReadToolCall(u) || record.hiddenToolCalls.has(u.toolCallId)) return;
  const chat = chatOf(agentId);
  const last = chat[chat.length - 1];
  if (
    last &&
    chat.length - 1 >= record.startIndex &&
    last.type === "tool_call" &&
    isReadToolCall(last) &&
    last.status !== "failed" &&
    (last.status === "completed" ||
      (typeof last.toolCallId === "string" && record.updatedReads.has(last.toolCallId)))
  ) {
    record.groupedReads.add(u.toolCallId);
    record.hiddenToolCalls.add(u.toolCallId);
    countToolCall(agentId);
  }
}

/** Takes a hidden tool call's item out of the chat, if one was shown before it was known to hide. */
function removeFromChat(agentId: string, toolCallId: string): void {
  const chat = chatOf(agentId);
  const kept = chat.filter((it) => !(it.type === "tool_call" && it.toolCallId === toolCallId));
  if (kept.length !== chat.length) setChat(agentId, kept);
}

/** Tells open editors about the files a finished edit, move or delete (or any diff) changed. */
function announceChangedFiles(u: ToolCallUpdate): void {
  if (u.status !== "completed" && u.status !== undefined) return;
  const kind = u.kind;
  const diffs = (u.content ?? []).filter((e): e is DiffEntry => e.type === "diff");
  if (kind === "edit" || kind === "move" || kind === "delete" || diffs.length > 0) {
    for (const { path } of [...diffs, ...(u.locations ?? [])]) {
      if (path !== "") announceFileChanged(path);
    }
  }
}

/** Lets go of the permissions granted for a call once it has finished, failed, or reported what it did. */
function releaseGrantsOnceSettled(agentId: string, u: ToolCallUpdate): void {
  const { status } = u;
  if (
    status === "completed" ||
    status === "failed" ||
    (status === undefined && (nonEmpty(u.locations) || nonEmpty(u.content)))
  ) {
    releaseToolCallGrants(agentId, u.toolCallId);
  }
}

/** Merges the update into the call's item, or adds a new item (counted toward the turn's cap). */
function showToolCall(agentId: string, u: ToolCallUpdate): void {
  const chat = chatOf(agentId);
  const index = chat.findIndex((it) => it.type === "tool_call" && it.toolCallId === u.toolCallId);
  if (index >= 0) {
    const item = chat[index];
    const next = chat.slice();
    next[index] = { ...item, ...withoutTag(u), type: "tool_call", id: item.id } as ToolCallItem;
    setChat(agentId, next);
    return;
  }
  setChat(agentId, [...chat, newToolItem("pending", u)]);
  countToolCall(agentId);
}

// ---------------------------------------------------------------------------
// To-do lists carried by tool calls

function normaliseStatus(v: unknown): PlanEntry["status"] {
  const s = v === undefined || v === null ? "" : String(v).toLowerCase();
  if (s === "completed" || s === "done") return "completed";
  if (s === "in_progress" || s === "active" || s === "doing") return "in_progress";
  return "pending";
}

function normalisePriority(v: unknown): PlanEntry["priority"] {
  const s = v === undefined || v === null ? "" : String(v).toLowerCase();
  return s === "high" || s === "low" ? s : "medium";
}

function tableEntries(candidate: unknown): PlanEntry[] | null {
  if (!isPlainObject(candidate) || !("__crushed__" in candidate)) return null;
  // The table travels inside the marker member; some agents put its lists beside it.
  const inner = isPlainObject(candidate.__crushed__) ? candidate.__crushed__ : candidate;
  const fields = inner.fields;
  const rows = inner.rows;
  if (!Array.isArray(fields) || !Array.isArray(rows)) return null;
  const ci = fields.indexOf("content");
  if (ci < 0) return null;
  const si = fields.indexOf("status");
  const pi = fields.indexOf("priority");
  const entries: PlanEntry[] = [];
  for (const row of rows) {
    if (!Array.isArray(row)) continue;
    const raw = row[ci];
    const content = raw === undefined || raw === null ? "" : String(raw);
    if (content === "") continue;
    entries.push({
      content,
      status: normaliseStatus(si >= 0 ? row[si] : undefined),
      priority: normalisePriority(pi >= 0 ? row[pi] : undefined),
    });
  }
  return entries.length > 0 ? entries : null;
}

function listEntries(candidate: unknown): PlanEntry[] | null {
  if (!Array.isArray(candidate) || candidate.length === 0) return null;
  for (const el of candidate) {
    if (!isPlainObject(el) || typeof el.content !== "string") return null;
    if (!("status" in el) && !("priority" in el)) return null;
  }
  const entries = (candidate as Record<string, unknown>[])
    .filter((el) => el.content !== "")
    .map((el) => ({
      content: el.content as string,
      status: normaliseStatus(el.status),
      priority: normalisePriority(el.priority),
    }));
  return entries.length > 0 ? entries : null;
}

/** Text with a surrounding Markdown code fence taken off. */
export function stripCodeFence(text: string): string {
  let t = text.trim();
  if (t.startsWith("```")) {
    t = t.slice(3).replace(/^[A-Za-z]*[ \t]*/, "");
    t = t.replace(/```\s*$/, "");
    t = t.trim();
  }
  return t;
}

/** The to-do list a tool call carries in its input, output or text content, if any. */
export function findTodoList(u: ToolCallFields): PlanEntry[] | null {
  const candidates: unknown[] = [u.rawInput, u.rawOutput];
  if (isPlainObject(u.rawInput)) candidates.push(...Object.values(u.rawInput));
  if (isPlainObject(u.rawOutput)) candidates.push(...Object.values(u.rawOutput));
  for (const entry of u.content ?? []) {
    if (entry.type !== "content" || entry.content.type !== "text") continue;
    const text = stripCodeFence(entry.content.text);
    if (!text.startsWith("[") && !text.startsWith("{")) continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      continue;
    }
    candidates.push(parsed);
    if (isPlainObject(parsed)) candidates.push(...Object.values(parsed));
  }
  for (const c of candidates) {
    const found = tableEntries(c) ?? listEntries(c);
    if (found) return found;
  }
  return null;
}

// ---------------------------------------------------------------------------
// Plans

/** Make `entries` the agent's plan, marking entries that changed in the chat. */
export function applyPlan(agentId: string, entries: PlanEntry[]): void {
  const s = getState();
  const previous = new Map<string, string>();
  for (const e of s.plans[agentId] ?? []) {
    if (e && typeof e.content === "string") previous.set(e.content, e.status);
  }
  const chat = s.messages[agentId] ?? [];
  const lastId = chat.length > 0 ? chat[chat.length - 1].id : undefined;
  const anchors = { ...(s.planAnchors[agentId] ?? {}) };
  const added: MessageItem[] = [];

  for (const e of entries) {
    if (!e || typeof e.content !== "string") continue;
    const had = previous.has(e.content);
    if (had && previous.get(e.content) === e.status) continue;
    if (e.status === "in_progress" && lastId !== undefined) {
      anchors[e.content] = lastId;
    } else if (e.status === "completed" && had) {
      const done: MessageItem = { type: "message", id: newId(), role: "task_done", text: e.content };
      added.push(done);
      anchors[e.content] = done.id;
    } else if (e.status === "completed" && lastId !== undefined) {
      anchors[e.content] = lastId;
    }
  }

  setState((st) => ({
    plans: { ...st.plans, [agentId]: entries },
    planAnchors: { ...st.planAnchors, [agentId]: anchors },
    ...(added.length > 0
      ? { messages: { ...st.messages, [agentId]: [...(st.messages[agentId] ?? []), ...added] } }
      : {}),
  }));
}

// ---------------------------------------------------------------------------
// Usage and modes

function onUsage(agentId: string, u: UsageUpdate): void {
  const { used, size, cost } = u;
  if (used != null && size != null) {
    setState((s) => ({ usage: { ...s.usage, [agentId]: { used, size } } }));
  }
  const amount = cost?.amount;
  if (amount != null && amount > 0) costGuard(agentId, amount, cost?.currency ?? "");
}

function onModeUpdate(agentId: string, u: ModeUpdate): void {
  // An empty id counts as none.
  const modeId = u.currentModeId || u.modeId;
  if (!modeId) return;
  const agent = findAgent(agentId);
  if (!agent || !agent.modes) return;
  updateAgent(agentId, (a) =>
    a.modes ? { modes: { ...a.modes, currentModeId: modeId }, modesNative: true } : {},
  );
}

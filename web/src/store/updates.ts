// Session updates streamed by an agent during a turn: message and thought
// chunks, tool calls (with consecutive reads folded into one item and to-do
// lists lifted into the plan), plans, usage and mode changes. The
// page-lifetime trackers live here so that closing an agent can drop them.

import { announceFileChanged } from "../lib/pageEvents";
import { translate } from "../i18n/setup";
import { findAgent, findAgentByAcpId, getState, setState, updateAgent } from "./access";
import { newId } from "./ids";
import { releaseToolCallGrants } from "./permissions";
import { costGuard, countToolCall, turnStartIndex } from "./turns";
import type { ChatItem, MessageItem, PlanEntry, ToolCallItem } from "./types";

type StreamRole = "assistant" | "thought";

/** Chat item id of the message and of the thought each agent is streaming without message ids. */
export const streamingItems = new Map<string, Partial<Record<StreamRole, string>>>();
/** Tool calls that get no chat item of their own: to-do carriers and folded reads. Kept until the agent is closed. */
export const hiddenToolCalls = new Map<string, Set<string>>();
/** Reads folded into an earlier read item whose locations or content have not arrived yet. */
export const groupedReads = new Map<string, Set<string>>();
/** Reads of the current turn that received an update other than a failure. */
export const updatedReads = new Map<string, Set<string>>();

function setOf(table: Map<string, Set<string>>, agentId: string): Set<string> {
  let set = table.get(agentId);
  if (!set) {
    set = new Set();
    table.set(agentId, set);
  }
  return set;
}

/** The next chunk without a message id starts a new item. */
export function forgetStreaming(agentId: string): void {
  streamingItems.delete(agentId);
}

/** A turn starts: streamed items, pending folds and updated reads belong to the previous one. */
export function resetTurnUpdates(agentId: string): void {
  streamingItems.delete(agentId);
  groupedReads.delete(agentId);
  updatedReads.delete(agentId);
}

export function dropUpdateTrackers(agentId: string): void {
  streamingItems.delete(agentId);
  hiddenToolCalls.delete(agentId);
  groupedReads.delete(agentId);
  updatedReads.delete(agentId);
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function chatOf(agentId: string): ChatItem[] {
  return getState().messages[agentId] ?? [];
}

function setChat(agentId: string, items: ChatItem[]): void {
  setState((s) => ({ messages: { ...s.messages, [agentId]: items } }));
}

export function onSessionUpdate(acpId: string, params: unknown): void {
  const agent = findAgentByAcpId(acpId);
  if (!agent) return;
  const p = isPlainObject(params) ? params : {};
  if (p.sessionId !== agent.sessionId) {
    console.warn("[acp] update for unexpected sessionId — applying anyway");
  }
  if (agent.status === "thinking") updateAgent(agent.id, { status: "running" });
  const update = p.update;
  if (!isPlainObject(update)) return;
  switch (update.sessionUpdate) {
    case "agent_message_chunk":
      onChunk(agent.id, "assistant", update);
      break;
    case "agent_thought_chunk":
      onChunk(agent.id, "thought", update);
      break;
    case "tool_call":
    case "tool_call_update":
      onToolCall(agent.id, update);
      break;
    case "plan":
      forgetStreaming(agent.id);
      if (Array.isArray(update.entries)) applyPlan(agent.id, update.entries as PlanEntry[]);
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

function onChunk(agentId: string, role: StreamRole, u: Record<string, unknown>): void {
  const block = u.content;
  const text =
    isPlainObject(block) && block.type === "text" && typeof block.text === "string" ? block.text : "";
  if (text === "") return;
  const messageId = typeof u.messageId === "string" && u.messageId !== "" ? u.messageId : undefined;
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
    const current = streamingItems.get(agentId)?.[role];
    if (current !== undefined) {
      for (let i = chat.length - 1; i >= 0; i--) {
        if (chat[i].id === current) {
          index = i;
          break;
        }
      }
    }
  }

  if (index >= 0) {
    const item = chat[index] as MessageItem;
    const next = chat.slice();
    next[index] = { ...item, text: item.text + text };
    setChat(agentId, next);
    return;
  }

  const item: MessageItem = { type: "message", id: newId(), role, text };
  if (messageId !== undefined) item.messageId = messageId;
  else streamingItems.set(agentId, { ...streamingItems.get(agentId), [role]: item.id });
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

function nonEmptyList(v: unknown): v is unknown[] {
  return Array.isArray(v) && v.length > 0;
}

function withoutTag(u: Record<string, unknown>): Record<string, unknown> {
  const { sessionUpdate: _tag, ...rest } = u;
  return rest;
}

/** A new chat item for a tool call; the page's own `type` and `id` are never taken from the agent. */
function newToolItem(status: string, u: Record<string, unknown>): ToolCallItem {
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

function onToolCall(agentId: string, u: Record<string, unknown>): void {
  const toolCallId = u.toolCallId;
  if (typeof toolCallId !== "string" || toolCallId === "") {
    console.warn("[acp] tool call without toolCallId ignored");
    return;
  }
  const announce = u.sessionUpdate === "tool_call";
  const status = u.status;

  if (announce) forgetStreaming(agentId);
  if (!announce && isReadToolCall(u) && status !== "failed") setOf(updatedReads, agentId).add(toolCallId);

  const grouped = groupedReads.get(agentId);
  if (!announce && grouped?.has(toolCallId)) {
    releaseToolCallGrants(agentId, toolCallId);
    if (status === "failed") {
      grouped.delete(toolCallId);
      hiddenToolCalls.get(agentId)?.delete(toolCallId);
      setChat(agentId, [...chatOf(agentId), newToolItem("failed", u)]);
      return;
    }
    if (!nonEmptyList(u.locations) && !nonEmptyList(u.content)) return;
    grouped.delete(toolCallId);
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
      ...(Array.isArray(u.content) ? (u.content as ToolCallItem["content"] & unknown[]) : []),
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
    return;
  }

  const hidden = setOf(hiddenToolCalls, agentId);
  const todos = findTodoList(u);
  if (todos) {
    // A to-do carrier is hidden from the chat but is still a tool call of the
    // turn: it counts toward the cap the first time it is seen.
    const alreadyCounted =
      hidden.has(toolCallId) ||
      chatOf(agentId).some((it) => it.type === "tool_call" && it.toolCallId === toolCallId);
    hidden.add(toolCallId);
    if (!alreadyCounted) countToolCall(agentId);
    applyPlan(agentId, todos);
  }

  if (announce && isReadToolCall(u) && !hidden.has(toolCallId)) {
    const chat = chatOf(agentId);
    const last = chat[chat.length - 1];
    const start = turnStartIndex.get(agentId) ?? 0;
    if (
      last &&
      chat.length - 1 >= start &&
      last.type === "tool_call" &&
      isReadToolCall(last) &&
      last.status !== "failed" &&
      (last.status === "completed" ||
        (typeof last.toolCallId === "string" && updatedReads.get(agentId)?.has(last.toolCallId) === true))
    ) {
      setOf(groupedReads, agentId).add(toolCallId);
      hidden.add(toolCallId);
      countToolCall(agentId);
    }
  }

  if (hidden.has(toolCallId)) {
    const chat = chatOf(agentId);
    const kept = chat.filter((it) => !(it.type === "tool_call" && it.toolCallId === toolCallId));
    if (kept.length !== chat.length) setChat(agentId, kept);
    return;
  }

  const hasLocations = nonEmptyList(u.locations);
  const hasContent = nonEmptyList(u.content);
  if (status === "completed" || status === undefined) {
    const kind = u.kind;
    const diffs = hasContent
      ? (u.content as unknown[]).filter((e) => isPlainObject(e) && e.type === "diff")
      : [];
    if (kind === "edit" || kind === "move" || kind === "delete" || diffs.length > 0) {
      for (const d of diffs) {
        const path = (d as Record<string, unknown>).path;
        if (typeof path === "string" && path !== "") announceFileChanged(path);
      }
      if (hasLocations) {
        for (const loc of u.locations as unknown[]) {
          const path = isPlainObject(loc) ? loc.path : undefined;
          if (typeof path === "string" && path !== "") announceFileChanged(path);
        }
      }
    }
  }

  if (status === "completed" || status === "failed" || (status === undefined && (hasLocations || hasContent))) {
    releaseToolCallGrants(agentId, toolCallId);
  }

  const chat = chatOf(agentId);
  const index = chat.findIndex((it) => it.type === "tool_call" && it.toolCallId === toolCallId);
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
export function findTodoList(u: Record<string, unknown>): PlanEntry[] | null {
  const candidates: unknown[] = [u.rawInput, u.rawOutput];
  if (isPlainObject(u.rawInput)) candidates.push(...Object.values(u.rawInput));
  if (isPlainObject(u.rawOutput)) candidates.push(...Object.values(u.rawOutput));
  if (Array.isArray(u.content)) {
    for (const entry of u.content) {
      if (!isPlainObject(entry) || entry.type !== "content") continue;
      const block = entry.content;
      if (!isPlainObject(block) || block.type !== "text" || typeof block.text !== "string") continue;
      const text = stripCodeFence(block.text);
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

function onUsage(agentId: string, u: Record<string, unknown>): void {
  const used = Number(u.used);
  const size = Number(u.size);
  if (Number.isFinite(used) && Number.isFinite(size)) {
    setState((s) => ({ usage: { ...s.usage, [agentId]: { used, size } } }));
  }
  const cost = u.cost;
  if (isPlainObject(cost) && typeof cost.amount === "number" && cost.amount > 0) {
    costGuard(agentId, cost.amount, typeof cost.currency === "string" ? cost.currency : "");
  }
}

function onModeUpdate(agentId: string, u: Record<string, unknown>): void {
  const pick = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);
  const modeId = pick(u.currentModeId) ?? pick(u.modeId);
  if (!modeId) return;
  const agent = findAgent(agentId);
  if (!agent || !agent.modes) return;
  updateAgent(agentId, (a) =>
    a.modes ? { modes: { ...a.modes, currentModeId: modeId }, modesNative: true } : {},
  );
}

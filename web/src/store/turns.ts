// The turn engine: prompts sent to an agent, its queue, cancelling, and the
// guards that watch a turn (the tool-call cap and the cost guard). Where a
// reply goes next is not decided here: a turn the agent answered is announced
// through one hook, which the store wires to reply routing when it is made.

import { failureText, postAuditEvent } from "../acp";
import { translate } from "../i18n/setup";
import { fileUriOf } from "../lib/fileUri";
import { lastComponent } from "../lib/pathNames";
import {
  addNotice,
  appendChatItem,
  findAgent,
  getState,
  liveConnection,
  markBusEvent,
  setState,
  updateAgent,
} from "./access";
import { grantAttachedFiles } from "./attachments";
import { newId } from "./ids";
import { cancelPendingPermissions, releaseOnceGrants } from "./permissions";
import { effectiveCostLimit } from "./roles";
import { beginTurn, forgetStreaming, turnRecord } from "./turn-records";
import {
  isOpenToolCall,
  isTurnRunning,
  type ChatItem,
  type MessageItem,
  type PromptMeta,
  type ToolCallStatus,
} from "./types";

export const MAX_TOOL_CALLS_PER_TURN = 150;
/** How long a cancelled turn may take to end before it is ended locally. */
export const CANCEL_GRACE_MS = 4_000;
/** The failure given to a prompt request that the page ends itself. */
export const LOCAL_CANCEL_MARKER = "__nalvo_local_cancel__";
/** Context size assumed when the prompt's answer reports tokens and no size is known. */
export const DEFAULT_CONTEXT_SIZE = 256_000;
export const DEFAULT_COST_LIMIT = 10;
/** Local-storage key holding a cost limit that overrides the default. */
export const COST_LIMIT_KEY = "nalvo_cost_limit";

/** What a turn that the agent answered, without refusing, leaves to pass on. */
export interface TurnReply {
  /** The turn's assistant texts joined by line feeds: where lines for other agents and documents are looked for. */
  lines: string;
  /** The same texts joined by blank lines and trimmed: what a room or an asking agent receives. */
  text: string;
}

export type TurnEndHook = (agentId: string, reply: TurnReply, meta: PromptMeta | undefined) => void;

let turnEndHook: TurnEndHook = () => {};

/**
 * Where the reply of each answered turn goes; called by the store when it is
 * made. The hook runs after the turn's state is settled and before the next
 * queued prompt of the agent starts.
 */
export function onTurnEnd(hook: TurnEndHook): void {
  turnEndHook = hook;
}

// ---------------------------------------------------------------------------
// Queue

export function queuePrompt(agentId: string, text: string, meta?: PromptMeta): void {
  const agent = findAgent(agentId);
  if (!agent || agent.exited) return;
  if (isTurnRunning(agent.status) || agent.connecting) {
    const entry = { id: newId(), text, ...(meta ? { meta } : {}) };
    setState((s) => ({ queued: { ...s.queued, [agentId]: [...(s.queued[agentId] ?? []), entry] } }));
    return;
  }
  sendPrompt(agentId, text, meta).catch((err) => console.warn("[acp] prompt failed", err));
}

export function removeQueued(agentId: string, queuedId: string): void {
  setState((s) => {
    const list = s.queued[agentId];
    if (!list || !list.some((q) => q.id === queuedId)) return {};
    return { queued: { ...s.queued, [agentId]: list.filter((q) => q.id !== queuedId) } };
  });
}

// ---------------------------------------------------------------------------
// A turn

/** The prompt blocks: the text (when there is any), then one link per attached file. */
export function buildPrompt(text: string, attachments: readonly string[] | undefined): Record<string, unknown>[] {
  const blocks: Record<string, unknown>[] = [];
  if (text !== "") blocks.push({ type: "text", text });
  for (const path of attachments ?? []) {
    blocks.push({
      type: "resource_link",
      uri: fileUriOf(path),
      name: lastComponent(path),
    });
  }
  return blocks;
}

export async function sendPrompt(agentId: string, text: string, meta?: PromptMeta): Promise<void> {
  const agent = findAgent(agentId);
  if (!agent || agent.exited || agent.connecting || !agent.acpId) return;
  const conn = liveConnection(agent.acpId);
  if (!conn) return;
  const promptText = typeof text === "string" ? text : String(text ?? "");

  beginTurn(agentId, (getState().messages[agentId] ?? []).length);

  if (!meta?.busId) {
    const item: MessageItem = {
      type: "message",
      id: newId(),
      role: "user",
      text: meta?.displayText ?? promptText,
    };
    if (agent.modes) item.mode = agent.modes.currentModeId;
    if (meta?.attachments) item.attachments = meta.attachments.slice();
    appendChatItem(agentId, item);
  }
  updateAgent(agentId, { status: "thinking" });
  if (meta?.busId) markBusEvent(meta.busId, { delivery: "delivered" });

  const prompt = buildPrompt(promptText, meta?.attachments);
  // The agent may read what it is sent as soon as the prompt reaches it.
  if (meta?.attachments && meta.attachments.length > 0) await grantAttachedFiles(agentId, meta.attachments);
  try {
    const answer = await conn.request("session/prompt", { sessionId: agent.sessionId, prompt });
    finishTurn(agentId, answer, meta);
  } catch (err) {
    failTurn(agentId, err);
  }
  afterTurn(agentId, promptText, meta);
}

/**
 * How a turn's end leaves the tool calls it finds still going on: done when
 * the agent answered the turn, stopped when the turn was asked to stop, failed
 * when the turn failed or its agent or page is gone. A status the agent gave
 * is never changed.
 */
export type ToolCallEnd = Extract<ToolCallStatus, "completed" | "failed" | "cancelled">;

/**
 * The chat with every tool call still going on ended as `to`, the rest kept as
 * it is; the same list when none was going on.
 */
export function endOpenToolCalls(chat: ChatItem[], to: ToolCallEnd): ChatItem[] {
  let next: ChatItem[] | null = null;
  for (let i = 0; i < chat.length; i++) {
    const it = chat[i];
    if (!isOpenToolCall(it)) continue;
    next ??= chat.slice();
    next[i] = { ...it, status: to };
  }
  return next ?? chat;
}

function settleToolCalls(agentId: string, to: ToolCallEnd): void {
  setState((s) => {
    const chat = s.messages[agentId];
    if (!chat) return {};
    const next = endOpenToolCalls(chat, to);
    return next !== chat ? { messages: { ...s.messages, [agentId]: next } } : {};
  });
}

/** The agent's assistant texts of the current turn, in chat order. */
function turnReply(agentId: string): TurnReply {
  const chat = getState().messages[agentId] ?? [];
  const parts = chat
    .slice(turnRecord(agentId).startIndex)
    .filter((it): it is MessageItem => it.type === "message" && it.role === "assistant")
    .map((it) => it.text);
  return { lines: parts.join("\n"), text: parts.join("\n\n").trim() };
}

function readUsageMeta(agentId: string, meta: unknown): void {
  if (!meta || typeof meta !== "object") return;
  const m = meta as Record<string, unknown>;
  const tokens = Number(m.totalTokens);
  if (Number.isFinite(tokens) && tokens > 0) {
    setState((s) => ({
      usage: {
        ...s.usage,
        [agentId]: { used: tokens, size: s.usage[agentId]?.size ?? DEFAULT_CONTEXT_SIZE },
      },
    }));
  }
  const usage = m.usage;
  if (!usage || typeof usage !== "object") return;
  const u = usage as Record<string, unknown>;
  let cost: number | undefined;
  if (typeof u.total_cost_usd === "number") cost = u.total_cost_usd;
  else if (typeof u.costUsdTicks === "number" && u.costIsPartial !== true && u.usageIsIncomplete !== true) {
    cost = u.costUsdTicks / 10_000_000_000;
  }
  if (cost !== undefined && cost > 0) costGuard(agentId, cost, "USD");
}

/** After the last words of a turn the user stopped, once: that it was stopped, not finished. */
function tellStopped(agentId: string): void {
  const record = turnRecord(agentId);
  if (!record.stoppedByUser) return;
  record.stoppedByUser = false;
  addNotice(agentId, translate("agent.turn_stopped"), "info");
}

function finishTurn(agentId: string, answer: unknown, meta: PromptMeta | undefined): void {
  forgetStreaming(agentId);
  updateAgent(agentId, { status: "done" });
  const a = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  // A turn asked to stop is stopped whatever its answer says (an agent may
  // finish its words first): what it left going on did not finish.
  const live = findAgent(agentId) !== undefined;
  const stopped = a.stopReason === "cancelled" || (live && turnRecord(agentId).cancelRequested);
  settleToolCalls(agentId, stopped ? "cancelled" : "completed");
  releaseOnceGrants(agentId);
  if (stopped && live) tellStopped(agentId);
  const refused = a.stopReason === "refusal";
  if ("_meta" in a) readUsageMeta(agentId, a._meta);
  if (refused && findAgent(agentId)) addNotice(agentId, translate("agent.refused"));
  if (meta?.busId) {
    markBusEvent(meta.busId, refused ? { delivery: "read", status: "refused" } : { delivery: "read" });
  }
  if (refused || !findAgent(agentId)) return;
  turnEndHook(agentId, turnReply(agentId), meta);
}

function failTurn(agentId: string, err: unknown): void {
  forgetStreaming(agentId);
  const message = failureText(err);
  // Ended here because the agent never answered its cancel: stopped. Any
  // other failure (the agent's error, its end) fails what was going on.
  const forced = message === LOCAL_CANCEL_MARKER;
  settleToolCalls(agentId, forced ? "cancelled" : "failed");
  releaseOnceGrants(agentId);
  const agent = findAgent(agentId);
  if (!agent || agent.exited) return;
  if (forced) {
    updateAgent(agentId, { status: "done" });
    tellStopped(agentId);
    addNotice(agentId, translate("agent.turn_forced"), "info");
  } else {
    updateAgent(agentId, { status: "error" });
    addNotice(agentId, `${translate("agent.turn_error")}: ${message}`);
  }
}

function afterTurn(agentId: string, promptText: string, meta: PromptMeta | undefined): void {
  const agent = findAgent(agentId);
  if (!agent) return;
  postAuditEvent(agent.sessionId, "workspace_turn", {
    agent: agent.name,
    role: agent.role ?? "generalist",
    toolCalls: turnRecord(agentId).toolCalls,
    promptChars: promptText.length,
    viaBus: !!meta?.busId,
    status: agent.status,
  });
  sendNextQueued(agentId);
}

/** Start the agent's oldest queued prompt, when it can take one. */
export function sendNextQueued(agentId: string): void {
  const agent = findAgent(agentId);
  if (!agent || agent.exited || agent.connecting) return;
  const queue = getState().queued[agentId] ?? [];
  if (queue.length === 0) return;
  const [first, ...rest] = queue;
  setState((s) => ({ queued: { ...s.queued, [agentId]: rest } }));
  sendPrompt(agentId, first.text, first.meta).catch((err) => console.warn("[acp] queued prompt failed", err));
}

// ---------------------------------------------------------------------------
// Cancel and guards

/** Who stops a turn: the user's Stop, or a guard (the tool-call cap, the cost guard) that tells why itself. */
export type CancelSource = "user" | "guard";

export function cancelTurn(agentId: string, by: CancelSource): void {
  const agent = findAgent(agentId);
  if (!agent) return;
  const record = turnRecord(agentId);
  record.cancelRequested = true;
  if (by === "user") record.stoppedByUser = true;
  cancelPendingPermissions(agentId);
  const conn = liveConnection(agent.acpId);
  if (conn) conn.notify("session/cancel", { sessionId: agent.sessionId });
  const turn = record.number;
  setTimeout(() => {
    const a = findAgent(agentId);
    if (!a || !isTurnRunning(a.status)) return;
    if (turnRecord(agentId).number !== turn) return;
    const c = liveConnection(a.acpId);
    const aborted = c && typeof c.abortPending === "function"
      ? c.abortPending("session/prompt", LOCAL_CANCEL_MARKER)
      : 0;
    if (aborted > 0) return; // the turn now fails and ends with the local-cancel notice
    updateAgent(agentId, { status: "done" });
    settleToolCalls(agentId, "cancelled");
    releaseOnceGrants(agentId);
    tellStopped(agentId);
  }, CANCEL_GRACE_MS);
}

/** One more tool call in the agent's current turn; the cap cancels the turn once. */
export function countToolCall(agentId: string): void {
  const record = turnRecord(agentId);
  record.toolCalls += 1;
  if (record.toolCalls === MAX_TOOL_CALLS_PER_TURN && !record.capReached) {
    record.capReached = true;
    if (findAgent(agentId)) addNotice(agentId, translate("agent.toolcap", { n: MAX_TOOL_CALLS_PER_TURN }));
    cancelTurn(agentId, "guard");
  }
}

/** The cost limit set on this machine, or the default. */
export function localCostLimit(): number {
  try {
    const storage = (globalThis as { localStorage?: Storage }).localStorage;
    if (!storage) return DEFAULT_COST_LIMIT;
    const raw = storage.getItem(COST_LIMIT_KEY);
    if (raw === null) return DEFAULT_COST_LIMIT;
    const n = Number(raw);
    return Number.isFinite(n) && n > 0 ? n : DEFAULT_COST_LIMIT;
  } catch {
    return DEFAULT_COST_LIMIT;
  }
}

/** The session's reported cost: a warning at the limit, a hard stop at twice it; each once per agent. */
export function costGuard(agentId: string, amount: number, currency: string): void {
  if (!findAgent(agentId) || !Number.isFinite(amount)) return;
  const limit = effectiveCostLimit(localCostLimit(), getState().orgPolicy);
  const record = turnRecord(agentId);
  if (amount >= 2 * limit && !record.costStopped) {
    record.costStopped = true;
    addNotice(agentId, translate("agent.cost_stopped", { amount: amount.toFixed(2), currency }));
    cancelTurn(agentId, "guard");
  } else if (amount >= limit && !record.costWarned) {
    record.costWarned = true;
    addNotice(
      agentId,
      translate("agent.cost_warning", { amount: amount.toFixed(2), currency, limit: String(limit) }),
    );
  }
}

// Turns: prompts sent to an agent, its queue, cancelling, and the guards that
// watch a turn (the tool-call cap and the cost guard). The page-lifetime
// trackers live here so that closing an agent can drop them.

import { failureText, postAuditEvent } from "../acp";
import { translate } from "../i18n/setup";
import { lastComponent } from "../lib/pathNames";
import { addNotice, appendChatItem, findAgent, getState, liveConnection, setState, updateAgent } from "./access";
import { answerQuestion, markBusEvent, routeReplyLines, runMakerChecker } from "./bus";
import { newId } from "./ids";
import { cancelPendingPermissions, releaseOnceGrants } from "./permissions";
import { effectiveCostLimit, makerCheckerRequired } from "./roles";
import { postRoomReply } from "./rooms";
import type { ChatItem, MessageItem, PromptMeta, ToolCallItem } from "./types";
import { forgetStreaming, resetTurnUpdates } from "./updates";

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

/** Tool calls counted in the agent's current turn. */
export const turnToolCalls = new Map<string, number>();
/** Agents whose current turn has reached the tool-call cap. */
export const toolCapReached = new Set<string>();
/** Index in the agent's chat where its current turn began. */
export const turnStartIndex = new Map<string, number>();
/** Agents already warned, and already stopped, by the cost guard. */
export const costWarned = new Set<string>();
export const costStopped = new Set<string>();
/**
 * Number of each agent's current turn. A delayed step (the end of a cancel's
 * grace) acts only when the turn it was made for is still the current one, so
 * that it never ends a turn that a queued prompt started meanwhile.
 */
export const turnNumbers = new Map<string, number>();

export function dropTurnTrackers(agentId: string): void {
  turnToolCalls.delete(agentId);
  toolCapReached.delete(agentId);
  turnStartIndex.delete(agentId);
  costWarned.delete(agentId);
  costStopped.delete(agentId);
  turnNumbers.delete(agentId);
}

function isBusy(status: string): boolean {
  return status === "thinking" || status === "running";
}

// ---------------------------------------------------------------------------
// Queue

export function queuePrompt(agentId: string, text: string, meta?: PromptMeta): void {
  const agent = findAgent(agentId);
  if (!agent || agent.exited) return;
  if (isBusy(agent.status) || agent.connecting) {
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
      uri: `file://${path}`,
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

  turnNumbers.set(agentId, (turnNumbers.get(agentId) ?? 0) + 1);
  resetTurnUpdates(agentId);
  turnStartIndex.set(agentId, (getState().messages[agentId] ?? []).length);
  turnToolCalls.set(agentId, 0);
  toolCapReached.delete(agentId);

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
  try {
    const answer = await conn.request("session/prompt", { sessionId: agent.sessionId, prompt });
    finishTurn(agentId, answer, meta);
  } catch (err) {
    failTurn(agentId, err);
  }
  afterTurn(agentId, promptText, meta);
}

function settleToolCalls(agentId: string, to: "completed" | "failed"): void {
  setState((s) => {
    const chat = s.messages[agentId];
    if (!chat) return {};
    let changed = false;
    const next = chat.map((it): ChatItem => {
      if (it.type === "tool_call" && (it.status === "pending" || it.status === "in_progress")) {
        changed = true;
        return { ...(it as ToolCallItem), status: to };
      }
      return it;
    });
    return changed ? { messages: { ...s.messages, [agentId]: next } } : {};
  });
}

/** The agent's assistant texts of the current turn, in chat order. */
function turnReplyParts(agentId: string): string[] {
  const chat = getState().messages[agentId] ?? [];
  const start = turnStartIndex.get(agentId) ?? 0;
  return chat
    .slice(start)
    .filter((it): it is MessageItem => it.type === "message" && it.role === "assistant")
    .map((it) => it.text);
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

function finishTurn(agentId: string, answer: unknown, meta: PromptMeta | undefined): void {
  forgetStreaming(agentId);
  updateAgent(agentId, { status: "done" });
  settleToolCalls(agentId, "completed");
  releaseOnceGrants(agentId);
  const a = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  const refused = a.stopReason === "refusal";
  if ("_meta" in a) readUsageMeta(agentId, a._meta);
  if (refused && findAgent(agentId)) addNotice(agentId, translate("agent.refused"));
  if (meta?.busId) {
    markBusEvent(meta.busId, refused ? { delivery: "read", status: "refused" } : { delivery: "read" });
  }
  if (refused || !findAgent(agentId)) return;

  const parts = turnReplyParts(agentId);
  const lines = parts.join("\n");
  const reply = parts.join("\n\n").trim();
  routeReplyLines(agentId, lines);
  if (makerCheckerRequired(getState().orgPolicy) && !meta?.busId) runMakerChecker(agentId, lines);
  if (meta?.roomId) postRoomReply(meta.roomId, agentId, reply);
  if (meta?.questionId) answerQuestion(agentId, meta.questionId, reply);
}

function failTurn(agentId: string, err: unknown): void {
  forgetStreaming(agentId);
  settleToolCalls(agentId, "failed");
  releaseOnceGrants(agentId);
  const agent = findAgent(agentId);
  if (!agent || agent.exited) return;
  const message = failureText(err);
  if (message === LOCAL_CANCEL_MARKER) {
    updateAgent(agentId, { status: "done" });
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
    toolCalls: turnToolCalls.get(agentId) ?? 0,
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

export function cancelTurn(agentId: string): void {
  const agent = findAgent(agentId);
  if (!agent) return;
  cancelPendingPermissions(agentId);
  const conn = liveConnection(agent.acpId);
  if (conn) conn.notify("session/cancel", { sessionId: agent.sessionId });
  const turn = turnNumbers.get(agentId) ?? 0;
  setTimeout(() => {
    const a = findAgent(agentId);
    if (!a || !isBusy(a.status)) return;
    if ((turnNumbers.get(agentId) ?? 0) !== turn) return;
    const c = liveConnection(a.acpId);
    const aborted = c && typeof c.abortPending === "function"
      ? c.abortPending("session/prompt", LOCAL_CANCEL_MARKER)
      : 0;
    if (aborted > 0) return; // the turn now fails and ends with the local-cancel notice
    updateAgent(agentId, { status: "done" });
    settleToolCalls(agentId, "failed");
    releaseOnceGrants(agentId);
  }, CANCEL_GRACE_MS);
}

/** One more tool call in the agent's current turn; the cap cancels the turn once. */
export function countToolCall(agentId: string): void {
  const n = (turnToolCalls.get(agentId) ?? 0) + 1;
  turnToolCalls.set(agentId, n);
  if (n === MAX_TOOL_CALLS_PER_TURN && !toolCapReached.has(agentId)) {
    toolCapReached.add(agentId);
    if (findAgent(agentId)) addNotice(agentId, translate("agent.toolcap", { n: MAX_TOOL_CALLS_PER_TURN }));
    cancelTurn(agentId);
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
  if (amount >= 2 * limit && !costStopped.has(agentId)) {
    costStopped.add(agentId);
    addNotice(agentId, translate("agent.cost_stopped", { amount: amount.toFixed(2), currency }));
    cancelTurn(agentId);
  } else if (amount >= limit && !costWarned.has(agentId)) {
    costWarned.add(agentId);
    addNotice(
      agentId,
      translate("agent.cost_warning", { amount: amount.toFixed(2), currency, limit: String(limit) }),
    );
  }
}

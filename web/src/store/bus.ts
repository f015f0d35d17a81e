// The agent-to-agent bus: tasks, questions and answers between agents (and
// from the user), the loop guard per pair of agents, maker-checker reviews,
// and the sweep that expires unanswered questions.

import type { AgentMessage } from "../acp";
import { translate } from "../i18n/setup";
import { addNotice, appendChatItem, findAgent, findAgentByAcpId, getState, setState } from "./access";
import { newId, nowIso } from "./ids";
import { REVIEWER_ROLES, busPairLimit } from "./roles";
import { queuePrompt } from "./turns";
import type { AgentRecord, BusEvent, BusKind, MessageItem } from "./types";

export const BUS_PAIR_WINDOW_MS = 300_000;
export const QUESTION_EXPIRY_MS = 900_000;
export const BUS_SWEEP_INTERVAL_MS = 60_000;
export const BUS_EVENTS_MAX = 300;

/** Recent send times per pair key; bus pairs and room pairs share it under different keys. */
export const busPairLog = new Map<string, number[]>();

/** Lines of a reply that hand a task (`@@Name: text`) or a question (`@@Name? text`) to another agent. */
export const BUS_LINE_PATTERN = /^\s*@@([^:?\n]{2,40}?)([:?])[ \t]*(\S[^\n]*)$/gmu;

/** Documents named in a reply that maker-checker sends for review. */
export const DOCUMENT_PATTERN =
  /(?:~\/|\/)[^\s"'`()[\]{}<>]+\.(?:md|pdf|docx?|xlsx?|pptx?|csv|html?)\b/gi;

const WORD_CHAR = /[\p{L}\p{N}\p{M}\p{Pc}]/u;

/**
 * True when `name` begins with `key` and the key ends at a word boundary of
 * the name, by Unicode letters and digits: "ana" addresses "Ana Silva" but not
 * "Anabela", and "josé" addresses "José".
 */
export function nameStartsWithWord(name: string, key: string): boolean {
  const lower = name.toLowerCase();
  if (key === "" || !lower.startsWith(key)) return false;
  const next = lower.slice(key.length).match(/^./su)?.[0];
  const last = Array.from(key).pop() ?? "";
  return next === undefined || !WORD_CHAR.test(next) || !WORD_CHAR.test(last);
}

export function pairKey(a: string, b: string): string {
  return [a, b].sort().join(":");
}

/**
 * Count one message for the pair unless it already sent as many as the limit
 * within the window; answers whether the message may pass.
 */
export function passPairGuard(key: string, now = Date.now()): boolean {
  const limit = busPairLimit(getState().orgPolicy);
  const recent = (busPairLog.get(key) ?? []).filter((t) => now - t < BUS_PAIR_WINDOW_MS);
  if (recent.length >= limit) {
    busPairLog.set(key, recent);
    return false;
  }
  recent.push(now);
  busPairLog.set(key, recent);
  return true;
}

/** Change one bus event in place of the list (a new list and a new record). */
export function markBusEvent(busId: string, patch: Partial<Pick<BusEvent, "status" | "delivery">>): void {
  setState((s) => {
    const i = s.busEvents.findIndex((e) => e.id === busId);
    if (i < 0) return {};
    const busEvents = s.busEvents.slice();
    busEvents[i] = { ...busEvents[i], ...patch };
    return { busEvents };
  });
}

function notify(agentId: string | null, text: string, role: "system" | "info" = "system"): void {
  if (agentId && findAgent(agentId)) addNotice(agentId, text, role);
}

function busItem(text: string, bus: MessageItem["bus"]): MessageItem {
  return { type: "message", id: newId(), role: "bus", text, bus };
}

export function sendBus(
  fromId: string | null,
  fromUser: boolean,
  toId: string,
  kind: BusKind,
  text: string,
  replyTo?: string,
): void {
  const events = getState().busEvents;
  const repliedTo =
    kind === "answer" && replyTo ? events.find((e) => e.id === replyTo) : undefined;
  // An agent may answer only the questions put to it; another agent would
  // close the question for its real recipient. The user may answer any.
  if (repliedTo?.kind === "question" && !fromUser && repliedTo.toId !== fromId) {
    notify(fromId, translate("bus.answer_not_yours"));
    return;
  }

  const recipient = findAgent(toId);
  if (fromId !== null && !fromUser) {
    if (!passPairGuard(pairKey(fromId, toId))) {
      notify(fromId, translate("bus.loop_blocked", { name: recipient?.name ?? toId }));
      return;
    }
  }
  if (!recipient || recipient.exited) {
    notify(fromId, translate("agent.handoff_unknown", { name: recipient?.name ?? toId }));
    return;
  }

  const senderName = fromUser ? translate("bus.you") : (fromId ? findAgent(fromId)?.name : undefined) ?? "?";
  const event: BusEvent = {
    id: newId(),
    kind,
    fromId: fromId ?? null,
    fromUser,
    toId,
    text,
    ...(kind === "answer" && replyTo ? { replyTo } : {}),
    status: kind === "question" ? "pending" : "done",
    delivery: "sent",
    at: nowIso(),
  };
  setState((s) => ({
    busEvents: [
      ...s.busEvents
        .slice(-(BUS_EVENTS_MAX - 1))
        .map((e) => (repliedTo && e.id === repliedTo.id ? { ...e, status: "answered" as const } : e)),
      event,
    ],
  }));

  if (fromId !== null && fromId !== toId && findAgent(fromId)) {
    appendChatItem(fromId, busItem(text, { busId: event.id, kind, direction: "out", peer: recipient.name }));
  }
  appendChatItem(toId, busItem(text, { busId: event.id, kind, direction: "in", peer: senderName }));

  if (repliedTo?.fromUser) {
    // The user wrote what this answers: the answer is for the user's eyes, not a prompt.
    markBusEvent(event.id, { delivery: "read" });
    return;
  }

  let header: string;
  if (kind === "task") {
    header = fromUser ? translate("bus.task_from_user") : translate("bus.task_from", { name: senderName });
  } else if (kind === "question") {
    header = fromUser
      ? translate("bus.question_from_user")
      : translate("bus.question_from", { name: senderName });
  } else {
    header = translate("bus.answer_from", { name: senderName });
  }
  queuePrompt(toId, `[${header}]\n${text}`, {
    busId: event.id,
    ...(kind === "question" ? { questionId: event.id } : {}),
  });
}

export function sendHandoff(fromId: string | null, toId: string, text: string): void {
  sendBus(fromId, fromId === null, toId, "task", text);
}

function liveOthers(exceptId: string): AgentRecord[] {
  return getState().agents.filter((a) => a.id !== exceptId && !a.exited);
}

export function onListAgents(acpId: string): {
  agents: { id: string; name: string; workspace: string; status: string }[];
} {
  return {
    agents: getState()
      .agents.filter((a) => a.acpId !== acpId && !a.exited)
      .map((a) => ({ id: a.id, name: a.name, workspace: a.workspace, status: a.status })),
  };
}

export function onAgentMessage(acpId: string, p: AgentMessage): void {
  const sender = findAgentByAcpId(acpId);
  if (!sender) return;
  const text = p.text;
  if (text.trim() === "") return;
  const target = p.target === undefined || p.target === null ? "" : String(p.target);
  const key = target.trim().toLowerCase();
  const recipient = liveOthers(sender.id).find((a) => {
    const name = a.name.toLowerCase();
    return a.id === target || name === key || name.startsWith(key);
  });
  if (!recipient) {
    addNotice(sender.id, translate("agent.handoff_unknown", { name: target }));
    return;
  }
  const kind: BusKind = p.kind === "question" || p.kind === "answer" ? p.kind : "task";
  const replyTo = p.replyTo || undefined;
  sendBus(sender.id, false, recipient.id, kind, text, replyTo);
}

/** Hand the `@@Name:` and `@@Name?` lines of an agent's reply to their recipients. */
export function routeReplyLines(agentId: string, reply: string): void {
  for (const m of reply.matchAll(BUS_LINE_PATTERN)) {
    const name = m[1].trim();
    const key = name.toLowerCase();
    const recipient = liveOthers(agentId).find((a) => nameStartsWithWord(a.name, key));
    if (!recipient) {
      notify(agentId, translate("agent.handoff_unknown", { name }));
      continue;
    }
    sendBus(agentId, false, recipient.id, m[2] === "?" ? "question" : "task", m[3].trim());
  }
}

/** The agent finished the turn that carried a question: its reply goes back as the answer. */
export function answerQuestion(agentId: string, questionId: string, reply: string): void {
  const question = getState().busEvents.find((e) => e.id === questionId);
  if (!question || question.kind !== "question" || question.status !== "pending") return;
  if (question.toId !== agentId) return;
  const answer = reply === "" ? "—" : reply;
  if (question.fromId && findAgent(question.fromId)) {
    sendBus(agentId, false, question.fromId, "answer", answer, question.id);
  } else {
    markBusEvent(question.id, { status: "answered" });
  }
}

/** Up to three distinct documents named in a reply, in order of first mention. */
export function namedDocuments(reply: string): string[] {
  const docs: string[] = [];
  for (const m of reply.matchAll(DOCUMENT_PATTERN)) {
    if (!docs.includes(m[0])) docs.push(m[0]);
    if (docs.length === 3) break;
  }
  return docs;
}

/** Ask a running reviewer agent to check the documents the maker's reply names. */
export function runMakerChecker(makerId: string, reply: string): void {
  const docs = namedDocuments(reply);
  if (docs.length === 0) return;
  const reviewer = liveOthers(makerId).find((a) => a.role !== null && REVIEWER_ROLES.includes(a.role));
  if (!reviewer) {
    notify(makerId, translate("agent.mc_no_reviewer"), "info");
    return;
  }
  sendBus(makerId, false, reviewer.id, "question", translate("bus.mc_request", { docs: docs.join(", ") }));
}

/** Questions left unanswered too long expire; the store changes only when one did. */
export function sweepQuestions(now = Date.now()): void {
  const events = getState().busEvents;
  let changed = false;
  const next = events.map((e) => {
    if (e.kind === "question" && e.status === "pending" && now - Date.parse(e.at) > QUESTION_EXPIRY_MS) {
      changed = true;
      return { ...e, status: "expired" as const };
    }
    return e;
  });
  if (changed) setState({ busEvents: next });
}

export function startBusSweeper(): void {
  sweepQuestions();
  setInterval(() => sweepQuestions(), BUS_SWEEP_INTERVAL_MS);
}

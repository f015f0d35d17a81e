// The agent-to-agent bus: tasks, questions and answers between agents (and
// from the user), held back by the loop guard per pair of agents, the
// requests agents make of it, and the sweep that expires unanswered questions.

import type { AgentList, AgentMessage } from "../acp";
import { translate } from "../i18n/setup";
import { addNotice, appendChatItem, findAgent, findAgentByAcpId, getState, markBusEvent, setState } from "./access";
import { newId, nowIso } from "./ids";
import { pairKey, passPairGuard } from "./pair-guard";
import { queuePrompt } from "./turns";
import type { AgentRecord, BusEvent, BusKind, MessageItem } from "./types";

export const QUESTION_EXPIRY_MS = 900_000;
export const BUS_SWEEP_INTERVAL_MS = 60_000;
export const BUS_EVENTS_MAX = 300;

export function notifyAgent(agentId: string | null, text: string, role: "system" | "info" = "system"): void {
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
    notifyAgent(fromId, translate("bus.answer_not_yours"));
    return;
  }

  const recipient = findAgent(toId);
  if (fromId !== null && !fromUser) {
    if (!passPairGuard(pairKey(fromId, toId))) {
      notifyAgent(fromId, translate("bus.loop_blocked", { name: recipient?.name ?? toId }));
      return;
    }
  }
  if (!recipient || recipient.exited) {
    notifyAgent(fromId, translate("agent.handoff_unknown", { name: recipient?.name ?? toId }));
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

export function liveOthers(exceptId: string): AgentRecord[] {
  return getState().agents.filter((a) => a.id !== exceptId && !a.exited);
}

export function onListAgents(acpId: string): AgentList {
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

// Where a reply goes once its turn has ended: the lines that hand a task or a
// question to another agent, maker-checker reviews of the documents it names,
// the room the prompt came from, and the agent whose question it answers. The
// store wires `routeTurnReply` to the turn engine's end-of-turn hook.

import { translate } from "../i18n/setup";
import { findAgent, getState, markBusEvent } from "./access";
import { liveOthers, notifyAgent, sendBus } from "./bus";
import { REVIEWER_ROLES, makerCheckerRequired } from "./roles";
import { postRoomReply } from "./rooms";
import type { TurnReply } from "./turns";
import type { PromptMeta } from "./types";

/** Lines of a reply that hand a task (`@@Name: text`) or a question (`@@Name? text`) to another agent. */
export const BUS_LINE_PATTERN = /^\s*@@([^:?\n]{2,40}?)([:?])[ \t]*(\S[^\n]*)$/gmu;

/** Documents named in a reply that maker-checker sends for review. */
export const DOCUMENT_PATTERN =
  /(?:~\/|\/)[^\s"'`()[\]{}<>]+\.(?:md|pdf|docx?|xlsx?|pptx?|csv|html?)\b/gi;

const WORD_CHAR = /[\p{L}\p{N}\p{M}\p{Pc}]/u;

/**
 * The reply of a turn the agent answered without refusing, in this order:
 * its lines for other agents, maker-checker (when the organisation asks for
 * it and the prompt was not itself a bus message), the room, the question.
 */
export function routeTurnReply(agentId: string, reply: TurnReply, meta: PromptMeta | undefined): void {
  routeReplyLines(agentId, reply.lines);
  if (makerCheckerRequired(getState().orgPolicy) && !meta?.busId) runMakerChecker(agentId, reply.lines);
  if (meta?.roomId) postRoomReply(meta.roomId, agentId, reply.text);
  if (meta?.questionId) answerQuestion(agentId, meta.questionId, reply.text);
}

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

/** Hand the `@@Name:` and `@@Name?` lines of an agent's reply to their recipients. */
export function routeReplyLines(agentId: string, reply: string): void {
  for (const m of reply.matchAll(BUS_LINE_PATTERN)) {
    const name = m[1].trim();
    const key = name.toLowerCase();
    const recipient = liveOthers(agentId).find((a) => nameStartsWithWord(a.name, key));
    if (!recipient) {
      notifyAgent(agentId, translate("agent.handoff_unknown", { name }));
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
    notifyAgent(makerId, translate("agent.mc_no_reviewer"), "info");
    return;
  }
  sendBus(makerId, false, reviewer.id, "question", translate("bus.mc_request", { docs: docs.join(", ") }));
}

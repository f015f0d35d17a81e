// The agent-to-agent bus: messages between agents, questions and answers, and
// the sweep that expires unanswered questions.

import type { BusKind } from "./types";
import { NOT_IMPLEMENTED } from "./turns";

/** Send times per sender/recipient pair, for the loop guard. */
export const busPairTimes = new Map<string, number[]>();

export function sendBus(
  _fromId: string | null,
  _fromUser: boolean,
  _toId: string,
  _kind: BusKind,
  _text: string,
  _replyTo?: string,
): void {
  throw new Error(NOT_IMPLEMENTED);
}

export function sendHandoff(_fromId: string | null, _toId: string, _text: string): void {
  throw new Error(NOT_IMPLEMENTED);
}

export function onListAgents(_acpId: string): unknown {
  throw new Error(NOT_IMPLEMENTED);
}

export function onAgentMessage(_acpId: string, _params: unknown): void {
  throw new Error(NOT_IMPLEMENTED);
}

export function startBusSweeper(): void {
  throw new Error(NOT_IMPLEMENTED);
}

// Messages of an agent too long to reach the page: a notice in the agent's
// chat names what was lost. A flood of them stays one notice that counts
// them, while nothing else comes after it or for a while after it was shown.

import type { DroppedMessage } from "../acp";
import { translate } from "../i18n/setup";
import { addNotice, findAgentByAcpId, getState, setState } from "./access";
import { turnRecord } from "./turn-records";
import type { MessageItem } from "./types";

/** How long a notice takes in later drops even when other items came after it. */
export const DROPPED_NOTICE_MS = 10_000;

/** A size in MiB, as the user's language writes numbers. */
function sizeText(bytes: number): string {
  const mib = new Intl.NumberFormat(getState().locale, { maximumFractionDigits: 1 }).format(bytes / (1024 * 1024));
  return `${mib} MiB`;
}

/** Where the item is in the chat, looked for from its end; -1 when it is gone. */
function indexFromEnd(chat: readonly { id: string }[], id: string): number {
  for (let i = chat.length - 1; i >= 0; i--) if (chat[i].id === id) return i;
  return -1;
}

function describe(dropped: DroppedMessage): string {
  const size = sizeText(dropped.bytes);
  switch (dropped.kind) {
    case "request":
      return translate("agent.dropped_request", { method: dropped.method, size });
    case "response":
      return dropped.method !== undefined
        ? translate("agent.dropped_answer", { method: dropped.method, size })
        : translate("agent.dropped_answer_unknown", { size });
    case "notification":
      return translate("agent.dropped_notification", { method: dropped.method, size });
    default:
      return translate("agent.dropped_unknown", { size });
  }
}

/** Says in the agent's chat that one of its messages was too long and what became of it. */
export function onMessageDropped(acpId: string, dropped: DroppedMessage, now: number = Date.now()): void {
  const agent = findAgentByAcpId(acpId);
  if (!agent) return;
  const chat = getState().messages[agent.id] ?? [];
  const record = turnRecord(agent.id);
  const last = record.droppedNotice;
  const at = last ? indexFromEnd(chat, last.itemId) : -1;
  if (last && at >= 0 && (at === chat.length - 1 || now - last.since < DROPPED_NOTICE_MS)) {
    last.count += 1;
    last.bytes += dropped.bytes;
    const text = `${describe(dropped)} ${translate("agent.dropped_more", { count: last.count, size: sizeText(last.bytes) })}`;
    setState((s) => {
      const list = s.messages[agent.id];
      const i = list ? indexFromEnd(list, last.itemId) : -1;
      if (!list || i < 0) return {};
      const next = list.slice();
      next[i] = { ...(list[i] as MessageItem), text };
      return { messages: { ...s.messages, [agent.id]: next } };
    });
    return;
  }
  const itemId = addNotice(agent.id, describe(dropped));
  record.droppedNotice = { itemId, since: now, count: 1, bytes: dropped.bytes };
}

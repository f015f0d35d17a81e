// Rooms: the user and several agents in one conversation. A user's message
// goes to the live members (or to those it names with @FirstName); each
// member's reply is posted to the room and relayed to the members it names.

import { translate } from "../i18n/setup";
import { getState, setState } from "./access";
import { newId } from "./ids";
import { passPairGuard, pairKey } from "./pair-guard";
import { queuePrompt } from "./turns";
import type { AgentRecord, Room, RoomMessage } from "./types";

export const ROOM_MESSAGES_KEPT = 500;
export const ROOM_HISTORY_MESSAGES = 12;
export const ROOM_HISTORY_CHARS = 400;
export const ROOM_MAX_RECIPIENTS = 6;
export const ROOM_REPLY_KEPT_CHARS = 6_000;
export const ROOM_RELAY_CHARS = 4_000;
export const ROOM_RELAY_DISPLAY_CHARS = 300;

/** A reply by which a member says it has nothing to add. */
export const PASS_PATTERN = /^PASS\b[.!]?$/i;

const USER_SENDER = "o humano";

function findRoom(roomId: string): Room | undefined {
  return getState().rooms.find((r) => r.id === roomId);
}

function changeRoom(roomId: string, change: (room: Room) => Room): void {
  setState((s) => ({ rooms: s.rooms.map((r) => (r.id === roomId ? change(r) : r)) }));
}

function appendMessage(roomId: string, message: RoomMessage): void {
  changeRoom(roomId, (r) => ({ ...r, messages: [...r.messages, message].slice(-ROOM_MESSAGES_KEPT) }));
}

function roomNotice(roomId: string, text: string): void {
  appendMessage(roomId, { id: newId(), ts: Date.now(), from: "system-room", text });
}

export function createRoom(name: string, memberIds: string[]): void {
  const trimmed = (name ?? "").trim();
  if (trimmed === "") return;
  const room: Room = { id: newId(), name: trimmed, memberIds: [...(memberIds ?? [])], messages: [] };
  setState((s) => ({ rooms: [...s.rooms, room], activeRoomId: room.id }));
}

export function deleteRoom(roomId: string): void {
  setState((s) => ({
    rooms: s.rooms.filter((r) => r.id !== roomId),
    activeRoomId: s.activeRoomId === roomId ? null : s.activeRoomId,
  }));
}

export function setActiveRoom(roomId: string | null): void {
  setState({ activeRoomId: roomId });
}

export function toggleRoomMember(roomId: string, agentId: string): void {
  changeRoom(roomId, (r) => ({
    ...r,
    memberIds: r.memberIds.includes(agentId)
      ? r.memberIds.filter((id) => id !== agentId)
      : [...r.memberIds, agentId],
  }));
}

/** Members that can take a prompt now, in agent list order. */
export function liveMembers(room: Room): AgentRecord[] {
  return getState().agents.filter((a) => room.memberIds.includes(a.id) && !a.exited && !a.connecting);
}

function participantName(from: string): string {
  if (from === "human") return translate("rooms.you");
  return getState().agents.find((a) => a.id === from)?.name ?? "Agente";
}

export function roomHistory(room: Room): string {
  return room.messages
    .slice(-ROOM_HISTORY_MESSAGES)
    .map((m) => `${participantName(m.from)}: ${m.text.slice(0, ROOM_HISTORY_CHARS)}`)
    .join("\n");
}

export function firstName(name: string): string {
  return name.trim().split(/\s+/u)[0] ?? "";
}

function escapePattern(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
}

/**
 * Whether `text` addresses someone by `first` name: "@" (or "@@"), the name
 * taken literally, then a word boundary by Unicode letters and digits, in any
 * case, so that "@José," and "@ZOË" address their agents and "@ana" does not
 * address "Anabela".
 */
export function mentions(text: string, first: string): boolean {
  if (first === "") return false;
  return new RegExp(`@@?${escapePattern(first)}(?![\\p{L}\\p{N}\\p{M}\\p{Pc}])`, "iu").test(text);
}

export function roomPrompt(
  roomName: string,
  recipient: string,
  others: string,
  history: string,
  sender: string,
  text: string,
): string {
  const parts = [
    `[Sala: ${roomName}] Você é ${recipient}, numa sala de coordenação de trabalho com o humano` +
      (others !== "" ? ` e os agentes: ${others}` : "") +
      ".",
  ];
  if (history !== "") parts.push(`Últimas mensagens da sala:\n${history}`);
  parts.push(`Nova mensagem de ${sender} para a sala:\n${text}`);
  parts.push(
    "Responda de forma curta e direta, como numa conversa em grupo. Para acionar outro participante, escreva @PrimeiroNome no texto — ele receberá sua mensagem nesta sala. Se a mensagem não é para você e você não tem contribuição relevante, responda exatamente: PASS",
  );
  return parts.join("\n\n");
}

export function sendRoomMessage(roomId: string, text: string): void {
  const trimmed = (text ?? "").trim();
  const room = findRoom(roomId);
  if (trimmed === "" || !room) return;
  const history = roomHistory(room);
  appendMessage(roomId, { id: newId(), ts: Date.now(), from: "human", text: trimmed });

  const live = liveMembers(room);
  const addressed = live.filter((m) => mentions(trimmed, firstName(m.name)));
  const recipients = (addressed.length > 0 ? addressed : live).slice(0, ROOM_MAX_RECIPIENTS);
  if (recipients.length === 0) {
    roomNotice(roomId, translate("rooms.no_members"));
    return;
  }
  const displayText = `[${translate("rooms.title")}: ${room.name}] ${trimmed}`;
  for (const r of recipients) {
    const others = live
      .filter((m) => m.id !== r.id)
      .map((m) => m.name)
      .join(", ");
    queuePrompt(r.id, roomPrompt(room.name, r.name, others, history, USER_SENDER, trimmed), {
      roomId,
      displayText,
    });
  }
}

/** A member's turn in the room ended: post its reply and relay it to the members it names. */
export function postRoomReply(roomId: string, agentId: string, reply: string): void {
  if (reply === "" || PASS_PATTERN.test(reply)) return;
  const author = getState().agents.find((a) => a.id === agentId);
  if (!author || !findRoom(roomId)) return;
  appendMessage(roomId, {
    id: newId(),
    ts: Date.now(),
    from: agentId,
    text: reply.slice(0, ROOM_REPLY_KEPT_CHARS),
  });

  const room = findRoom(roomId) as Room;
  const others = liveMembers(room).filter((m) => m.id !== agentId);
  const history = roomHistory(room);
  const relayed = reply.slice(0, ROOM_RELAY_CHARS);
  const displayText = `[${translate("rooms.title")}: ${room.name}] ${author.name}: ${reply.slice(0, ROOM_RELAY_DISPLAY_CHARS)}`;
  for (const m of others) {
    if (!mentions(reply, firstName(m.name))) continue;
    if (!passPairGuard(`room:${roomId}:${pairKey(agentId, m.id)}`)) {
      roomNotice(roomId, translate("rooms.pair_paused", { a: author.name, b: m.name }));
      continue;
    }
    const participants = [...others.filter((o) => o.id !== m.id).map((o) => o.name), author.name].join(", ");
    queuePrompt(m.id, roomPrompt(room.name, m.name, participants, history, author.name, relayed), {
      roomId,
      displayText,
    });
  }
}

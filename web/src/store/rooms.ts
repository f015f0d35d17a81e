// Rooms: several agents and the user in one conversation.

import { NOT_IMPLEMENTED } from "./turns";

export function createRoom(_name: string, _memberIds: string[]): void {
  throw new Error(NOT_IMPLEMENTED);
}

export function deleteRoom(_roomId: string): void {
  throw new Error(NOT_IMPLEMENTED);
}

export function setActiveRoom(_roomId: string | null): void {
  throw new Error(NOT_IMPLEMENTED);
}

export function toggleRoomMember(_roomId: string, _agentId: string): void {
  throw new Error(NOT_IMPLEMENTED);
}

export function sendRoomMessage(_roomId: string, _text: string): void {
  throw new Error(NOT_IMPLEMENTED);
}

// What the page keeps about each agent's turns while it lives, beside the
// store (none of it is saved): one record per agent, dropped in one place when
// the agent is closed.

export type StreamRole = "assistant" | "thought";

export interface TurnRecord {
  /**
   * Number of the agent's current turn. A delayed step (the end of a cancel's
   * grace) acts only when the turn it was made for is still the current one,
   * so that it never ends a turn that a queued prompt started meanwhile.
   */
  number: number;
  /** Index in the agent's chat where its current turn began. */
  startIndex: number;
  /** Tool calls counted in the current turn. */
  toolCalls: number;
  /** The current turn has reached the tool-call cap. */
  capReached: boolean;
  /**
   * The current turn was asked to stop (by the user, the tool-call cap or the
   * cost guard), and whether the user asked: what it leaves unfinished then
   * ended stopped, not done.
   */
  cancelRequested: boolean;
  stoppedByUser: boolean;
  /** Already warned, and already stopped, by the cost guard; never reset for the agent. */
  costWarned: boolean;
  costStopped: boolean;
  /** Chat item id of the message and of the thought streamed without message ids. */
  streaming: Partial<Record<StreamRole, string>>;
  /** Tool calls that get no chat item of their own: to-do carriers and folded reads. Kept until the agent is closed. */
  hiddenToolCalls: Set<string>;
  /** Reads folded into an earlier read item whose locations or content have not arrived yet. */
  groupedReads: Set<string>;
  /** Reads of the current turn that received an update other than a failure. */
  updatedReads: Set<string>;
  /** The agent's latest notice of messages too long to reach the page, counting those that joined it. */
  droppedNotice: DroppedNotice | null;
}

export interface DroppedNotice {
  itemId: string;
  since: number;
  count: number;
  bytes: number;
}

const records = new Map<string, TurnRecord>();

/** The agent's record, made empty the first time it is asked for. */
export function turnRecord(agentId: string): TurnRecord {
  let record = records.get(agentId);
  if (!record) {
    record = {
      number: 0,
      startIndex: 0,
      toolCalls: 0,
      capReached: false,
      cancelRequested: false,
      stoppedByUser: false,
      costWarned: false,
      costStopped: false,
      streaming: {},
      hiddenToolCalls: new Set(),
      groupedReads: new Set(),
      updatedReads: new Set(),
      droppedNotice: null,
    };
    records.set(agentId, record);
  }
  return record;
}

/** The agent is closed: nothing of its turns is kept. */
export function dropTurnRecord(agentId: string): void {
  records.delete(agentId);
}

/**
 * A turn starts at this chat length: it gets the next number and no tool
 * calls; streamed items, pending folds, updated reads and a request to stop
 * belong to the previous one.
 */
export function beginTurn(agentId: string, startIndex: number): void {
  const record = turnRecord(agentId);
  record.number += 1;
  record.startIndex = startIndex;
  record.toolCalls = 0;
  record.capReached = false;
  record.cancelRequested = false;
  record.stoppedByUser = false;
  record.streaming = {};
  record.groupedReads = new Set();
  record.updatedReads = new Set();
}

/** The next chunk without a message id starts a new item. */
export function forgetStreaming(agentId: string): void {
  const record = records.get(agentId);
  if (record) record.streaming = {};
}

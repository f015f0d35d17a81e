// A streamed reply grows by one word at a time, a hundred times a second for
// each agent, while its chat may hold thousands of items. Replacing the chat's
// list on every chunk would cost a copy of the whole list per word, for agents
// nobody is looking at as much as for the one on screen.
//
// Instead the chunks of a growing message are appended to a hold, and the
// store's chat table gets, in place of that agent's list, a property that
// builds the list (one copy, with all the held text) the first time anyone
// reads it: the list on screen once a frame, a chat off screen when the state
// is saved or another change is made to the chats. Until then more chunks for
// the same message only join the hold: no copy, no new state, no walk of the
// agents. Any reader — a view, the save, the turn's end, a spread of the chat
// table — sees every chunk received, in order.

import type { ChatItem, MessageItem } from "./types";

interface Hold {
  /** The agent's list when the hold began; the growing message is at `index`. */
  base: ChatItem[];
  index: number;
  itemId: string;
  parts: string[];
  /** The list with the held text, once built; later chunks start a new hold. */
  built: ChatItem[] | null;
}

const holds = new WeakMap<object, Hold>();

function build(hold: Hold): ChatItem[] {
  if (hold.built) return hold.built;
  const next = hold.base.slice();
  const item = next[hold.index] as MessageItem;
  next[hold.index] = { ...item, text: item.text + hold.parts.join("") };
  hold.built = next;
  hold.parts = [];
  return next;
}

/** The open hold of `agentId` in this chat table, if its list has not been built yet. */
function openHold(messages: Record<string, ChatItem[]>, agentId: string): Hold | undefined {
  const getter = Object.getOwnPropertyDescriptor(messages, agentId)?.get;
  const hold = getter ? holds.get(getter) : undefined;
  return hold && !hold.built ? hold : undefined;
}

/**
 * Adds `text` to the message whose growth is held for the agent in
 * `messages`, when `continues` accepts that message (as it was when its hold
 * began); false when there is no such hold or it was not accepted.
 */
export function joinHold(
  messages: Record<string, ChatItem[]>,
  agentId: string,
  continues: (held: MessageItem) => boolean,
  text: string,
): boolean {
  const hold = openHold(messages, agentId);
  if (!hold || !continues(hold.base[hold.index] as MessageItem)) return false;
  hold.parts.push(text);
  return true;
}

/**
 * A chat table like `messages` whose list for `agentId` is `chat` with `text`
 * added to the message at `index`, built when first read. The other agents'
 * entries are carried over as they are, held ones unread.
 */
export function withHeldGrowth(
  messages: Record<string, ChatItem[]>,
  agentId: string,
  chat: ChatItem[],
  index: number,
  text: string,
): Record<string, ChatItem[]> {
  const hold: Hold = { base: chat, index, itemId: chat[index].id, parts: [text], built: null };
  const next = Object.defineProperties({}, Object.getOwnPropertyDescriptors(messages)) as Record<string, ChatItem[]>;
  const getter = function (this: Record<string, ChatItem[]>): ChatItem[] {
    const list = build(hold);
    // Read once, the entry becomes a plain list in the table it was read from.
    Object.defineProperty(this, agentId, { value: list, writable: true, enumerable: true, configurable: true });
    return list;
  };
  holds.set(getter, hold);
  Object.defineProperty(next, agentId, { get: getter, enumerable: true, configurable: true });
  return next;
}

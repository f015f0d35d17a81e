// Output of the host's terminal sessions, kept page-wide by terminal id and
// re-dispatched as window events for whichever view shows a terminal.

import { listen, type UnlistenFn } from "@/lib/events";
import { HOST_EVENTS, raiseWindowEvent, WINDOW_EVENTS } from "@/lib/pageEvents";

/** Longest text kept per terminal (UTF-16 code units); older output is dropped. */
export const TERMINAL_BUFFER_LIMIT = 500_000;

// Each terminal's output as the pieces that came, with their total length.
// Joining and trimming a single string on every event recopied up to the
// whole limit per event, which a busy terminal sends hundreds of times a
// second; pieces are dropped whole from the front instead, and joined only
// when a view asks for the text.
interface Buffer {
  pieces: string[];
  length: number;
}

const buffers = new Map<string, Buffer>();

export function appendTerminalOutput(id: string, content: string): void {
  if (content === "") return;
  let buffer = buffers.get(id);
  if (!buffer) buffers.set(id, (buffer = { pieces: [], length: 0 }));
  buffer.pieces.push(content);
  buffer.length += content.length;
  let drop = 0;
  while (buffer.length - buffer.pieces[drop].length >= TERMINAL_BUFFER_LIMIT) buffer.length -= buffer.pieces[drop++].length;
  if (drop > 0) buffer.pieces.splice(0, drop);
}

export function terminalOutput(id: string): string {
  const buffer = buffers.get(id);
  if (!buffer) return "";
  const text = buffer.pieces.length === 1 ? buffer.pieces[0] : buffer.pieces.join("");
  const kept = text.length > TERMINAL_BUFFER_LIMIT ? text.slice(text.length - TERMINAL_BUFFER_LIMIT) : text;
  buffer.pieces = [kept];
  buffer.length = kept.length;
  return kept;
}

/** Forget a terminal's output, for when its agent is gone. */
export function dropTerminalOutput(id: string): void {
  buffers.delete(id);
}

interface PtyPayload {
  id: string;
  content: string;
}

function isPtyPayload(p: unknown): p is PtyPayload {
  return !!p && typeof p === "object" && typeof (p as PtyPayload).id === "string";
}

/**
 * Subscribes to the terminal events for as long as the returned function is
 * not called. Subscriptions that complete after that are released at once.
 */
export function subscribeTerminalEvents(): () => void {
  let alive = true;
  const releases: UnlistenFn[] = [];
  const keep = (p: Promise<UnlistenFn>) =>
    p
      .then((release) => {
        if (alive) releases.push(release);
        else void release().catch(() => {});
      })
      .catch(() => {
        // No host, no terminals.
      });

  keep(
    listen<unknown>(HOST_EVENTS.terminalData, (e) => {
      if (!alive || !isPtyPayload(e.payload)) return;
      appendTerminalOutput(e.payload.id, typeof e.payload.content === "string" ? e.payload.content : "");
      raiseWindowEvent(WINDOW_EVENTS.terminalOutput, e.payload);
    }),
  );
  keep(
    listen<unknown>(HOST_EVENTS.terminalExit, (e) => {
      if (!alive || !isPtyPayload(e.payload)) return;
      raiseWindowEvent(WINDOW_EVENTS.terminalExit, e.payload);
    }),
  );

  return () => {
    alive = false;
    for (const release of releases.splice(0)) void release().catch(() => {});
  };
}

// Output of the host's terminal sessions, kept page-wide by terminal id and
// re-dispatched as window events for whichever view shows a terminal.

import { listen, type UnlistenFn } from "@/lib/events";
import { HOST_EVENTS, raiseWindowEvent, WINDOW_EVENTS } from "@/lib/pageEvents";

/** Longest text kept per terminal (UTF-16 code units); older output is dropped. */
export const TERMINAL_BUFFER_LIMIT = 500_000;

const buffers = new Map<string, string>();

export function appendTerminalOutput(id: string, content: string): void {
  const next = (buffers.get(id) ?? "") + content;
  buffers.set(id, next.length > TERMINAL_BUFFER_LIMIT ? next.slice(next.length - TERMINAL_BUFFER_LIMIT) : next);
}

export function terminalOutput(id: string): string {
  return buffers.get(id) ?? "";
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

// Every event name the page uses, written once.

/**
 * Events the host sends to the page; the host writes the same names. The host
 * also sends "auth:login-log" and "agent:started", which no view listens to.
 */
export const HOST_EVENTS = {
  agentMessage: "acp:message",
  agentStderr: "acp:stderr",
  agentExit: "acp:exit",
  agentSkipped: "acp:skipped",
  loginStarted: "auth:login-started",
  loginUrl: "auth:login-url",
  loginFailed: "auth:login-failed",
  loginFinished: "auth:login-finished",
  terminalData: "pty:data",
  terminalExit: "pty:exit",
} as const;

/**
 * Window events raised inside the page. The first two have listeners here (the
 * editor, the chat list). The terminal two are raised for listeners outside
 * this interface, such as a terminal view or a test driving the window: no
 * view of the page opens a terminal or reads them.
 */
export const WINDOW_EVENTS = {
  /** detail {path}: a file that an agent wrote or that a finished tool call changed. */
  fileChanged: "nalvo:file-changed",
  /** detail {itemId}: a plan entry asks the chat to show one of its items. */
  scrollToItem: "nalvo:scroll-to-item",
  /** detail: the host's `pty:data` payload {id, content}. */
  terminalOutput: "pty-output",
  /** detail: the host's `pty:exit` payload {id, content}. */
  terminalExit: "pty-exit",
} as const;

/** Raises a window event; does nothing where there is no window (a worker, a test without one). */
export function raiseWindowEvent(name: string, detail: unknown): void {
  const target = globalThis as unknown as { dispatchEvent?: (event: Event) => boolean };
  if (typeof target.dispatchEvent !== "function" || typeof CustomEvent !== "function") return;
  target.dispatchEvent(new CustomEvent(name, { detail }));
}

/** Tells the page's listeners (the editor) that the file at `path` changed. */
export function announceFileChanged(path: string): void {
  raiseWindowEvent(WINDOW_EVENTS.fileChanged, { path });
}

// JSON-RPC 2.0 over one agent's line stream. One message per line, no
// batches. The connection knows nothing about processes or sockets: the
// transport hands it a send function and feeds it lines.

export const INVALID_REQUEST = -32600;
export const METHOD_NOT_FOUND = -32601;
export const INTERNAL_ERROR = -32603;

export const DEFAULT_CLOSE_REASON = "ACP connection closed";

/**
 * Hands one message object to the transport. It may fail at once (throw) or
 * later (return a promise that rejects); either way a request whose message
 * never left is failed with that error instead of staying open.
 */
export type SendFn = (message: Record<string, unknown>) => void | Promise<unknown>;

/**
 * An agent's line that never reached the page: longer than the host carries.
 * The host looks for the message's top-level "id" and "method" as the line
 * passes and hands over their JSON texts, so that the page can still answer.
 */
export interface SkippedLine {
  /** The line's bytes, and its weight as the JSON text the host carries it in. */
  bytes: number;
  jsonBytes: number;
  /** The most the host carries of a line, as JSON text. */
  limit: number;
  idJson?: string;
  methodJson?: string;
}

/** A message of the agent that was too long, and what was done about it. */
export type DroppedMessage =
  /** A request, answered with an error. */
  | { kind: "request"; method: string; bytes: number }
  /** An answer; `method` names the page's request it failed, when one was waiting. */
  | { kind: "response"; method?: string; bytes: number }
  | { kind: "notification"; method: string; bytes: number }
  /** Neither its id nor its method was found. */
  | { kind: "unknown"; bytes: number };

export type DroppedHandler = (dropped: DroppedMessage) => void;

/** Handlers get the params as sent: each reads them through its own guard. */
export type RequestHandler = (params: unknown) => unknown;
export type NotificationHandler = (params: unknown) => unknown;

interface OpenRequest {
  method: string;
  resolve: (value: any) => void;
  reject: (error: Error) => void;
}

/** A request the agent answered with a JSON-RPC error object. */
export class AcpRpcError extends Error {
  code: unknown;
  declare data?: unknown;

  constructor(message: string, code: unknown, data?: unknown) {
    super(message);
    this.name = "AcpRpcError";
    this.code = code;
    if (data !== undefined) this.data = data;
  }
}

export function toError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

export { failureText } from "../lib/errorText";

function isThenable(value: unknown): value is PromiseLike<unknown> {
  return (
    value !== null &&
    (typeof value === "object" || typeof value === "function") &&
    typeof (value as { then?: unknown }).then === "function"
  );
}

function hasOwn(obj: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(obj, key);
}

/** The value of a JSON text, or undefined when there is none or it does not parse. */
function parsedJson(text: string | undefined): unknown {
  if (text === undefined) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

export class AcpConnection {
  private nextId = 0;
  private readonly pending = new Map<number, OpenRequest>();
  private readonly requestHandlers = new Map<string, RequestHandler>();
  private readonly notificationHandlers = new Map<string, NotificationHandler>();
  private closed = false;
  private readonly send: SendFn;
  private droppedHandler: DroppedHandler | null = null;

  constructor(send: SendFn) {
    this.send = send;
  }

  get isClosed(): boolean {
    return this.closed;
  }

  onRequest(method: string, handler: RequestHandler): void {
    this.requestHandlers.set(method, handler);
  }

  onNotification(method: string, handler: NotificationHandler): void {
    this.notificationHandlers.set(method, handler);
  }

  /** Told of every message of the agent that was too long to reach the page. */
  onDropped(handler: DroppedHandler): void {
    this.droppedHandler = handler;
  }

  request<T = any>(method: string, params?: unknown): Promise<T> {
    if (this.closed) return Promise.reject(new Error(DEFAULT_CLOSE_REASON));
    const id = this.nextId++;
    const message = { jsonrpc: "2.0", id, method, params };
    return new Promise<T>((resolve, reject) => {
      // Recorded before sending: the answer can arrive before the
      // transport's own asynchronous work has finished.
      const entry: OpenRequest = { method, resolve, reject };
      this.pending.set(id, entry);
      let outcome: unknown;
      try {
        outcome = this.send(stripUndefined(message));
      } catch (err) {
        this.pending.delete(id);
        reject(toError(err));
        return;
      }
      if (isThenable(outcome)) {
        outcome.then(undefined, (err: unknown) => {
          // Only fail the request if it is still waiting on this very send.
          if (this.pending.get(id) !== entry) return;
          this.pending.delete(id);
          reject(toError(err));
        });
      }
    });
  }

  notify(method: string, params?: unknown): void {
    if (this.closed) return;
    const outcome = this.send(stripUndefined({ jsonrpc: "2.0", method, params }));
    // A late failure has nobody to tell; the transport already warned.
    if (isThenable(outcome)) outcome.then(undefined, () => {});
  }

  abortPending(method: string, message: string): number {
    let count = 0;
    for (const [id, entry] of [...this.pending]) {
      if (entry.method !== method) continue;
      this.pending.delete(id);
      entry.reject(new Error(message));
      count++;
    }
    return count;
  }

  close(reason: string = DEFAULT_CLOSE_REASON): void {
    if (this.closed) return;
    this.closed = true;
    const open = [...this.pending.values()];
    this.pending.clear();
    for (const entry of open) entry.reject(new Error(reason));
  }

  handleLine(line: string): void {
    let msg: unknown;
    try {
      msg = JSON.parse(line);
    } catch {
      console.warn("[acp] non-JSON line from agent ignored");
      return;
    }
    if (msg === null || typeof msg !== "object" || Array.isArray(msg)) return;
    const obj = msg as Record<string, unknown>;
    if (hasOwn(obj, "method")) {
      if (obj.id !== undefined && obj.id !== null) void this.handleIncomingRequest(obj);
      else this.handleIncomingNotification(obj);
      return;
    }
    if (hasOwn(obj, "id")) this.handleResponse(obj);
  }

  /**
   * A line the host could not carry, in its place among the lines: a request
   * is answered with an error, so that the agent does not wait for ever; an
   * answer fails the page's request it was for; a notification is lost. Read
   * as handleLine reads a message: a method makes it a request when it also
   * has an id that is not null.
   */
  handleSkippedLine(line: SkippedLine): void {
    const id = parsedJson(line.idJson);
    const method = parsedJson(line.methodJson);
    const size = `${line.bytes} bytes, ${line.jsonBytes} as the client carries it (at most ${line.limit})`;
    let dropped: DroppedMessage;
    if (method !== undefined) {
      const name = String(method);
      if (id !== undefined && id !== null) {
        if (!this.closed) this.respondError(id, INVALID_REQUEST, `Message too long for the client: ${size}`);
        dropped = { kind: "request", method: name, bytes: line.bytes };
      } else {
        dropped = { kind: "notification", method: name, bytes: line.bytes };
      }
    } else if (id !== undefined) {
      const entry = typeof id === "number" ? this.pending.get(id) : undefined;
      if (entry) {
        this.pending.delete(id as number);
        entry.reject(new Error(`the agent's answer to ${entry.method} was too long for the client: ${size}`));
      }
      dropped = entry ? { kind: "response", method: entry.method, bytes: line.bytes } : { kind: "response", bytes: line.bytes };
    } else {
      dropped = { kind: "unknown", bytes: line.bytes };
    }
    try {
      this.droppedHandler?.(dropped);
    } catch (err) {
      console.error("[acp] handler of a dropped message threw", err);
    }
  }

  private async handleIncomingRequest(msg: Record<string, unknown>): Promise<void> {
    const method = String(msg.method);
    const handler = this.requestHandlers.get(method);
    if (!handler) {
      this.respondError(msg.id, METHOD_NOT_FOUND, `Method not found: ${method}`);
      return;
    }
    let result: unknown;
    try {
      result = await handler(msg.params);
    } catch (err) {
      if (!this.closed) this.respondError(msg.id, INTERNAL_ERROR, toError(err).message);
      return;
    }
    if (this.closed) return;
    const response = { jsonrpc: "2.0", id: msg.id, result: result ?? {} };
    try {
      const outcome = this.send(response);
      if (isThenable(outcome)) outcome.then(undefined, () => {});
    } catch (err) {
      console.warn("[acp] could not answer agent request", method, err);
    }
  }

  private handleIncomingNotification(msg: Record<string, unknown>): void {
    const method = String(msg.method);
    const handler = this.notificationHandlers.get(method);
    if (!handler) return;
    try {
      const outcome = handler(msg.params);
      // Not awaited, but a rejected promise still deserves the same report.
      if (isThenable(outcome)) {
        outcome.then(undefined, (err: unknown) =>
          console.error(`[acp] notification handler for ${method} threw`, err),
        );
      }
    } catch (err) {
      console.error(`[acp] notification handler for ${method} threw`, err);
    }
  }

  private handleResponse(msg: Record<string, unknown>): void {
    const id = msg.id;
    if (typeof id !== "number") return;
    const entry = this.pending.get(id);
    if (!entry) return;
    this.pending.delete(id);
    const error = msg.error as Record<string, unknown> | undefined;
    if (error) {
      const message = typeof error === "object" ? error.message : error;
      entry.reject(
        new AcpRpcError(
          String(message ?? ""),
          typeof error === "object" ? error.code : undefined,
          typeof error === "object" ? error.data : undefined,
        ),
      );
      return;
    }
    entry.resolve(msg.result);
  }

  private respondError(id: unknown, code: number, message: string): void {
    try {
      const outcome = this.send({ jsonrpc: "2.0", id, error: { code, message } });
      if (isThenable(outcome)) outcome.then(undefined, () => {});
    } catch {
      // Nothing more can be done for an agent we cannot reach.
    }
  }
}

// An undefined member is left out of the written message, so drop it here
// rather than rely on every transport's serialiser.
function stripUndefined(message: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(message)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

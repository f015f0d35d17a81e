// How a failure reads in the interface. Host calls reject with plain strings;
// everything else (a bridge fault, an agent's error answer, the microphone's
// DOMException) is turned into text here, in one of two ways.

function ownMessage(reason: object): string | undefined {
  const message = (reason as { message?: unknown }).message;
  return typeof message === "string" ? message : undefined;
}

/**
 * A rejection as text that is never blank for a fault: an Error without a
 * message gives its name, nothing at all gives "unknown error", and an object
 * without a message is shown as its JSON.
 */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message || String(reason);
  if (reason === undefined || reason === null) return "unknown error";
  if (typeof reason === "object") {
    const message = ownMessage(reason);
    if (message) return message;
    try {
      return JSON.stringify(reason);
    } catch {
      return String(reason);
    }
  }
  return String(reason);
}

/**
 * What a failed agent exchange says to the user: the failure's own message as
 * it is and, for an error answer whose `data` carries a `message` or `details`
 * text, that text on a line of its own. Agents often answer a bare "Internal
 * error" and put the useful sentence there.
 */
export function failureText(reason: unknown): string {
  if (reason instanceof Error) {
    const lines = [reason.message];
    // Any error that carries an answer's `data` counts, not only the connection's own class.
    const data = (reason as { data?: unknown }).data as Record<string, unknown> | null | undefined;
    for (const text of data && typeof data === "object" ? [data.message, data.details] : []) {
      if (typeof text === "string" && text.trim() !== "" && !lines.includes(text)) lines.push(text);
    }
    return lines.join("\n");
  }
  if (typeof reason === "string") return reason;
  const message = reason && typeof reason === "object" ? ownMessage(reason) : undefined;
  return message ?? String(reason);
}

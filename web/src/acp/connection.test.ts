import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AcpConnection, AcpRpcError } from "./connection";
import { flush } from "./test-support/flush";

function wired() {
  const sent: any[] = [];
  const wire: string[] = [];
  const conn = new AcpConnection((msg) => {
    sent.push(msg);
    wire.push(JSON.stringify(msg));
  });
  return { conn, sent, wire };
}

let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  error = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("incoming lines", () => {
  // Two requests are open (ids 0 and 1) before each line arrives.
  type Outcome =
    | { settled0: "resolved"; value: unknown }
    | { settled0: "rejected"; rpc: { message: string; code: unknown; data?: unknown } }
    | { settled0: "open" };
  const cases: Array<{ name: string; line: string; expect: Outcome; warns?: boolean }> = [
    { name: "result by numeric id", line: '{"jsonrpc":"2.0","id":0,"result":{"ok":true}}', expect: { settled0: "resolved", value: { ok: true } } },
    { name: "string id does not match numeric id", line: '{"jsonrpc":"2.0","id":"0","result":1}', expect: { settled0: "open" } },
    { name: "id never sent", line: '{"jsonrpc":"2.0","id":7,"result":1}', expect: { settled0: "open" } },
    { name: "error with code and data", line: '{"jsonrpc":"2.0","id":0,"error":{"code":-32000,"message":"boom","data":{"x":1}}}', expect: { settled0: "rejected", rpc: { message: "boom", code: -32000, data: { x: 1 } } } },
    { name: "error wins over result", line: '{"jsonrpc":"2.0","id":0,"result":5,"error":{"code":1,"message":"both"}}', expect: { settled0: "rejected", rpc: { message: "both", code: 1 } } },
    { name: "empty error object still rejects", line: '{"jsonrpc":"2.0","id":0,"error":{}}', expect: { settled0: "rejected", rpc: { message: "", code: undefined } } },
    { name: "null error resolves with result", line: '{"jsonrpc":"2.0","id":0,"error":null,"result":7}', expect: { settled0: "resolved", value: 7 } },
    { name: "response without result resolves undefined", line: '{"jsonrpc":"2.0","id":0}', expect: { settled0: "resolved", value: undefined } },
    { name: "not JSON", line: "Agent v1.2 ready", expect: { settled0: "open" }, warns: true },
    { name: "JSON array", line: '[{"id":0,"result":1}]', expect: { settled0: "open" } },
    { name: "bare number", line: "42", expect: { settled0: "open" } },
    { name: "null", line: "null", expect: { settled0: "open" } },
    { name: "object with neither id nor method", line: '{"result":1}', expect: { settled0: "open" } },
  ];

  it.each(cases)("$name", async ({ line, expect: outcome, warns }) => {
    const { conn } = wired();
    const p0 = conn.request("a");
    const p1 = conn.request("b");
    let state: any = { settled0: "open" };
    p0.then(
      (value) => (state = { settled0: "resolved", value }),
      (err) => (state = { settled0: "rejected", err }),
    );
    p1.catch(() => {});
    conn.handleLine(line);
    await flush();
    expect(state.settled0).toBe(outcome.settled0);
    if (outcome.settled0 === "resolved") expect(state.value).toEqual(outcome.value);
    if (outcome.settled0 === "rejected") {
      expect(state.err).toBeInstanceOf(AcpRpcError);
      expect(state.err.name).toBe("AcpRpcError");
      expect(state.err.message).toBe(outcome.rpc.message);
      expect(state.err.code).toBe(outcome.rpc.code);
      expect("data" in state.err).toBe("data" in outcome.rpc);
      if ("data" in outcome.rpc) expect(state.err.data).toEqual(outcome.rpc.data);
    }
    expect(warn).toHaveBeenCalledTimes(warns ? 1 : 0);
    if (warns) expect(warn).toHaveBeenCalledWith("[acp] non-JSON line from agent ignored");
  });

  it("tells notifications from requests by a non-null id", async () => {
    const { conn, sent } = wired();
    const notes: unknown[] = [];
    const asks: unknown[] = [];
    conn.onNotification("ping", (p) => notes.push(p));
    conn.onRequest("ping", (p) => {
      asks.push(p);
      return "pong";
    });
    conn.handleLine('{"jsonrpc":"2.0","method":"ping","id":null,"params":1}');
    conn.handleLine('{"jsonrpc":"2.0","method":"ping","params":2}');
    conn.handleLine('{"jsonrpc":"2.0","method":"ping","id":"r-9","params":3}');
    conn.handleLine('{"jsonrpc":"2.0","method":"ping","id":0,"params":4}');
    await flush();
    expect(notes).toEqual([1, 2]);
    expect(asks).toEqual([3, 4]);
    expect(sent).toEqual([
      { jsonrpc: "2.0", id: "r-9", result: "pong" },
      { jsonrpc: "2.0", id: 0, result: "pong" },
    ]);
  });

  const answers: Array<{ name: string; handler: (() => unknown) | null; wire: string }> = [
    { name: "no handler", handler: null, wire: '{"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: fs/unknown"}}' },
    { name: "handler returns nothing", handler: () => undefined, wire: '{"jsonrpc":"2.0","id":5,"result":{}}' },
    { name: "handler returns null", handler: async () => null, wire: '{"jsonrpc":"2.0","id":5,"result":{}}' },
    { name: "handler returns false", handler: () => false, wire: '{"jsonrpc":"2.0","id":5,"result":false}' },
    { name: "handler returns 0", handler: async () => 0, wire: '{"jsonrpc":"2.0","id":5,"result":0}' },
    { name: "handler throws an error", handler: () => { throw new Error("no such file"); }, wire: '{"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"no such file"}}' },
    { name: "handler rejects with host text", handler: () => Promise.reject("acesso negado: x"), wire: '{"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"acesso negado: x"}}' },
  ];

  it.each(answers)("answers an agent request: $name", async ({ handler, wire: expected }) => {
    const { conn, wire } = wired();
    if (handler) conn.onRequest("fs/unknown", handler);
    conn.handleLine('{"jsonrpc":"2.0","id":5,"method":"fs/unknown","params":{}}');
    await flush();
    expect(wire).toEqual([expected]);
  });

  it("answers overlapping agent requests in the order their handlers finish", async () => {
    const { conn, sent } = wired();
    let releaseSlow!: () => void;
    conn.onRequest("slow", () => new Promise<string>((r) => (releaseSlow = () => r("slow"))));
    conn.onRequest("fast", async () => "fast");
    conn.handleLine('{"jsonrpc":"2.0","id":1,"method":"slow"}');
    conn.handleLine('{"jsonrpc":"2.0","id":2,"method":"fast"}');
    await flush();
    releaseSlow();
    await flush();
    expect(sent.map((m) => m.id)).toEqual([2, 1]);
  });

  it("keeps dispatching after a notification handler throws", async () => {
    const { conn } = wired();
    const seen: unknown[] = [];
    conn.onNotification("n", (p) => {
      if (p === 1) throw new Error("bad");
      seen.push(p);
    });
    conn.handleLine('{"jsonrpc":"2.0","method":"n","params":1}');
    conn.handleLine('{"jsonrpc":"2.0","method":"n","params":2}');
    conn.handleLine('{"jsonrpc":"2.0","method":"other","params":3}');
    expect(seen).toEqual([2]);
    expect(error).toHaveBeenCalledTimes(1);
    expect(error.mock.calls[0][0]).toBe("[acp] notification handler for n threw");
  });
});

describe("requests", () => {
  it("numbers requests from 0 and writes only the defined members", () => {
    const { conn, wire } = wired();
    conn.request("initialize", { protocolVersion: 1 }).catch(() => {});
    conn.request("session/new").catch(() => {});
    conn.notify("session/cancel", { sessionId: "s" });
    conn.notify("bare");
    expect(wire).toEqual([
      '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}}',
      '{"jsonrpc":"2.0","id":1,"method":"session/new"}',
      '{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}}',
      '{"jsonrpc":"2.0","method":"bare"}',
    ]);
  });

  it("fails a request whose send throws, and the id stays used", async () => {
    let fail = true;
    const ids: number[] = [];
    const conn = new AcpConnection((m) => {
      ids.push(m.id as number);
      if (fail) throw "pipe closed";
    });
    await expect(conn.request("a")).rejects.toThrow("pipe closed");
    fail = false;
    conn.request("b").catch(() => {});
    expect(ids).toEqual([0, 1]);
    // Nothing was left open for the failed one.
    expect(conn.abortPending("a", "x")).toBe(0);
  });

  it("fails a request whose send fails later, unless it was already answered", async () => {
    const rejectors: Array<(e: unknown) => void> = [];
    const conn = new AcpConnection(
      () => new Promise((_r, reject) => rejectors.push(reject)),
    );
    const lost = conn.request("session/prompt");
    const answered = conn.request("session/set_mode");
    conn.handleLine('{"jsonrpc":"2.0","id":1,"result":{"done":true}}');
    rejectors[0]("agent session not found");
    rejectors[1]("too late to matter");
    await expect(lost).rejects.toThrow("agent session not found");
    await expect(answered).resolves.toEqual({ done: true });
    expect(conn.abortPending("session/prompt", "x")).toBe(0);
  });

  it("aborts only open requests of one method", async () => {
    const { conn } = wired();
    const prompt = conn.request("session/prompt");
    const mode = conn.request("session/set_mode");
    expect(conn.abortPending("session/cancel", "x")).toBe(0);
    expect(conn.abortPending("session/prompt", "cancelled by user")).toBe(1);
    await expect(prompt).rejects.toThrow("cancelled by user");
    expect(conn.abortPending("session/prompt", "again")).toBe(0);
    conn.handleLine('{"jsonrpc":"2.0","id":1,"result":"ok"}');
    await expect(mode).resolves.toBe("ok");
  });
});

describe("closing", () => {
  it("rejects open requests once, with the first reason, and then goes quiet", async () => {
    const { conn, sent } = wired();
    const a = conn.request("a");
    const b = conn.request("b");
    conn.close("agent process exited");
    conn.close("agent killed");
    await expect(a).rejects.toThrow("agent process exited");
    await expect(b).rejects.toThrow("agent process exited");
    expect(conn.isClosed).toBe(true);

    sent.length = 0;
    await expect(conn.request("c")).rejects.toThrow("ACP connection closed");
    conn.notify("session/cancel", {});
    expect(sent).toEqual([]);
  });

  it("still runs handlers after closing but answers only unknown methods", async () => {
    const { conn, sent } = wired();
    const notes: unknown[] = [];
    let ran = 0;
    conn.onNotification("session/update", (p) => notes.push(p));
    conn.onRequest("fs/read_text_file", () => {
      ran++;
      return { content: "x" };
    });
    conn.onRequest("boom", () => {
      throw new Error("nope");
    });
    conn.close();
    conn.handleLine('{"jsonrpc":"2.0","method":"session/update","params":"u"}');
    conn.handleLine('{"jsonrpc":"2.0","id":1,"method":"fs/read_text_file","params":{}}');
    conn.handleLine('{"jsonrpc":"2.0","id":2,"method":"boom"}');
    conn.handleLine('{"jsonrpc":"2.0","id":3,"method":"nothing/here"}');
    await flush();
    expect(notes).toEqual(["u"]);
    expect(ran).toBe(1);
    expect(sent).toEqual([
      { jsonrpc: "2.0", id: 3, error: { code: -32601, message: "Method not found: nothing/here" } },
    ]);
  });

  it("closes with the default reason when none is given", async () => {
    const { conn } = wired();
    const a = conn.request("a");
    conn.close();
    await expect(a).rejects.toThrow("ACP connection closed");
  });
});

describe("lines the host could not carry", () => {
  const size = { bytes: 35_651_700, jsonBytes: 71_303_314, limit: 67_108_864 };
  const tooLong = "35651700 bytes, 71303314 as the client carries it (at most 67108864)";
  // Requests "session/prompt" (id 0) and "session/load" (id 1) are open when each line comes.
  const cases: Array<{
    name: string;
    idJson?: string;
    methodJson?: string;
    /** What the page sent the agent, and which of its open requests failed; none when not given. */
    sent?: unknown[];
    failed?: Record<string, string>;
    dropped: unknown;
  }> = [
    {
      name: "a request is answered with an error for its id, a string with escapes",
      idJson: '"w\\"7\\u0041"',
      methodJson: '"fs/write_text_file"',
      sent: [{ jsonrpc: "2.0", id: 'w"7A', error: { code: -32600, message: `Message too long for the client: ${tooLong}` } }],
      dropped: { kind: "request", method: "fs/write_text_file", bytes: size.bytes },
    },
    {
      name: "a request with a numeric id that one of ours also has is still answered, ours left open",
      idJson: "0",
      methodJson: '"session/request_permission"',
      sent: [{ jsonrpc: "2.0", id: 0, error: { code: -32600, message: `Message too long for the client: ${tooLong}` } }],
      dropped: { kind: "request", method: "session/request_permission", bytes: size.bytes },
    },
    {
      name: "an answer fails the request it was for",
      idJson: "1",
      failed: { "session/load": `the agent's answer to session/load was too long for the client: ${tooLong}` },
      dropped: { kind: "response", method: "session/load", bytes: size.bytes },
    },
    {
      name: "an answer for no open request fails nothing",
      idJson: "7",
      dropped: { kind: "response", bytes: size.bytes },
    },
    {
      name: "an answer whose id is a text does not fail the request of that number",
      idJson: '"0"',
      dropped: { kind: "response", bytes: size.bytes },
    },
    {
      name: "a notification has nothing to answer",
      methodJson: '"session/update"',
      dropped: { kind: "notification", method: "session/update", bytes: size.bytes },
    },
    {
      name: "a method with a null id is a notification",
      idJson: "null",
      methodJson: '"session/update"',
      dropped: { kind: "notification", method: "session/update", bytes: size.bytes },
    },
    {
      name: "neither found, or found unreadable",
      idJson: "12x",
      dropped: { kind: "unknown", bytes: size.bytes },
    },
  ];

  it.each(cases)("$name", async ({ idJson, methodJson, sent: wantSent = [], failed = {}, dropped }) => {
    const { conn, sent } = wired();
    const outcomes: Record<string, string> = {};
    for (const method of ["session/prompt", "session/load"]) {
      conn.request(method).then(
        () => (outcomes[method] = "resolved"),
        (err: Error) => (outcomes[method] = err.message),
      );
    }
    const seen: unknown[] = [];
    conn.onDropped((d) => seen.push(d));
    sent.length = 0;
    conn.handleSkippedLine({ ...size, ...(idJson !== undefined ? { idJson } : {}), ...(methodJson !== undefined ? { methodJson } : {}) });
    await flush();
    expect(sent).toEqual(wantSent);
    expect(outcomes).toEqual(failed);
    expect(seen).toEqual([dropped]);
    expect(conn.abortPending("session/prompt", "x") + conn.abortPending("session/load", "x")).toBe(2 - Object.keys(failed).length);
  });

  it("answers nothing once closed, and still tells of the drop", () => {
    const { conn, sent } = wired();
    const seen: unknown[] = [];
    conn.onDropped((d) => seen.push(d));
    conn.close();
    conn.handleSkippedLine({ ...size, idJson: "3", methodJson: '"fs/write_text_file"' });
    expect(sent).toEqual([]);
    expect(seen).toEqual([{ kind: "request", method: "fs/write_text_file", bytes: size.bytes }]);
  });
});

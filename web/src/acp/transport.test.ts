import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AcpConnection } from "./connection";
import { setHostBridge } from "../lib/host/bridge";
import { installFakeHost, type FakeHost } from "./test-support/fakeHost";
import { flush } from "./test-support/flush";
import {
  HELD_LIMIT,
  closeAgent,
  ensureAgentListeners,
  getConnection,
  localSend,
  openLocalAgent,
  pendingLines,
  recentStderr,
  registerConnection,
  remoteSend,
  resetTransports,
  setExitCallback,
  sockets,
  splitCommandLine,
} from "./transport";

let fake: FakeHost;
beforeEach(async () => {
  resetTransports();
  fake = installFakeHost();
  await ensureAgentListeners();
});
afterEach(() => {
  resetTransports();
  setHostBridge(null);
  vi.restoreAllMocks();
});

describe("splitCommandLine", () => {
  it.each([
    ["nalvocode agent stdio", ["nalvocode", "agent", "stdio"]],
    ['"C:\\Program Files\\agent.exe" --acp', ["C:\\Program Files\\agent.exe", "--acp"]],
    ["  node   'my script.mjs'  ", ["node", "my script.mjs"]],
    ['a "" b', ["a", "", "b"]],
    ['--name=a"b c"', ['--name=a"b', 'c"']],
    ['"unclosed quote', ['"unclosed', "quote"]],
    ["it's here", ["it's", "here"]],
    ["   \t ", []],
    ["", []],
  ])("%j -> %j", (text, tokens) => {
    expect(splitCommandLine(text)).toEqual(tokens);
  });
});

describe("local agents", () => {
  it.each([
    ["", null, null],
    ["   ", null, null],
    ["my-agent", "my-agent", []],
    ['node "/opt/demo agent.mjs" --x', "node", ["/opt/demo agent.mjs", "--x"]],
  ])("spawns %j as program %j with args %j", async (command, program, args) => {
    fake.respond("acp_spawn", () => "id-1");
    expect(await openLocalAgent("/w", command)).toBe("id-1");
    expect(fake.callsOf("acp_spawn")).toEqual([{ workspace: "/w", program, args }]);
  });

  it("subscribes to the agents' events once, in order, even when asked concurrently", async () => {
    resetTransports();
    const local = installFakeHost();
    await Promise.all([ensureAgentListeners(), ensureAgentListeners(), ensureAgentListeners()]);
    await ensureAgentListeners();
    expect(local.subscribed).toEqual(["acp:message", "acp:stderr", "acp:exit", "acp:skipped"]);
  });

  it("after a failed subscription, the next set-up subscribes again without hearing any event twice", async () => {
    resetTransports();
    const heard = new Map<string, unknown[]>();
    let failing = true;
    setHostBridge({
      listen: async (event, handler) => {
        if (event === "acp:stderr" && failing) throw "bridge busy";
        heard.set(event, [...(heard.get(event) ?? []), handler]);
        return async () => {
          heard.set(event, heard.get(event)!.filter((h) => h !== handler));
        };
      },
    });
    await expect(ensureAgentListeners()).rejects.toBe("bridge busy");
    failing = false;
    await ensureAgentListeners();
    await flush();
    expect(Object.fromEntries([...heard].map(([event, list]) => [event, list.length]))).toEqual({
      "acp:message": 1,
      "acp:stderr": 1,
      "acp:exit": 1,
      "acp:skipped": 1,
    });
  });

  it("hands held-back lines to a new connection before later ones, in order", () => {
    fake.emit("acp:message", { id: "a1", payload: '{"jsonrpc":"2.0","method":"n","params":1}' });
    fake.emit("acp:message", { id: "other", payload: '{"jsonrpc":"2.0","method":"n","params":99}' });
    fake.emit("acp:message", { id: "a1", payload: '{"jsonrpc":"2.0","method":"n","params":2}' });
    const seen: unknown[] = [];
    const conn = new AcpConnection(() => {});
    conn.onNotification("n", (p) => seen.push(p));
    registerConnection("a1", conn);
    fake.emit("acp:message", { id: "a1", payload: '{"jsonrpc":"2.0","method":"n","params":3}' });
    expect(seen).toEqual([1, 2, 3]);
  });

  it("hands the report of a line not carried to the connection in its place among the lines, held back or not", () => {
    const report = (n: number) => ({ bytes: 70_000_000 + n, jsonBytes: 71_000_000, limit: 67_108_864, idJson: String(n), methodJson: '"fs/write_text_file"' });
    const note = (n: number) => ({ id: "a1", payload: `{"jsonrpc":"2.0","method":"n","params":${n}}` });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.emit("acp:message", note(1));
    fake.emit("acp:skipped", { id: "a1", payload: report(2) });
    // Not a report the page can read: warned of, nothing routed.
    fake.emit("acp:skipped", { id: "a1", payload: { bytes: "many" } });
    fake.emit("acp:message", note(3));
    const seen: unknown[] = [];
    const sent: unknown[] = [];
    const conn = new AcpConnection((m) => {
      sent.push(m);
    });
    conn.onNotification("n", (p) => seen.push(p));
    conn.onDropped((d) => seen.push(d.bytes));
    registerConnection("a1", conn);
    fake.emit("acp:skipped", { id: "a1", payload: report(4) });
    fake.emit("acp:message", note(5));
    expect(seen).toEqual([1, 70_000_002, 3, 70_000_004, 5]);
    expect(sent.map((m) => (m as { id: unknown }).id)).toEqual([2, 4]);
    expect(console.warn).toHaveBeenCalledWith("[acp] unreadable report of a line not carried", { bytes: "many" });
  });

  it("holds back at most HELD_LIMIT of an unconnected agent's text, keeping its first lines", () => {
    const line = (n: number, size: number) => {
      const head = `{"jsonrpc":"2.0","method":"n","params":"${n}`;
      return `${head}${"x".repeat(size - head.length - 2)}"}`;
    };
    vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.emit("acp:message", { id: "a1", payload: line(1, HELD_LIMIT / 2) });
    fake.emit("acp:message", { id: "a1", payload: line(2, HELD_LIMIT / 2) });
    fake.emit("acp:message", { id: "a1", payload: line(3, 100) });
    // One line larger than the limit alone is still held.
    fake.emit("acp:message", { id: "a2", payload: line(4, HELD_LIMIT + 100) });
    const seen: string[] = [];
    for (const id of ["a1", "a2"]) {
      const conn = new AcpConnection(() => {});
      conn.onNotification("n", (p) => seen.push(String(p).slice(0, 1)));
      registerConnection(id, conn);
    }
    fake.emit("acp:message", { id: "a1", payload: line(5, 100) });
    expect(seen).toEqual(["1", "2", "4", "5"]);
    expect(pendingLines.size).toBe(0);
  });

  it("keeps the last 200 error lines", () => {
    expect(recentStderr("a1")).toEqual([]);
    for (let i = 1; i <= 201; i++) fake.emit("acp:stderr", { id: "a1", payload: `line ${i}` });
    const lines = recentStderr("a1");
    expect(lines).toHaveLength(200);
    expect(lines[0]).toBe("line 2");
    expect(lines[199]).toBe("line 201");
  });

  it("on exit closes the connection, kills the session and reports the last lines", async () => {
    const exits: Array<[string, string]> = [];
    setExitCallback((id, detail) => exits.push([id, detail]));
    const conn = new AcpConnection(() => {});
    registerConnection("a1", conn);
    const open = conn.request("session/prompt");
    fake.emit("acp:exit", { id: "a1", payload: "panic: x\nexit 2" });
    await expect(open).rejects.toThrow("agent process exited");
    expect(getConnection("a1")).toBeUndefined();
    // An exit for an id that never had a connection is handled the same way,
    // and the lines held back for it are dropped: nothing will claim them.
    fake.emit("acp:message", { id: "never", payload: '{"jsonrpc":"2.0","method":"n"}' });
    expect(pendingLines.has("never")).toBe(true);
    fake.emit("acp:exit", { id: "never", payload: "" });
    expect(pendingLines.has("never")).toBe(false);
    await flush();
    expect(fake.callsOf("acp_kill")).toEqual([{ id: "a1" }, { id: "never" }]);
    expect(exits).toEqual([
      ["a1", "panic: x\nexit 2"],
      ["never", ""],
    ]);
  });

  it("passes on how the process ended when the host tells it, and nothing it cannot read", () => {
    const ends: unknown[] = [];
    setExitCallback((_id, _detail, end) => ends.push(end));
    const cases: Array<[unknown, unknown]> = [
      [{ code: 3 }, { code: 3 }],
      [{ signal: 9, name: "SIGKILL" }, { signal: 9, name: "SIGKILL" }],
      [{ signal: 11 }, { signal: 11 }],
      [{ signal: 11, name: "<b>" }, { signal: 11 }],
      [undefined, undefined],
      [null, undefined],
      [{ code: "3" }, undefined],
      [{ code: 1.5 }, undefined],
      [{ signal: 0 }, undefined],
      [{ code: 1, signal: 9 }, undefined],
      ["SIGKILL", undefined],
    ];
    for (const [exit] of cases) fake.emit("acp:exit", { id: "a1", payload: "", ...(exit === undefined ? {} : { exit }) });
    expect(ends).toEqual(cases.map(([, end]) => end));
  });

  it("fails a request whose acp_send the host rejects, with the host's text", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.respond("acp_send", () => Promise.reject("agent session not found"));
    const conn = new AcpConnection(localSend("gone"));
    await expect(conn.request("session/prompt", { sessionId: "s" })).rejects.toThrow(
      "agent session not found",
    );
    expect(warn).toHaveBeenCalledWith("[acp] send failed", "agent session not found");
    // A lost notification or answer has nobody to fail; it only warns.
    conn.notify("session/cancel", { sessionId: "s" });
    await flush();
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it("writes each message as one compact JSON text", async () => {
    const conn = new AcpConnection(localSend("a1"));
    conn.request("session/set_mode", { sessionId: "s", modeId: "code" }).catch(() => {});
    await flush();
    expect(fake.callsOf("acp_send")).toEqual([
      {
        id: "a1",
        payload: '{"jsonrpc":"2.0","id":0,"method":"session/set_mode","params":{"sessionId":"s","modeId":"code"}}',
      },
    ]);
  });
});

describe("closeAgent", () => {
  it("closes the connection, forgets the agent's lines and kills the session", async () => {
    fake.emit("acp:stderr", { id: "a1", payload: "warn" });
    const conn = new AcpConnection(() => {});
    registerConnection("a1", conn);
    const open = conn.request("session/prompt");
    fake.emit("acp:message", { id: "a2", payload: "held" });
    await closeAgent("a1");
    await expect(open).rejects.toThrow("agent killed");
    expect(getConnection("a1")).toBeUndefined();
    expect(recentStderr("a1")).toEqual([]);
    expect(fake.callsOf("acp_kill")).toEqual([{ id: "a1" }]);
  });

  it("still asks the host to kill an id it knows nothing about, and passes its failure on", async () => {
    fake.respond("acp_kill", () => Promise.reject("poisoned lock: another task failed inside"));
    await expect(closeAgent("unknown")).rejects.toBe("poisoned lock: another task failed inside");
    expect(fake.callsOf("acp_kill")).toEqual([{ id: "unknown" }]);
  });

  it("closes a remote agent's socket without involving the host", async () => {
    const socket = { readyState: 1, close: vi.fn(), send: vi.fn() } as unknown as WebSocket;
    sockets.set("ws:1", socket);
    await closeAgent("ws:1");
    expect(socket.close).toHaveBeenCalledTimes(1);
    expect(sockets.has("ws:1")).toBe(false);
    expect(fake.callsOf("acp_kill")).toEqual([]);
  });
});

describe("remote send", () => {
  it("fails a request when the socket is not open", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const socket = { readyState: 3, send: vi.fn(), close: vi.fn() } as unknown as WebSocket;
    sockets.set("ws:2", socket);
    const conn = new AcpConnection(remoteSend("ws:2"));
    await expect(conn.request("session/prompt")).rejects.toThrow(
      "socket da sessão em nuvem não está aberto",
    );
    const missing = new AcpConnection(remoteSend("ws:none"));
    await expect(missing.request("initialize")).rejects.toThrow(
      "socket da sessão em nuvem não está aberto",
    );
    expect(socket.send).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith("[acp] socket da sessão em nuvem não está aberto");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AcpConnection } from "./connection";
import { setAttachedFiles, setGrantedFolders, setPathPlatform } from "./folders";
import { WINDOW_EVENTS } from "@/lib/pageEvents";
import { lineSelection, registerAgentHandlers } from "./handlers";
import { setHostBridge } from "../lib/host/bridge";
import { installFakeHost, type FakeHost } from "./test-support/fakeHost";
import { flush } from "./test-support/flush";
import type { AgentCallbacks, AgentList, PermissionOutcome } from "./types";

function callbacks(overrides: Partial<AgentCallbacks> = {}): AgentCallbacks {
  return {
    onSessionUpdate: vi.fn(),
    onRequestPermission: vi.fn(async (): Promise<PermissionOutcome> => ({ outcome: { outcome: "cancelled" } })),
    onExit: vi.fn(),
    onListAgents: vi.fn(() => ({ agents: [] })),
    onAgentMessage: vi.fn(),
    onFsDenied: vi.fn(),
    ...overrides,
  };
}

let fake: FakeHost;
let answers: any[];
let conn: AcpConnection;
let cbs: AgentCallbacks;
let loading: boolean;
let nextId: number;

async function ask(method: string, params: unknown): Promise<any> {
  const id = nextId++;
  conn.handleLine(JSON.stringify({ jsonrpc: "2.0", id, method, params }));
  await flush(20);
  return answers.find((a) => a.id === id);
}

beforeEach(() => {
  setPathPlatform("posix");
  fake = installFakeHost({ home: "/home/ana" });
  answers = [];
  nextId = 1;
  loading = false;
  conn = new AcpConnection((m) => {
    answers.push(m);
  });
  cbs = callbacks();
  registerAgentHandlers(conn, { acpId: "a1", callbacks: cbs, isLoadingSession: () => loading });
  setGrantedFolders("a1", ["/w", "/shared"]);
});
afterEach(() => {
  setGrantedFolders("a1", []);
  setAttachedFiles("a1", []);
  setAttachedFiles("a2", []);
  setHostBridge(null);
  setPathPlatform(null);
});


describe("lineSelection", () => {
  // What the host is asked for: whole numbers, or nothing for a member not given.
  it.each([
    [{ line: 3, limit: 2 }, { line: 3, limit: 2 }],
    [{ line: 0 }, { line: 0 }],
    [{ line: -4, limit: 1 }, { line: -4, limit: 1 }],
    [{ limit: null }, {}],
    [{ line: null, limit: 2 }, { limit: 2 }],
    [{}, {}],
    [{ line: 2.9, limit: "3" }, { line: 2, limit: 3 }],
    [{ line: "two", limit: Number.NaN }, {}],
    [{ line: 1e300, limit: -1e300 }, { line: Number.MAX_SAFE_INTEGER, limit: -Number.MAX_SAFE_INTEGER }],
  ])("%j asks the host for %j", (req, expected) => {
    expect(lineSelection((req as any).line, (req as any).limit)).toEqual(expected);
  });
});

describe("file reads and writes", () => {
  it.each([
    ["/w/src/a.ts", "/w/src/a.ts"],
    ["src/a.ts", "/w/src/a.ts"],
    ["./src/../src/a.ts", "/w/src/a.ts"],
    ["/shared/x.md", "/shared/x.md"],
  ])("reads %s from the host as %s, the path it checked, with the lines asked for", async (path, checked) => {
    fake.respond("agent_read_file_content", () => "two\nthree");
    const answer = await ask("fs/read_text_file", { sessionId: "s", path, line: 2, limit: 2 });
    expect(answer).toEqual({ jsonrpc: "2.0", id: 1, result: { content: "two\nthree" } });
    expect(fake.callsOf("agent_read_file_content")).toEqual([{ path: checked, roots: ["/w", "/shared"], line: 2, limit: 2 }]);
  });

  it("hands the host's text on exactly when neither line nor limit is given", async () => {
    fake.respond("agent_read_file_content", () => "a\r\nb\n");
    const answer = await ask("fs/read_text_file", { path: "/w/a.txt", line: null });
    expect(answer.result).toEqual({ content: "a\r\nb\n" });
    expect(fake.callsOf("agent_read_file_content")).toEqual([{ path: "/w/a.txt", roots: ["/w", "/shared"] }]);
  });

  it("expands ~ for both the check and the host, so nothing lands in a folder named ~", async () => {
    setGrantedFolders("a1", ["/home/ana/proj", "/home/ana"]);
    const changed: string[] = [];
    const listener = (e: Event) => changed.push((e as CustomEvent).detail.path);
    window.addEventListener(WINDOW_EVENTS.fileChanged, listener);
    try {
      const answer = await ask("fs/write_text_file", { path: "~/notes.md", content: "hi" });
      expect(answer.result).toEqual({});
    } finally {
      window.removeEventListener(WINDOW_EVENTS.fileChanged, listener);
    }
    expect(fake.callsOf("agent_write_file_content")).toEqual([
      { path: "/home/ana/notes.md", content: "hi", roots: ["/home/ana/proj", "/home/ana"] },
    ]);
    expect(changed).toEqual(["/home/ana/notes.md"]);
  });

  it.each([
    ["fs/read_text_file", { path: "/etc/passwd" }, "read"],
    ["fs/write_text_file", { path: "../outside.txt", content: "x" }, "write"],
    ["fs/write_text_file", { path: "/w2/x", content: "x" }, "write"],
  ])("%s of %j is refused before the host is asked", async (method, params, op) => {
    const answer = await ask(method, params);
    expect(answer.error.code).toBe(-32603);
    expect(answer.error.message).toBe(
      `acesso negado: ${params.path} está fora das pastas de trabalho liberadas do agente (/w, /shared). ` +
        "Peça ao usuário para adicionar a pasta ao workspace do agente (ou use session/request_permission).",
    );
    expect(cbs.onFsDenied).toHaveBeenCalledWith("a1", params.path, op);
    expect(fake.calls.filter((c) => c.name.startsWith("agent_"))).toEqual([]);
  });

  it("uses the folders granted when the request arrives", async () => {
    setGrantedFolders("a1", []);
    const refused = await ask("fs/read_text_file", { path: "/w/a" });
    expect(refused.error.message).toContain("(nenhuma pasta liberada)");
    setGrantedFolders("a1", ["/w"]);
    fake.respond("agent_read_file_content", () => "ok");
    const allowed = await ask("fs/read_text_file", { path: "/w/a" });
    expect(allowed.result).toEqual({ content: "ok" });
  });

  it.each([
    ["agent_read_file_content", "fs/read_text_file", { path: "/w/missing" }, "No such file or directory (os error 2)"],
    ["agent_write_file_content", "fs/write_text_file", { path: "/w/link/f", content: "" }, "acesso negado: /w/link/f está fora das pastas de trabalho liberadas do agente"],
  ])("passes the host's refusal of %s on unchanged", async (command, method, params, text) => {
    fake.respond(command, () => Promise.reject(text));
    const answer = await ask(method, params);
    expect(answer.error).toEqual({ code: -32603, message: text });
  });

  it("does not announce a write the host refused", async () => {
    const listener = vi.fn();
    window.addEventListener(WINDOW_EVENTS.fileChanged, listener);
    fake.respond("agent_write_file_content", () => Promise.reject("Permission denied (os error 13)"));
    await ask("fs/write_text_file", { path: "/w/ro.txt", content: "x" });
    window.removeEventListener(WINDOW_EVENTS.fileChanged, listener);
    expect(listener).not.toHaveBeenCalled();
  });

  it.each([
    ["fs/read_text_file", {}],
    ["fs/write_text_file", { path: "/w/a" }],
  ])("refuses %s with missing members clearly", async (method, params) => {
    const answer = await ask(method, params);
    expect(answer.error.code).toBe(-32603);
    expect(answer.error.message).toMatch(/ausente ou inválido$/);
    expect(fake.calls.filter((c) => c.name.startsWith("agent_"))).toEqual([]);
  });
});

describe("files attached to the agent's prompts", () => {
  const UPLOAD = "/tmp/nalvo-uploads/0a1b2c3d-V odd #1 (50%) ?.txt";
  beforeEach(() => {
    // The second was attached through a link; its place is where that led.
    setAttachedFiles("a1", [
      { path: UPLOAD, place: UPLOAD, identity: "id upload" },
      { path: "/home/ana/Desktop/notes.md", place: "/data/notes.md", identity: "id notes" },
      { path: "/tmp/ends in a space ", place: "/tmp/ends in a space ", identity: "id space" },
    ]);
    setAttachedFiles("a2", [{ path: "/srv/other.txt", place: "/srv/other.txt", identity: "id other" }]);
    fake.respond("agent_read_file_content", () => "two");
  });

  it.each([
    [UPLOAD, UPLOAD, UPLOAD],
    ["/tmp/nalvo-uploads/../nalvo-uploads/0a1b2c3d-V odd #1 (50%) ?.txt", UPLOAD, UPLOAD],
    ["/home/ana/Desktop/notes.md", "/home/ana/Desktop/notes.md", "/data/notes.md"],
    ["~/Desktop/notes.md", "/home/ana/Desktop/notes.md", "/data/notes.md"],
    ["/data/notes.md", "/data/notes.md", "/data/notes.md"],
    ["/tmp/ends in a space ", "/tmp/ends in a space ", "/tmp/ends in a space "],
  ])("reads %s through the host as %s, given only that file: its place and identity", async (path, sent, place) => {
    const answer = await ask("fs/read_text_file", { path, line: 2, limit: 1 });
    expect(answer.result).toEqual({ content: "two" });
    const identity = place === UPLOAD ? "id upload" : place === "/data/notes.md" ? "id notes" : "id space";
    expect(fake.callsOf("agent_read_file_content")).toEqual([
      { path: sent, roots: ["/w", "/shared"], files: [{ place, identity }], line: 2, limit: 1 },
    ]);
    expect(cbs.onFsDenied).not.toHaveBeenCalled();
  });

  it("gives the host the file attached last at a place, whichever name the agent uses", async () => {
    // Attached through two links; then the file there was replaced, and the
    // new one attached by its own name.
    setAttachedFiles("a1", [
      { path: "/home/ana/Desktop/notes.md", place: "/data/notes.md", identity: "id notes, first" },
      { path: "/home/ana/notes-link.md", place: "/data/notes.md", identity: "id notes, first" },
      { path: "/data/notes.md", place: "/data/notes.md", identity: "id notes, now" },
    ]);
    for (const path of ["/data/notes.md", "~/notes-link.md", "/home/ana/Desktop/notes.md"]) {
      await ask("fs/read_text_file", { path });
    }
    expect(fake.callsOf("agent_read_file_content").map((c) => c.files)).toEqual(
      Array(3).fill([{ place: "/data/notes.md", identity: "id notes, now" }]),
    );
  });

  it("passes the host's refusal of a replaced file on unchanged", async () => {
    const text = `o arquivo anexado foi substituído desde que foi anexado: ${UPLOAD}`;
    fake.respond("agent_read_file_content", () => Promise.reject(text));
    const answer = await ask("fs/read_text_file", { path: UPLOAD });
    expect(answer.error).toEqual({ code: -32603, message: text });
  });

  it.each([
    ["fs/read_text_file", { path: "/tmp/nalvo-uploads/0a1b2c3d-other.txt" }, "read", "a sibling"],
    ["fs/read_text_file", { path: "/tmp/nalvo-uploads" }, "read", "its folder"],
    ["fs/read_text_file", { path: "/data" }, "read", "the folder of its place"],
    ["fs/read_text_file", { path: "/srv/other.txt" }, "read", "another agent's attachment"],
    ["fs/write_text_file", { path: UPLOAD, content: "x" }, "write", "a write to it"],
    ["fs/write_text_file", { path: "/data/notes.md", content: "x" }, "write", "a write to its place"],
  ])("%s of %j is refused: %s", async (method, params, op, _what) => {
    const answer = await ask(method, params);
    expect(answer.error.message).toMatch(/^acesso negado: .* está fora das pastas de trabalho liberadas do agente/);
    expect(cbs.onFsDenied).toHaveBeenCalledWith("a1", params.path, op);
    expect(fake.calls.filter((c) => c.name.startsWith("agent_"))).toEqual([]);
  });

  it("reads a file inside the folders as before, without naming attachments", async () => {
    await ask("fs/read_text_file", { path: "/w/a.txt" });
    expect(fake.callsOf("agent_read_file_content")).toEqual([{ path: "/w/a.txt", roots: ["/w", "/shared"] }]);
  });

  it("stops reading an attachment once the agent's attachments are taken away", async () => {
    setAttachedFiles("a1", []);
    const answer = await ask("fs/read_text_file", { path: UPLOAD });
    expect(answer.error.message).toContain("acesso negado: ");
    expect(fake.callsOf("agent_read_file_content")).toEqual([]);
  });
});

describe("store requests and notifications", () => {
  it("passes permission requests and agent lists to the store and answers with its value", async () => {
    let decide!: (v: PermissionOutcome) => void;
    cbs.onRequestPermission = vi.fn(() => new Promise<PermissionOutcome>((r) => (decide = r)));
    cbs.onListAgents = vi.fn(async (): Promise<AgentList> => ({ agents: [{ id: "b", name: "Bo", workspace: "/b", status: "done" }] }));
    const params = { sessionId: "s", toolCall: { toolCallId: "t" }, options: [] };
    const pendingAnswer = ask("session/request_permission", params);
    await flush();
    expect(answers.find((a) => a.id === 1)).toBeUndefined(); // waits for the user
    decide({ outcome: { outcome: "selected", optionId: "allow" } });
    expect((await pendingAnswer).result).toEqual({ outcome: { outcome: "selected", optionId: "allow" } });
    expect(cbs.onRequestPermission).toHaveBeenCalledWith("a1", params);

    const listed = await ask("_nalvocode/list_agents", undefined);
    expect(listed.result.agents[0].name).toBe("Bo");
    expect(cbs.onListAgents).toHaveBeenCalledWith("a1");
  });

  it("lets the store answer only what the agent can read (checked when the page is built)", () => {
    const wrong: Partial<AgentCallbacks> = {
      // @ts-expect-error an option without the outcome around it
      onRequestPermission: async () => ({ optionId: "allow" }),
      // @ts-expect-error a status the list does not know
      onListAgents: () => ({ agents: [{ id: "b", name: "Bo", workspace: "/b", status: "sleeping" }] }),
    };
    expect(Object.keys(wrong)).toHaveLength(2);
  });

  it("turns a rejected permission decision into an internal error", async () => {
    cbs.onRequestPermission = vi.fn(async () => {
      throw new Error("store gone");
    });
    const answer = await ask("session/request_permission", { sessionId: "s", toolCall: { toolCallId: "t" }, options: [] });
    expect(answer.error).toEqual({ code: -32603, message: "store gone" });
  });

  it.each([
    [{ sessionId: "s", options: [] }, "toolCall ausente ou inválido"],
    [{ toolCall: { toolCallId: "t", locations: [{ path: 7 }] }, options: [] }, "toolCall.locations[0].path ausente ou inválido"],
    [{ toolCall: { toolCallId: "t" }, options: [{ optionId: "a", name: "Allow" }] }, "options[0].kind ausente ou inválido"],
  ])("refuses a malformed permission request without asking the store: %j", async (params, message) => {
    const answer = await ask("session/request_permission", params);
    expect(answer.error).toEqual({ code: -32603, message });
    expect(cbs.onRequestPermission).not.toHaveBeenCalled();
  });

  it("logs and drops malformed notifications without reaching the store", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const say = (method: string, params: unknown) => conn.handleLine(JSON.stringify({ jsonrpc: "2.0", method, params }));
    say("session/update", { sessionId: "s", update: { sessionUpdate: "tool_call", title: "ls" } });
    say("session/update", { sessionId: "s" });
    say("_nalvocode/agent_message", { target: "Bo", text: 5 });
    expect(cbs.onSessionUpdate).not.toHaveBeenCalled();
    expect(cbs.onAgentMessage).not.toHaveBeenCalled();
    expect(warn.mock.calls).toEqual([
      ["[acp] malformed session/update ignored: update.toolCallId ausente ou inválido"],
      ["[acp] malformed session/update ignored: update ausente ou inválido"],
      ["[acp] malformed _nalvocode/agent_message ignored: text ausente ou inválido"],
    ]);
    expect(answers).toEqual([]);
  });

  it("drops session updates while a resumed session loads, and passes them otherwise", () => {
    const params = (n: number) => ({
      sessionId: "s",
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: String(n) } },
    });
    const update = (n: number) => JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: params(n) });
    loading = true;
    conn.handleLine(update(1));
    loading = false;
    conn.handleLine(update(2));
    conn.handleLine(JSON.stringify({ jsonrpc: "2.0", method: "_nalvocode/agent_message", params: { target: "Bo", text: "hi" } }));
    expect(cbs.onSessionUpdate).toHaveBeenCalledTimes(1);
    expect(cbs.onSessionUpdate).toHaveBeenCalledWith("a1", params(2));
    expect(cbs.onAgentMessage).toHaveBeenCalledWith("a1", { target: "Bo", text: "hi" });
    expect(answers).toEqual([]);
  });

  it("tells the store of a message too long to reach the page, after answering it", () => {
    conn.handleSkippedLine({ bytes: 35_651_700, jsonBytes: 71_303_314, limit: 67_108_864, idJson: "4", methodJson: '"fs/write_text_file"' });
    expect(answers.map((a) => [a.id, a.error?.code])).toEqual([[4, -32600]]);
    expect(cbs.onMessageDropped).toBeUndefined();
    const told = vi.fn();
    registerAgentHandlers(conn, { acpId: "a1", callbacks: callbacks({ onMessageDropped: told }), isLoadingSession: () => false });
    conn.handleSkippedLine({ bytes: 80_000_000, jsonBytes: 80_000_020, limit: 67_108_864, methodJson: '"session/update"' });
    expect(told).toHaveBeenCalledWith("a1", { kind: "notification", method: "session/update", bytes: 80_000_000 });
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getGrantedFolders, setGrantedFolders } from "./folders";
import { setHostBridge } from "../lib/host/bridge";
import { connectAgent, SetupError, type ConnectOptions, type ConnectPhase, type ConnectResult } from "./session";
import { installFakeHost, type FakeHost } from "./test-support/fakeHost";
import { flush } from "./test-support/flush";
import { getConnection, recentStderr, resetTransports } from "./transport";
import type { AgentCallbacks, PermissionOutcome, SessionModes } from "./types";

type Reply = Record<string, unknown> | "silent";
type Script = (msg: any, agent: AgentSim) => Reply | undefined;

interface AgentSim {
  id: string;
  say(message: unknown): void;
  stderr(...lines: string[]): void;
  exit(payload: string): void;
}

const INIT_OK = {
  protocolVersion: 1,
  agentCapabilities: { loadSession: true },
  agentInfo: { name: "demo", title: "Demo Agent" },
};
/** A `session/update` whose session id tells it apart from the others. */
const chunk = (sessionId: string) => ({
  sessionId,
  update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "x" } },
});

const RESUME_SAVED: ConnectOptions = { resumeSessionId: "saved-1" };

const MODES = {
  currentModeId: "code",
  availableModes: [{ id: "code", name: "Code", description: "writes code" }],
};

let fake: FakeHost;

/** Answers the page's requests through host events, as a real agent would. */
function simulateAgent(script: Script, id = "agent-1", onSpawn?: (agent: AgentSim) => void) {
  const agent: AgentSim = {
    id,
    say: (message) =>
      fake.emit("acp:message", {
        id,
        payload: typeof message === "string" ? message : JSON.stringify(message),
      }),
    stderr: (...lines) => lines.forEach((payload) => fake.emit("acp:stderr", { id, payload })),
    exit: (payload) => fake.emit("acp:exit", { id, payload }),
  };
  fake.respond("acp_spawn", () => {
    onSpawn?.(agent);
    return id;
  });
  fake.respond("acp_send", (args) => {
    const msg = JSON.parse(args.payload);
    queueMicrotask(() => {
      const reply = script(msg, agent);
      if (reply === undefined || reply === "silent" || msg.id === undefined) return;
      agent.say({ jsonrpc: "2.0", id: msg.id, ...reply });
    });
    return null;
  });
  return agent;
}

const standard: Script = (msg) => {
  if (msg.method === "initialize") return { result: INIT_OK };
  if (msg.method === "session/new") return { result: { sessionId: "sess-new", modes: MODES } };
  if (msg.method === "session/load") return { result: { modes: MODES } };
  return undefined;
};

function callbacks(): AgentCallbacks {
  return {
    onSessionUpdate: vi.fn(),
    onRequestPermission: vi.fn(async (): Promise<PermissionOutcome> => ({ outcome: { outcome: "cancelled" } })),
    onExit: vi.fn(),
    onListAgents: vi.fn(() => ({ agents: [] })),
    onAgentMessage: vi.fn(),
  };
}

beforeEach(() => {
  resetTransports();
  fake = installFakeHost();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  resetTransports();
  setGrantedFolders("agent-1", []);
  setHostBridge(null);
  vi.restoreAllMocks();
});

describe("a successful set-up", () => {
  it("sends initialize then session/new with the exact bytes, and reports its phases", async () => {
    simulateAgent(standard);
    const phases: string[] = [];
    const result = await connectAgent("/w/proj", null, callbacks(), {
      folders: ["/w/proj"],
      onPhase: (p) => phases.push(p),
    });
    expect(fake.callsOf("acp_spawn")).toEqual([{ workspace: "/w/proj", program: null, args: null }]);
    expect(fake.callsOf("acp_send").map((a) => a.payload)).toEqual([
      '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true}},"clientInfo":{"name":"nalvo-workspace","title":"Nalvo Workspace","version":"0.2.0"}}}',
      '{"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w/proj","mcpServers":[]}}',
    ]);
    expect(phases).toEqual(["spawn", "handshake", "session"]);
    expect(result).toMatchObject({
      acpId: "agent-1",
      sessionId: "sess-new",
      agentName: "Demo Agent",
      modes: MODES,
      resumed: false,
    });
    expect(getConnection("agent-1")).toBe(result.connection);
    expect(getGrantedFolders("agent-1")).toEqual(["/w/proj"]);
  });

  it.each<[string, ConnectOptions, string]>([
    [
      "two folders and a role",
      { folders: ["/w/a", "/w/b"], role: "code-reviewer" },
      '{"cwd":"/w/a","mcpServers":[],"_meta":{"nalvocode":{"workspaceFolders":["/w/a","/w/b"],"role":"code-reviewer"}}}',
    ],
    [
      "a mode but an empty role",
      { folders: ["/w/a"], role: "", mode: "architect" },
      '{"cwd":"/w/a","mcpServers":[],"_meta":{"nalvocode":{"mode":"architect"}}}',
    ],
    ["no options", {}, '{"cwd":"/w/a","mcpServers":[]}'],
  ])("builds session/new metadata: %s", async (_name, options, params) => {
    simulateAgent(standard);
    await connectAgent("/w/a", "nalvocode agent stdio", callbacks(), options);
    const sent = fake.callsOf("acp_send").map((a) => a.payload);
    expect(sent[1]).toBe(`{"jsonrpc":"2.0","id":1,"method":"session/new","params":${params}}`);
    expect(fake.callsOf("acp_spawn")[0]).toMatchObject({ program: "nalvocode", args: ["agent", "stdio"] });
  });

  it.each([
    [{ title: "T", name: "N" }, "T"],
    [{ name: "N" }, "N"],
    [{ title: "", name: "N" }, "N"],
    [undefined, "agent"],
  ])("names the agent from agentInfo %j as %s", async (agentInfo, name) => {
    simulateAgent((msg) =>
      msg.method === "initialize"
        ? { result: { protocolVersion: 1, agentInfo } }
        : { result: { sessionId: "s" } },
    );
    const result = await connectAgent("/w", null, callbacks());
    expect(result.agentName).toBe(name);
    expect(result.modes).toBeNull();
  });

  it.each<[string, Script, ConnectOptions, Partial<ConnectResult>]>([
    [
      "members the page does not read, and null for optional ones",
      (msg) => {
        if (msg.method === "initialize") {
          return { result: { protocolVersion: 1, agentCapabilities: null, agentInfo: null, authMethods: null, models: { x: 1 } } };
        }
        return { result: { sessionId: "s", modes: null, models: "any", _meta: { x: [] } } };
      },
      {},
      { sessionId: "s", agentName: "agent", modes: null, resumed: false },
    ],
    [
      "modes with extra members and a null description",
      (msg, a) => {
        if (msg.method !== "session/new") return standard(msg, a);
        const modes = { currentModeId: "code", availableModes: [{ id: "code", name: "Code", description: null, icon: 1 }], extra: true };
        return { result: { sessionId: "s", modes } };
      },
      {},
      { sessionId: "s", modes: { currentModeId: "code", availableModes: [{ id: "code", name: "Code", description: null, icon: 1 }], extra: true } as SessionModes },
    ],
    [
      "a load answered with null",
      (msg, a) => (msg.method === "session/load" ? { result: null } : standard(msg, a)),
      RESUME_SAVED,
      { sessionId: "saved-1", modes: null, resumed: true },
    ],
    [
      "capabilities and prompt capabilities of a later version",
      (msg, a) =>
        msg.method === "initialize"
          ? { result: { ...INIT_OK, agentCapabilities: { loadSession: false, promptCapabilities: { image: "maybe" }, later: 1 } } }
          : standard(msg, a),
      RESUME_SAVED,
      { sessionId: "sess-new", resumed: false },
    ],
  ])("takes well-formed answers with %s", async (_name, script, options, expected) => {
    simulateAgent(script);
    const result = await connectAgent("/w", null, callbacks(), options);
    expect(result).toMatchObject(expected);
    expect(fake.callsOf("acp_kill")).toEqual([]);
  });

  it("connects despite a banner line and answers the agent's early calls", async () => {
    const calls: any[] = [];
    simulateAgent((msg, agent) => {
      if (msg.method === "initialize") {
        agent.say("Demo agent 3.1 starting...");
        // The agent asks the page something before finishing the handshake.
        agent.say({ jsonrpc: "2.0", id: "early", method: "_nalvocode/list_agents" });
        return { result: INIT_OK };
      }
      if (msg.id === "early") calls.push(msg);
      return standard(msg, agent);
    });
    const cbs = callbacks();
    const result = await connectAgent("/w", null, cbs);
    expect(result.sessionId).toBe("sess-new");
    expect(console.warn).toHaveBeenCalledWith("[acp] non-JSON line from agent ignored");
    expect(cbs.onListAgents).toHaveBeenCalledWith("agent-1");
    expect(calls).toEqual([{ jsonrpc: "2.0", id: "early", result: { agents: [] } }]);
  });

  it("handles lines the agent wrote before its spawn was answered, in order, before later ones", async () => {
    const order: unknown[] = [];
    const cbs = callbacks();
    cbs.onSessionUpdate = vi.fn((_id, p) => order.push(p.sessionId));
    simulateAgent(
      (msg, agent) => {
        if (msg.method === "session/new") agent.say({ jsonrpc: "2.0", method: "session/update", params: chunk("3") });
        return standard(msg, agent);
      },
      "agent-1",
      (agent) => {
        agent.say({ jsonrpc: "2.0", method: "session/update", params: chunk("1") });
        agent.say({ jsonrpc: "2.0", method: "session/update", params: chunk("2") });
      },
    );
    await connectAgent("/w", null, cbs);
    expect(order).toEqual(["1", "2", "3"]);
  });
});

describe("what the set-up waits for", () => {
  it("subscribes to the agents' events at once, not one after another", async () => {
    const requested: string[] = [];
    const release: (() => void)[] = [];
    setHostBridge({
      listen: (event) => {
        requested.push(event);
        return new Promise((resolve) => release.push(() => resolve(async () => {})));
      },
    });
    const setUp = connectAgent("/w", null, callbacks()).catch(() => undefined);
    await flush();
    expect(requested).toEqual(["acp:message", "acp:stderr", "acp:exit", "acp:skipped"]);
    release.forEach((r) => r());
    await setUp;
  });

  it("once the page hears agents' events, asks for the agent's process before giving way to anything else", async () => {
    simulateAgent(standard);
    await connectAgent("/w/a", null, callbacks());
    simulateAgent(standard, "agent-2");
    const second = connectAgent("/w/b", null, callbacks());
    // Within the caller's task: the host starts the agent while the page draws.
    expect(fake.callsOf("acp_spawn")).toHaveLength(2);
    expect((await second).acpId).toBe("agent-2");
  });
});

describe("resuming a session", () => {
  it("loads the saved session, dropping the replayed updates", async () => {
    const cbs = callbacks();
    simulateAgent((msg, agent) => {
      if (msg.method === "session/load") {
        agent.say({ jsonrpc: "2.0", method: "session/update", params: chunk("replayed") });
        return { result: { sessionId: "something-else", modes: MODES } };
      }
      return standard(msg, agent);
    });
    const result = await connectAgent("/w", null, cbs, {
      resumeSessionId: "saved-1",
      folders: ["/w"],
      mode: "code",
    });
    const sent = fake.sent();
    expect(sent.map((m) => m.method)).toEqual(["initialize", "session/load"]);
    expect(JSON.stringify(sent[1].params)).toBe(
      '{"sessionId":"saved-1","cwd":"/w","mcpServers":[],"_meta":{"nalvocode":{"mode":"code"}}}',
    );
    expect(result).toMatchObject({ sessionId: "saved-1", resumed: true, modes: MODES });
    expect(cbs.onSessionUpdate).not.toHaveBeenCalled();

    // Once loaded, updates reach the store again.
    fake.emit("acp:message", {
      id: "agent-1",
      payload: JSON.stringify({ jsonrpc: "2.0", method: "session/update", params: chunk("live") }),
    });
    expect(cbs.onSessionUpdate).toHaveBeenCalledWith("agent-1", chunk("live"));
  });

  it.each<[string, Script, string[]]>([
    [
      "the agent cannot load sessions",
      (msg, a) => (msg.method === "initialize" ? { result: { protocolVersion: 1 } } : standard(msg, a)),
      ["initialize", "session/new"],
    ],
    [
      "the load fails",
      (msg, a) =>
        msg.method === "session/load" ? { error: { code: -32002, message: "unknown session" } } : standard(msg, a),
      ["initialize", "session/load", "session/new"],
    ],
  ])("falls back to session/new when %s", async (_name, script, methods) => {
    simulateAgent(script);
    const result = await connectAgent("/w", null, callbacks(), { resumeSessionId: "saved-1" });
    expect(fake.sent().map((m) => m.method)).toEqual(methods);
    expect(result).toMatchObject({ sessionId: "sess-new", resumed: false });
  });

  it("falls back to session/new when the load takes longer than 30 s", async () => {
    vi.useFakeTimers();
    simulateAgent((msg, a) => (msg.method === "session/load" ? "silent" : standard(msg, a)));
    const done = connectAgent("/w", null, callbacks(), { resumeSessionId: "saved-1" });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(fake.sent().map((m) => m.method)).toEqual(["initialize", "session/load"]);
    await vi.advanceTimersByTimeAsync(1);
    await expect(done).resolves.toMatchObject({ sessionId: "sess-new", resumed: false });
  });
});

describe("set-up failures", () => {
  const SEVEN = ["e1", "e2", "e3", "e4", "e5", "e6", "e7"];
  const LAST_FIVE = "e3\ne4\ne5\ne6\ne7";

  it.each<[string, Script, number, string, ConnectPhase]>([
    [
      "initialize is never answered",
      (msg, agent) => {
        if (msg.method === "initialize") agent.stderr(...SEVEN);
        return "silent";
      },
      15_000,
      `initialize timed out after 15s — the agent probably doesn't speak ACP\n${LAST_FIVE}`,
      "handshake",
    ],
    [
      "session/new is never answered",
      (msg) => (msg.method === "initialize" ? { result: INIT_OK } : "silent"),
      15_000,
      "session/new timed out after 15s — the agent probably doesn't speak ACP",
      "session",
    ],
    [
      "the agent speaks protocol version 2",
      () => ({ result: { protocolVersion: 2 } }),
      0,
      "unsupported ACP protocol version: 2",
      "handshake",
    ],
    [
      'the version is the text "1"',
      (_m, agent) => {
        agent.stderr("warning: old client");
        return { result: { protocolVersion: "1" } };
      },
      0,
      "unsupported ACP protocol version: 1\nwarning: old client",
      "handshake",
    ],
    [
      "initialize is answered with an error",
      (msg, agent) => {
        agent.stderr("not signed in");
        return msg.method === "initialize" ? { error: { code: -32000, message: "Authentication required" } } : undefined;
      },
      0,
      "Authentication required\nnot signed in",
      "handshake",
    ],
    [
      "session/new is answered with an error",
      (msg) =>
        msg.method === "initialize" ? { result: INIT_OK } : { error: { code: -32603, message: "cwd does not exist" } },
      0,
      "cwd does not exist",
      "session",
    ],
    [
      "session/new is answered with an internal error whose data says why",
      (msg, agent) => {
        if (msg.method === "initialize") return { result: INIT_OK };
        agent.stderr("  ]", "}");
        return {
          error: { code: -32603, message: "Internal error", data: { details: "Query closed before response received" } },
        };
      },
      0,
      "Internal error\nQuery closed before response received\n  ]\n}",
      "session",
    ],
    [
      "an error answer's data holds a message as well as details",
      (msg) =>
        msg.method === "initialize"
          ? { result: INIT_OK }
          : { error: { code: -32603, message: "Internal error", data: { message: "disk full", details: "Internal error" } } },
      0,
      "Internal error\ndisk full",
      "session",
    ],
    [
      "the process ends during initialize",
      (msg, agent) => {
        if (msg.method === "initialize") {
          agent.stderr("Error: cannot find module", "at load (x.js:1)");
          agent.exit("Error: cannot find module\nat load (x.js:1)");
        }
        return "silent";
      },
      0,
      "agent process exited\nError: cannot find module\nat load (x.js:1)",
      "handshake",
    ],
  ])("fails when %s, and kills the agent", async (_name, script, wait, message, step) => {
    vi.useFakeTimers();
    simulateAgent(script);
    const done = connectAgent("/w", "my-agent --acp", callbacks(), { folders: ["/w"] });
    const outcome = done.then(
      () => "resolved",
      (err: SetupError) => err.message,
    );
    const failedStep = done.catch((err: SetupError) => err.step);
    await vi.advanceTimersByTimeAsync(wait > 0 ? wait - 1 : 0);
    if (wait > 0) {
      let early: string | undefined;
      void outcome.then((v) => (early = v));
      await flush();
      expect(early).toBeUndefined();
      await vi.advanceTimersByTimeAsync(1);
    }
    expect(await outcome).toBe(message);
    expect(await failedStep).toBe(step);
    expect(fake.callsOf("acp_kill")).toContainEqual({ id: "agent-1" });
    expect(getConnection("agent-1")).toBeUndefined();
    expect(recentStderr("agent-1")).toEqual([]);
  });

  /** Answers `method` with `answer` and everything else as the standard agent does. */
  const answering =
    (method: string, answer: unknown): Script =>
    (msg, agent) => {
      if (msg.method !== method) return standard(msg, agent);
      agent.stderr("answered in my own way");
      return { result: answer };
    };
  const mode = (over: Record<string, unknown> = {}) => ({ id: "code", name: "Code", ...over });

  it.each<[string, Script, ConnectOptions, string, ConnectPhase, string[]]>([
    [
      "capabilities given as text",
      answering("initialize", { ...INIT_OK, agentCapabilities: "all" }),
      {},
      "initialize answer: agentCapabilities must be an object",
      "handshake",
      ["initialize"],
    ],
    [
      "session loading offered as text",
      answering("initialize", { ...INIT_OK, agentCapabilities: { loadSession: "yes" } }),
      RESUME_SAVED,
      "initialize answer: agentCapabilities.loadSession must be true or false",
      "handshake",
      ["initialize"],
    ],
    [
      "a title that is no text",
      answering("initialize", { ...INIT_OK, agentInfo: { name: "demo", title: 7 } }),
      {},
      "initialize answer: agentInfo.title must be a text",
      "handshake",
      ["initialize"],
    ],
    [
      "sign-in methods that are no list",
      answering("initialize", { ...INIT_OK, authMethods: { id: "login" } }),
      {},
      "initialize answer: authMethods must be a list",
      "handshake",
      ["initialize"],
    ],
    ["a session/new answer that is null", answering("session/new", null), {}, "session/new answer must be an object", "session", ["initialize", "session/new"]],
    [
      "no session id",
      answering("session/new", { modes: MODES }),
      {},
      "session/new answer: sessionId must be a non-empty text",
      "session",
      ["initialize", "session/new"],
    ],
    [
      "an empty session id",
      answering("session/new", { sessionId: "" }),
      {},
      "session/new answer: sessionId must be a non-empty text",
      "session",
      ["initialize", "session/new"],
    ],
    [
      "modes given as a list",
      answering("session/new", { sessionId: "s", modes: [mode()] }),
      {},
      "session/new answer: modes must be an object",
      "session",
      ["initialize", "session/new"],
    ],
    [
      "modes without a current one",
      answering("session/new", { sessionId: "s", modes: { availableModes: [mode()] } }),
      {},
      "session/new answer: modes.currentModeId must be a text",
      "session",
      ["initialize", "session/new"],
    ],
    [
      "available modes that are no list",
      answering("session/new", { sessionId: "s", modes: { currentModeId: "code", availableModes: { code: mode() } } }),
      {},
      "session/new answer: modes.availableModes must be a list",
      "session",
      ["initialize", "session/new"],
    ],
    [
      "a mode that is no object",
      answering("session/new", { sessionId: "s", modes: { currentModeId: "code", availableModes: [mode(), "ask"] } }),
      {},
      "session/new answer: modes.availableModes[1] must be an object",
      "session",
      ["initialize", "session/new"],
    ],
    [
      "a mode without a name",
      answering("session/new", { sessionId: "s", modes: { currentModeId: "code", availableModes: [mode(), { id: "ask" }] } }),
      {},
      "session/new answer: modes.availableModes[1].name must be a text",
      "session",
      ["initialize", "session/new"],
    ],
    [
      "a mode whose description is no text",
      answering("session/new", { sessionId: "s", modes: { currentModeId: "code", availableModes: [mode({ description: 3 })] } }),
      {},
      "session/new answer: modes.availableModes[0].description must be a text",
      "session",
      ["initialize", "session/new"],
    ],
    [
      "a loaded session whose available modes are no list",
      answering("session/load", { modes: { currentModeId: "code", availableModes: "code" } }),
      RESUME_SAVED,
      "session/load answer: modes.availableModes must be a list",
      "session",
      ["initialize", "session/load"],
    ],
    [
      "a session/load answer that is a number",
      answering("session/load", 7),
      RESUME_SAVED,
      "session/load answer must be an object",
      "session",
      ["initialize", "session/load"],
    ],
  ])("fails at its step, naming the member, when an answer has %s, and kills the agent", async (_name, script, options, reason, step, methods) => {
    simulateAgent(script);
    const err: SetupError = await connectAgent("/w", null, callbacks(), options).catch((e) => e);
    expect(err).toBeInstanceOf(SetupError);
    expect(err.reason).toBe(reason);
    expect(err.message).toBe(`${reason}\nanswered in my own way`);
    expect(err.step).toBe(step);
    expect(fake.sent().map((m) => m.method)).toEqual(methods);
    expect(fake.callsOf("acp_kill")).toEqual([{ id: "agent-1" }]);
    expect(getConnection("agent-1")).toBeUndefined();
  });

  const METHODS = [
    { id: "login", name: "Log in", description: "Run `agent login` in a terminal" },
    { id: "key", name: "API key", description: "Set AGENT_API_KEY before starting the app" },
    { id: "sso", name: "Company SSO", description: null },
  ];
  it.each<[string, Record<string, unknown>, Record<string, unknown> | undefined, string[]]>([
    ["code -32000", { code: -32000, message: "Authentication required" }, undefined, ["Log in", "API key", "Company SSO"]],
    ["a message asking for it", { code: -32603, message: "authentication is required" }, undefined, ["Log in", "API key", "Company SSO"]],
    ["another error", { code: -32603, message: "Internal error" }, undefined, []],
    ["an auth error refusing the handshake itself", { code: -32000, message: "Authentication required" }, { initialize: true }, []],
  ])("keeps the sign-in methods initialize listed when set-up fails with %s", async (_name, error, refuse, names) => {
    simulateAgent((msg) => {
      if (msg.method === "initialize") {
        return refuse?.initialize ? { error } : { result: { ...INIT_OK, authMethods: [...METHODS, "junk", { id: 7 }] } };
      }
      return { error };
    });
    const err: SetupError = await connectAgent("/w", null, callbacks()).catch((e) => e);
    expect(err).toBeInstanceOf(SetupError);
    expect(err.authMethods.map((m) => m.name)).toEqual(names);
    if (names.length > 0) expect(err.authMethods[0]).toEqual({ name: "Log in", description: "Run `agent login` in a terminal" });
  });

  it("fails at once, with the last error lines, when the agent exited before its connection existed", async () => {
    vi.useFakeTimers();
    simulateAgent(
      () => "silent",
      "agent-1",
      (agent) => {
        // Everything happens while acp_spawn is still being answered; the
        // error lines come only with the exit report.
        agent.say("usage: my-agent [--stdio]");
        agent.exit("l1\nl2\nl3\nl4\nl5\nl6");
      },
    );
    const cbs = callbacks();
    const outcome = connectAgent("/w", "my-agent --bogus", cbs).then(
      () => "resolved",
      (err: Error) => err.message,
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(await outcome).toBe("agent process exited\nl2\nl3\nl4\nl5\nl6");
    expect(fake.sent()).toEqual([]);
    expect(cbs.onExit).toHaveBeenCalledWith("agent-1", "l1\nl2\nl3\nl4\nl5\nl6");
  });

  it("passes a refused spawn on unchanged and kills nothing", async () => {
    fake.respond("acp_spawn", () => Promise.reject("No such file or directory (os error 2)"));
    await expect(connectAgent("/w", "missing-agent", callbacks())).rejects.toBe(
      "No such file or directory (os error 2)",
    );
    expect(fake.callsOf("acp_kill")).toEqual([]);
  });

  it("fails the set-up with the host's text when acp_send is refused", async () => {
    simulateAgent(standard);
    fake.respond("acp_send", () => Promise.reject("agent session not found"));
    await expect(connectAgent("/w", null, callbacks())).rejects.toThrow("agent session not found");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  connectResult,
  fakeConnection,
  fakeHost,
  installHost,
  savedAgent,
  settle,
  storedText,
  type FakeConnection,
} from "./test-support/harness";
import { defaultModes, type AgentRecord, type ModeState } from "./types";

const { acp, withMockedAcp, FRESH_STORE_TIMEOUTS } = await vi.hoisted(() => import("./test-support/acp-mock"));
vi.mock("../acp", withMockedAcp);
vi.setConfig(FRESH_STORE_TIMEOUTS);

let store: Awaited<ReturnType<typeof boot>>;
const connections = new Map<string, FakeConnection>();

async function boot(stored = "") {
  await installHost(fakeHost(stored));
  const app = await import("./app");
  const { useAppStore } = app.createAppStore({ localStorage: null });
  await settle(false);
  return useAppStore;
}

function agentModes(ids: string[], current: string): ModeState {
  return { currentModeId: current, availableModes: ids.map((id) => ({ id, name: id })) };
}

function chat(agentId: string): string[] {
  return (store.getState().messages[agentId] ?? []).map((m) => (m as { text: string }).text);
}

function agent(id: string): AgentRecord {
  return store.getState().agents.find((a) => a.id === id)!;
}

function putAgents(...over: Record<string, unknown>[]) {
  const agents = over.map((o) => savedAgent(o) as unknown as AgentRecord);
  for (const a of agents) if (a.acpId) connections.set(a.acpId, fakeConnection());
  store.setState({ agents, activeAgentId: agents[0]?.id ?? null });
  return agents;
}

beforeEach(async () => {
  vi.resetModules();
  connections.clear();
  acp.connectAgent.mockReset();
  acp.closeAgent.mockReset();
  acp.closeAgent.mockImplementation(async () => {});
  acp.setGrantedFolders.mockReset();
  acp.setAttachedFiles.mockReset();
  acp.getConnection.mockReset();
  acp.getConnection.mockImplementation((id: string) => connections.get(id));
  const { i18n } = await import("../i18n/setup");
  await i18n.changeLanguage("en");
});

afterEach(() => {
  vi.useRealTimers();
});

describe("creating an agent", () => {
  beforeEach(async () => {
    store = await boot();
  });

  it("switches to a role the agent offers as a mode and records it as current", async () => {
    const result = connectResult({ modes: agentModes(["build", "code-reviewer"], "build") });
    const phases: string[] = [];
    const unsub = store.subscribe((s) => {
      if (s.creating && phases[phases.length - 1] !== s.creating.phase) phases.push(s.creating.phase);
    });
    acp.connectAgent.mockImplementation(async (_f, _c, _cb, opts) => {
      opts.onPhase("spawn");
      opts.onPhase("handshake");
      opts.onPhase("session");
      return result;
    });
    const id = await store.getState().newAgent("/w/a", "code-reviewer");
    unsub();

    expect(acp.connectAgent).toHaveBeenCalledWith("/w/a", null, expect.any(Object), expect.objectContaining({ folders: ["/w/a"], role: "code-reviewer" }));
    expect(phases).toEqual(["spawn", "handshake", "session", "profession", "done"]);
    expect(result.connection.request).toHaveBeenCalledWith("session/set_mode", { sessionId: result.sessionId, modeId: "code-reviewer" });
    expect(agent(id)).toMatchObject({
      acpId: result.acpId, sessionId: result.sessionId, agentLabel: "Demo Agent", ptyId: null,
      workspace: "/w/a", workspaces: ["/w/a"], status: "done", exited: false, connecting: false,
      modesNative: true, sovereign: false, role: "code-reviewer", color: "#FF8A5B", groupColor: null,
    });
    expect(agent(id).modes?.currentModeId).toBe("code-reviewer");
    expect(agent(id).name).toMatch(/^\S+ \S+$/);
    expect(agent(id).created_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(store.getState().activeAgentId).toBe(id);
  });

  it("gives default modes to an agent without modes, and clears the dialog 900 ms after done", async () => {
    vi.useFakeTimers();
    store.setState({ acpCommand: "node agent.mjs", agents: [savedAgent({ color: "#FF8A5B" }) as never] });
    acp.connectAgent.mockResolvedValue(connectResult());
    const id = await store.getState().newAgent("/w/b");
    expect(acp.connectAgent.mock.calls[0][1]).toBe("node agent.mjs");
    expect(agent(id).modes).toEqual(defaultModes());
    expect(agent(id).modesNative).toBe(false);
    expect(agent(id).color).toBe("#6457F6");
    expect(store.getState().creating?.phase).toBe("done");
    await vi.advanceTimersByTimeAsync(899);
    expect(store.getState().creating?.phase).toBe("done");
    await vi.advanceTimersByTimeAsync(1);
    expect(store.getState().creating).toBeNull();
  });

  it("still creates the agent when the dialog was dismissed during set-up", async () => {
    acp.connectAgent.mockImplementation(async (_f, _c, _cb, opts) => {
      store.getState().dismissCreating();
      opts.onPhase("handshake");
      return connectResult();
    });
    const id = await store.getState().newAgent("/w/c", null);
    expect(store.getState().creating).toBeNull();
    expect(store.getState().activeAgentId).toBe(id);
  });

  it("shows a failed start in the dialog, hands the failure on and records nothing", async () => {
    const failure = new Error("initialize timed out after 15s — the agent probably doesn't speak ACP\nbad line");
    acp.connectAgent.mockRejectedValue(failure);
    await expect(store.getState().newAgent("/w/d", "tester")).rejects.toBe(failure);
    expect(store.getState().creating).toEqual({
      workspace: "/w/d", role: "tester", phase: "error", failedStep: "spawn", error: failure.message,
    });
    expect(store.getState().agents).toEqual([]);
  });
});

describe("a failed set-up says where and why", () => {
  const SIGN_IN =
    "The agent asks for a sign-in before it can start. Sign in with one of its own methods, outside this app, then try again:";
  const METHODS = [
    { name: "Log in", description: "Run `agent login` in a terminal" },
    { name: "API key", description: "Set AGENT_API_KEY before starting the app" },
    { name: "Company SSO", description: "" },
  ];
  type Failure = (acp: typeof import("../acp")) => unknown;

  it.each<[string, Failure, string, string]>([
    ["a program that cannot start", () => "No such file or directory (os error 2)", "spawn", "No such file or directory (os error 2)"],
    [
      "a silent agent",
      ({ SetupError }) => new SetupError("initialize timed out after 15s — the agent probably doesn't speak ACP", "handshake", "}"),
      "handshake",
      "initialize timed out after 15s — the agent probably doesn't speak ACP\n}",
    ],
    [
      "a refused session",
      ({ SetupError }) => new SetupError("Internal error\nQuery closed before response received", "session", "  ]\n}"),
      "session",
      "Internal error\nQuery closed before response received\n  ]\n}",
    ],
    [
      "an agent that wants a sign-in",
      ({ SetupError }) => new SetupError("Authentication required", "session", "Warning: unrelated", METHODS),
      "session",
      [
        "Authentication required",
        SIGN_IN,
        "• Log in — Run `agent login` in a terminal",
        "• API key — Set AGENT_API_KEY before starting the app",
        "• Company SSO",
        "Warning: unrelated",
      ].join("\n"),
    ],
  ])("creating: %s", async (_name, failure, step, text) => {
    store = await boot();
    const thrown = failure(await import("../acp"));
    acp.connectAgent.mockRejectedValue(thrown);
    const outcome = await store.getState().newAgent("/w/e", null).catch((e: unknown) => e);
    expect(outcome).toBe(thrown);
    expect(store.getState().creating).toEqual({ workspace: "/w/e", role: null, phase: "error", failedStep: step, error: text });
    if (thrown instanceof Error) expect(thrown.message).toBe(text);
  });

  it("reconnecting: names the sign-in methods in the agent's notice", async () => {
    acp.connectAgent.mockImplementation(async () => {
      const { SetupError } = await import("../acp");
      throw new SetupError("Authentication required", "session", "", METHODS.slice(0, 1));
    });
    store = await boot(storedText({ agents: [savedAgent({ id: "a", workspace: "/w/a", sessionId: "s" })] }, 7));
    await settle(false);
    expect(chat("a")).toEqual([
      `Could not reconnect to the agent: Authentication required\n${SIGN_IN}\n• Log in — Run \`agent login\` in a terminal`,
    ]);
  });
});

describe("the end of an agent and closing it", () => {
  beforeEach(async () => {
    store = await boot();
  });

  it.each([
    { detail: "", expected: (en: (k: string) => string) => `${en("agent.exited")}\n\n${en("agent.exited_no_stderr")}` },
    { detail: "x".repeat(400) + "y".repeat(600), expected: (en: (k: string) => string) => `${en("agent.exited")}\n\n\`\`\`\n${"y".repeat(600)}\n\`\`\`` },
  ])("reports an unexpected end (stderr of $detail.length chars)", async ({ detail, expected }) => {
    const { translate } = await import("../i18n/setup");
    putAgents({ id: "a1", acpId: "acp-1" });
    const waiting = (await import("./permissions")).onRequestPermission("acp-1", { toolCall: { toolCallId: "t" }, options: [] });
    await settle(false);
    (await import("./lifecycle")).onExit("acp-1", detail);
    expect(agent("a1")).toMatchObject({ status: "error", exited: true });
    expect(chat("a1")).toEqual([expected(translate)]);
    expect(chat("a1")[0]).toContain("The agent process exited unexpectedly.");
    await expect(waiting).resolves.toEqual({ outcome: { outcome: "cancelled" } });
  });

  describe("says how the agent ended, with advice only for the system it is for", () => {
    const HEAD = "The agent process exited unexpectedly.";
    const NOTHING = "It wrote nothing to stderr.";
    const fence = (text: string) => "```\n" + text + "\n```";
    const cases = [
      { what: "code 3, silent, Linux", end: { code: 3 }, detail: "", platform: "posix",
        text: `${HEAD} It exited with code 3.\n\n${NOTHING}` },
      { what: "SIGKILL, silent, Linux", end: { signal: 9, name: "SIGKILL" }, detail: "", platform: "posix",
        text: `${HEAD} It was ended by the signal SIGKILL (9).\n\n${NOTHING}` },
      { what: "SIGSEGV with stderr, Linux", end: { signal: 11, name: "SIGSEGV" }, detail: "boom", platform: "posix",
        text: `${HEAD} It was ended by the signal SIGSEGV (11).\n\n${fence("boom")}` },
      { what: "a signal the host could not name", end: { signal: 40 }, detail: "", platform: "windows",
        text: `${HEAD} It was ended by the signal 40.\n\n${NOTHING}` },
      { what: "code 1 with stderr, macOS", end: { code: 1 }, detail: "fatal", platform: "mac",
        text: `${HEAD} It exited with code 1.\n\n${fence("fatal")}` },
      { what: "SIGKILL, silent, macOS", end: { signal: 9, name: "SIGKILL" }, detail: "", platform: "mac",
        text: `${HEAD} It was ended by the signal SIGKILL (9).\n\nThe agent exited without writing anything to stderr — a sign that the system blocked the bundled binary rather than the agent failing on its own. On macOS, allow it under System Settings › Privacy & Security (or run \`xattr -dr com.apple.quarantine "/Applications/Nalvo Workspace.app"\`) and reopen the app.` },
      { what: "no end told (a remote agent), Linux", end: undefined, detail: "conexão com a sessão em nuvem encerrada", platform: "posix",
        text: `${HEAD}\n\n${fence("conexão com a sessão em nuvem encerrada")}` },
      { what: "no end told, silent, Linux", end: undefined, detail: "", platform: "posix",
        text: `${HEAD}\n\n${NOTHING}` },
    ] as const;
    it.each(cases)("$what", async ({ end, detail, platform, text }) => {
      const { exitNotice } = await import("./lifecycle");
      expect(exitNotice(detail, end, platform)).toBe(text);
    });

    it("in Portuguese too", async () => {
      const { exitNotice } = await import("./lifecycle");
      store.getState().setLocale("pt-BR");
      expect(exitNotice("", { signal: 9, name: "SIGKILL" }, "posix")).toBe(
        "O processo do agente terminou inesperadamente. Ele foi encerrado pelo sinal SIGKILL (9).\n\nEle não escreveu nada no stderr.",
      );
      expect(exitNotice("x", { code: 2 }, "posix")).toBe(
        "O processo do agente terminou inesperadamente. Ele terminou com o código 2.\n\n```\nx\n```",
      );
    });

    it("on this system, through the end the transport reports", async () => {
      putAgents({ id: "a1", acpId: "acp-1" });
      (await import("./lifecycle")).onExit("acp-1", "", { signal: 9, name: "SIGKILL" });
      expect(chat("a1")).toEqual([`${HEAD} It was ended by the signal SIGKILL (9).\n\n${NOTHING}`]);
    });
  });

  it("closing the active one of three makes the first remaining active; its later end adds nothing", async () => {
    putAgents({ id: "a1", acpId: "acp-1" }, { id: "a2", acpId: "acp-2" }, { id: "a3", acpId: "acp-3" });
    store.setState({
      activeAgentId: "a2",
      messages: { a2: [{ type: "message", id: "m", role: "user", text: "hi" }] },
      plans: { a2: [] }, usage: { a2: { used: 1, size: 2 } }, queued: { a2: [] }, planAnchors: { a2: {} },
      busEvents: [{ id: "b", kind: "task", fromId: "a2", fromUser: false, toId: "a1", text: "t", status: "done", delivery: "sent", at: "" }],
    });
    const waiting = (await import("./permissions")).onRequestPermission("acp-2", { toolCall: { toolCallId: "t" }, options: [] });
    await settle(false);
    const { onExit } = await import("./lifecycle");
    let duringClose: AgentRecord | undefined;
    acp.closeAgent.mockImplementationOnce(async (id: string) => {
      onExit(id, "terminated"); // the process ends while the page waits for the kill
      duringClose = agent("a2");
      throw "no such session";
    });

    await store.getState().killAgent("a2");
    await expect(waiting).resolves.toEqual({ outcome: { outcome: "cancelled" } });
    expect(acp.setGrantedFolders).toHaveBeenCalledWith("acp-2", []);
    expect(acp.setAttachedFiles).toHaveBeenCalledWith("acp-2", []);
    expect(acp.closeAgent).toHaveBeenCalledWith("acp-2");
    const s = store.getState();
    expect(s.agents.map((a) => a.id)).toEqual(["a1", "a3"]);
    expect(s.activeAgentId).toBe("a1");
    for (const m of [s.messages, s.plans, s.usage, s.queued, s.planAnchors, s.permissions]) expect(m).not.toHaveProperty("a2");
    expect(s.busEvents).toHaveLength(1);

    expect(duringClose).toMatchObject({ status: "done", exited: false });
    onExit("acp-2", "killed");
    expect(store.getState().messages).toEqual({});
    await store.getState().killAgent("nobody");
    expect(store.getState().agents).toHaveLength(2);
  });
});

describe("restoring saved agents at start", () => {
  it("resumes one, starts a new session for another and marks one that fails to start", async () => {
    const resumed = connectResult({ resumed: true, modes: agentModes(["build", "plan"], "build") });
    const fresh = connectResult({ resumed: false });
    acp.connectAgent.mockImplementation(async (workspace: string) => {
      if (workspace === "/w/ok") return resumed;
      if (workspace === "/w/new") return fresh;
      throw "No such file or directory (os error 2)";
    });
    store = await boot(
      storedText(
        {
          acpCommand: "",
          agents: [
            savedAgent({ id: "ok", workspace: "/w/ok", workspaces: ["/w/ok", "/w/ok2"], sessionId: "s-ok", role: "tester", modes: agentModes(["build", "plan"], "plan"), modesNative: true }),
            savedAgent({ id: "new", workspace: "/w/new", workspaces: [], sessionId: "s-new", modes: null }),
            savedAgent({ id: "bad", workspace: "/w/bad", sessionId: "s-bad", modes: defaultModes() }),
          ],
        },
        7,
      ),
    );
    await settle(false);

    expect(acp.connectAgent).toHaveBeenCalledWith("/w/ok", null, expect.any(Object), {
      resumeSessionId: "s-ok", folders: ["/w/ok", "/w/ok2"], role: "tester", mode: "plan",
    });
    expect(acp.connectAgent.mock.calls[1][3]).toEqual({ resumeSessionId: "s-new", folders: ["/w/new"], role: null, mode: null });
    expect(resumed.connection.request).toHaveBeenCalledWith("session/set_mode", { sessionId: resumed.sessionId, modeId: "plan" });
    expect(fresh.connection.request).not.toHaveBeenCalled();

    expect(agent("ok")).toMatchObject({ acpId: resumed.acpId, connecting: false, exited: false, status: "done", modesNative: true });
    expect(agent("ok").modes?.currentModeId).toBe("build");
    expect(chat("ok")).toEqual([]);
    expect(agent("new")).toMatchObject({ acpId: fresh.acpId, sessionId: fresh.sessionId, modes: defaultModes(), modesNative: false });
    expect(chat("new")).toEqual([
      "Session restored from history — the agent doesn't support resuming, so its previous context was lost.",
    ]);
    expect(agent("bad")).toMatchObject({ acpId: "", connecting: false, exited: true, status: "error" });
    expect(chat("bad")).toEqual(["Could not reconnect to the agent: No such file or directory (os error 2)"]);
    expect(store.getState().restoring).toBe(false);

    await store.getState().restoreSessions();
    expect(acp.connectAgent).toHaveBeenCalledTimes(3);
  });

  it("gives a restored agent back the files attached to its prompts, and nothing a damaged or older save adds", async () => {
    const resumed = connectResult({ resumed: true });
    acp.connectAgent.mockImplementation(async () => resumed);
    const attachedFiles = [
      { path: "/tmp/nalvo-uploads/0a1b2c3d-a.txt", place: "/tmp/nalvo-uploads/0a1b2c3d-a.txt", identity: "2049:12:1700000000.1" },
      { path: "/home/u/link.md", place: "/data/notes.md", identity: "2049:13:1700000000.2" },
    ];
    const damaged = [null, "/etc/passwd", { path: "/x" }, { path: "/y", place: "relative/y", identity: "2049:14" }];
    // Saved by the build before, which kept no identity: they would grant
    // whatever lies at the name now.
    const nameOnly = [{ path: "/home/u/old.md", place: "/home/u/old.md" }, { path: "/srv/a", place: "/srv/a", identity: "" }];
    store = await boot(
      storedText(
        {
          agents: [
            savedAgent({ id: "r", workspace: "/w/r", sessionId: "s-r", attachedFiles: [...damaged, ...nameOnly, ...attachedFiles] }),
            savedAgent({ id: "old", workspace: "/w/old", sessionId: "s-old", attachedFiles: nameOnly }),
          ],
        },
        7,
      ),
    );
    await settle(false);
    expect(agent("r").acpId).toBe(resumed.acpId);
    expect(acp.setAttachedFiles).toHaveBeenCalledWith(resumed.acpId, attachedFiles);
    expect(acp.setAttachedFiles).not.toHaveBeenCalledWith(expect.anything(), expect.arrayContaining([nameOnly[0]]));
    // Dropped from the records, so the next save no longer holds them.
    expect(agent("r").attachedFiles).toEqual(attachedFiles);
    expect(agent("old").attachedFiles).toEqual([]);
  });

  it("marks agents as reconnecting while they connect, and closes the connection of one killed meanwhile", async () => {
    let finish!: (r: unknown) => void;
    const late = connectResult({ resumed: true });
    acp.connectAgent.mockImplementation(() => new Promise((r) => (finish = r)));
    store = await boot(storedText({ agents: [savedAgent({ id: "k", acpId: "stale", status: "error", exited: true })] }, 7));
    expect(store.getState().restoring).toBe(true);
    expect(agent("k")).toMatchObject({ acpId: "", connecting: true, exited: false, status: "done" });

    await store.getState().killAgent("k");
    finish(late);
    await settle(false);
    expect(acp.closeAgent).toHaveBeenCalledWith(late.acpId);
    expect(store.getState().agents).toEqual([]);
    expect(store.getState().restoring).toBe(false);
  });

  it("ends the tool calls of the turn each saved chat was in, changing nothing else of it", async () => {
    // Saved while a turn ran: a call running, one waiting, one whose update
    // took its status away (shown as waiting), beside settled items.
    const saved: Record<string, unknown>[] = [
      { type: "message", id: "m1", role: "user", text: "run the tests, then fix the build" },
      { type: "tool_call", id: "c1", toolCallId: "read-1", title: "Read 2 files", kind: "read", status: "completed", locations: [{ path: "/w/a/x.ts", line: 3 }] },
      { type: "tool_call", id: "c2", toolCallId: "run-1", title: "npm test", kind: "execute", status: "in_progress", rawInput: { command: "npm test" }, content: [{ type: "content", content: { type: "text", text: "12 passing" } }] },
      { type: "message", id: "m2", role: "assistant", text: "While the tests run I read the build script.", messageId: "msg-7" },
      { type: "tool_call", id: "c3", toolCallId: "edit-1", title: "Edit build.sh", kind: "edit", status: "pending" },
      { type: "tool_call", id: "c4", toolCallId: "fetch-1", title: "fetch", kind: "fetch", status: null },
      { type: "tool_call", id: "c5", toolCallId: "gone-1", title: "rm tmp", kind: "delete", status: "failed" },
      { type: "tool_call", id: "c6", toolCallId: "odd-1", title: "odd", status: "cancelled" },
    ];
    const settled = [{ type: "message", id: "q1", role: "user", text: "hi" }, { ...saved[1], id: "q2" }];
    const connect = new Map<string, (r: unknown) => void>();
    acp.connectAgent.mockImplementation((workspace: string) => new Promise((r) => connect.set(workspace, r)));
    store = await boot(
      storedText(
        {
          agents: [savedAgent({ id: "busy", workspace: "/w/a", status: "running" }), savedAgent({ id: "quiet", workspace: "/w/b" })],
          messages: { busy: saved, quiet: settled },
        },
        7,
      ),
    );
    const ended = saved.map((item) => (["c2", "c3", "c4"].includes(item.id as string) ? { ...item, status: "failed" } : item));

    // Already while it reconnects: the turn is not shown as going on.
    expect(agent("busy")).toMatchObject({ connecting: true, status: "done" });
    expect(store.getState().messages.busy).toEqual(ended);
    expect(store.getState().messages.quiet).toEqual(settled);

    for (const finish of connect.values()) finish(connectResult({ resumed: true }));
    await settle(false);
    expect(agent("busy")).toMatchObject({ connecting: false, status: "done" });
    expect(store.getState().messages.busy).toEqual(ended);
  });

  it("sends the oldest prompt queued while reconnecting once connected, and keeps the rest queued", async () => {
    let finish!: (r: unknown) => void;
    const result = connectResult({ resumed: true, connection: fakeConnection((method) => (method === "session/prompt" ? new Promise(() => {}) : {})) });
    connections.set(result.acpId, result.connection);
    acp.connectAgent.mockImplementation(() => new Promise((r) => (finish = r)));
    store = await boot(storedText({ agents: [savedAgent({ id: "q" })] }, 7));
    store.getState().queuePrompt("q", "first");
    store.getState().queuePrompt("q", "second");
    expect(store.getState().queued.q.map((e) => e.text)).toEqual(["first", "second"]);

    finish(result);
    await settle(false);
    const prompts = result.connection.request.mock.calls.filter(([method]) => method === "session/prompt");
    expect(prompts.map(([, params]) => (params as { prompt: { text: string }[] }).prompt[0].text)).toEqual(["first"]);
    expect(store.getState().queued.q.map((e) => e.text)).toEqual(["second"]);
    expect(agent("q").status).toBe("thinking");
  });
});

describe("folders, modes and roles", () => {
  beforeEach(async () => {
    store = await boot();
  });

  it("adds and removes folders, never the primary one, and tells the agent", async () => {
    putAgents({ id: "a1", acpId: "acp-1", sessionId: "s1", workspace: "/w/p", workspaces: ["/w/p"] });
    const conn = connections.get("acp-1")!;
    store.getState().addAgentFolder("a1", "/w/extra");
    store.getState().addAgentFolder("a1", "/w/extra");
    expect(agent("a1").workspaces).toEqual(["/w/p", "/w/extra"]);
    expect(store.getState().workspaces).toEqual(["/w/extra"]);
    expect(acp.setGrantedFolders).toHaveBeenLastCalledWith("acp-1", ["/w/p", "/w/extra"]);

    store.getState().removeAgentFolder("a1", "/w/p");
    expect(agent("a1").workspaces).toEqual(["/w/p", "/w/extra"]);
    store.getState().removeAgentFolder("a1", "/w/extra");
    expect(agent("a1").workspaces).toEqual(["/w/p"]);
    expect(conn.notify.mock.calls).toEqual([
      ["_nalvocode/set_folders", { sessionId: "s1", folders: ["/w/p", "/w/extra"] }],
      ["_nalvocode/set_folders", { sessionId: "s1", folders: ["/w/p"] }],
    ]);
    expect(store.getState().workspaces).toEqual(["/w/extra"]); // the file tree keeps it
  });

  it("removing a folder also takes back the grants inside it", async () => {
    putAgents({ id: "a1", acpId: "acp-1", workspace: "/w/p", workspaces: ["/w/p", "/data"], modes: defaultModes() });
    const perm = await import("./permissions");
    const ask = (id: string, path: string) =>
      perm.onRequestPermission("acp-1", { toolCall: { toolCallId: id, locations: [{ path }] }, options: [{ optionId: "al", name: "Always", kind: "allow_always" }] });
    // The user allows both for good: one inside /data, one elsewhere.
    void ask("t1", "/data/out/r.md");
    void ask("t2", "/else/x.md");
    await settle(false);
    store.getState().respondPermission("a1", { outcome: "selected", optionId: "al" });
    store.getState().respondPermission("a1", { outcome: "selected", optionId: "al" });
    expect([...perm.grantsOf("a1").keys()]).toEqual(["/data/out", "/else"]);

    store.getState().removeAgentFolder("a1", "/data");
    await settle(false);
    expect([...perm.grantsOf("a1").keys()]).toEqual(["/else"]);
    expect(acp.setGrantedFolders).toHaveBeenLastCalledWith("acp-1", ["/w/p", "/else"]);
  });

  it.each([
    { name: "auto, page-only", modes: defaultModes(), native: false, target: "auto", answer: "ok", sent: false, current: "auto", nativeAfter: false },
    { name: "plan, page modes, accepted", modes: defaultModes(), native: false, target: "plan", answer: "ok", sent: true, current: "plan", nativeAfter: true },
    { name: "plan, page modes, refused", modes: defaultModes(), native: false, target: "plan", answer: "fail", sent: true, current: "plan", nativeAfter: false },
    { name: "native, refused", modes: agentModes(["build", "plan"], "build"), native: true, target: "plan", answer: "fail", sent: true, current: "build", nativeAfter: true },
    { name: "native auto", modes: agentModes(["build", "auto"], "build"), native: true, target: "auto", answer: "ok", sent: true, current: "auto", nativeAfter: true },
    { name: "already current", modes: defaultModes(), native: false, target: "build", answer: "ok", sent: false, current: "build", nativeAfter: false },
  ])("setMode: $name", async ({ modes, native, target, answer, sent, current, nativeAfter }) => {
    putAgents({ id: "a1", acpId: "acp-1", sessionId: "s1", modes, modesNative: native });
    const conn = connections.get("acp-1")!;
    conn.request.mockImplementation(async () => {
      if (answer === "fail") throw new Error("no such mode");
      return {};
    });
    await store.getState().setMode("a1", target);
    expect(conn.request.mock.calls).toEqual(sent ? [["session/set_mode", { sessionId: "s1", modeId: target }]] : []);
    expect(agent("a1").modes?.currentModeId).toBe(current);
    expect(agent("a1").modesNative).toBe(nativeAfter);
  });

  it("setAgentRole switches by mode when offered, else tells the agent the role", async () => {
    putAgents(
      { id: "m", acpId: "acp-m", sessionId: "sm", role: "tester", modes: agentModes(["build", "tester"], "tester"), modesNative: true },
      { id: "r", acpId: "acp-r", sessionId: "sr", role: "tester", modes: agentModes(["ask"], "ask"), modesNative: true },
    );
    store.getState().setAgentRole("m", null);
    store.getState().setAgentRole("r", null);
    await settle(false);
    expect(connections.get("acp-m")!.request).toHaveBeenCalledWith("session/set_mode", { sessionId: "sm", modeId: "build" });
    expect(agent("m")).toMatchObject({ role: null });
    expect(agent("m").modes?.currentModeId).toBe("build");
    expect(connections.get("acp-r")!.notify).toHaveBeenCalledWith("_nalvocode/set_role", { sessionId: "sr", role: null });
    expect(agent("r").role).toBeNull();

    store.getState().setSovereign("r", true);
    expect(agent("r").sovereign).toBe(true);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sessionNotification } from "../acp/schema";
import { bootWithAgents, flush, liveAgents } from "./test-support/agents";
import type { ChatItem, PlanEntry, ToolCallItem } from "./types";

const { acp, withMockedAcp, FRESH_STORE_TIMEOUTS } = await vi.hoisted(() => import("./test-support/acp-mock"));
vi.mock("../acp", withMockedAcp);
vi.setConfig(FRESH_STORE_TIMEOUTS);

type Booted = Awaited<ReturnType<typeof bootWithAgents>>;
let t: Booted;
const A = "a";

beforeEach(async () => {
  vi.resetModules();
  t = await bootWithAgents(acp.getConnection, liveAgents({ id: "a", name: "Ana Silva" }));
});

const send = (u: Record<string, unknown>, sessionId = "sess-a") =>
  t.app.agentCallbacks.onSessionUpdate("acp-a", sessionNotification({ sessionId, update: u }));
const chat = (): ChatItem[] => t.store.getState().messages[A] ?? [];
const msg = (text: string, messageId?: string) => ({
  sessionUpdate: "agent_message_chunk",
  content: { type: "text", text },
  ...(messageId ? { messageId } : {}),
});
const thought = (text: string) => ({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text } });
const tool = (id: string, extra: Record<string, unknown> = {}) => ({
  sessionUpdate: "tool_call",
  toolCallId: id,
  title: "ls",
  kind: "execute",
  status: "pending",
  ...extra,
});
const summary = () =>
  chat().map((i) => (i.type === "message" ? `${i.role}:${i.text}` : `tool:${i.toolCallId}:${i.status}`));

describe("message and thought chunks", () => {
  it.each([
    {
      name: "chunks without ids, split by a tool call",
      updates: [msg("a"), msg("b"), msg("c"), tool("t1"), msg("d"), msg("e")],
      items: ["assistant:abc", "tool:t1:pending", "assistant:de"],
    },
    {
      name: "chunks with message ids m1, m2, m1",
      updates: [msg("one ", "m1"), msg("two", "m2"), msg("more", "m1")],
      items: ["assistant:one more", "assistant:two"],
    },
    {
      name: "a thought between message chunks",
      updates: [msg("x"), thought("hmm"), msg("y"), thought(" ok")],
      items: ["assistant:xy", "thought:hmm ok"],
    },
    {
      name: "an image block and an empty text add nothing",
      updates: [{ sessionUpdate: "agent_message_chunk", content: { type: "image", data: "AA" } }, msg("")],
      items: [],
    },
    {
      name: "a plan update ends the streamed item",
      updates: [msg("before"), { sessionUpdate: "plan", entries: [] }, msg("after")],
      items: ["assistant:before", "assistant:after"],
    },
    {
      name: "unknown update kinds are ignored",
      updates: [{ sessionUpdate: "available_commands_update", availableCommands: [] }, msg("z")],
      items: ["assistant:z"],
    },
  ])("$name", ({ updates, items }) => {
    for (const u of updates) send(u);
    expect(summary()).toEqual(items);
  });

  it("replaces the chat list and only the changed item on every chunk", () => {
    send(tool("t0"));
    send(msg("a"));
    const before = chat();
    send(msg("b"));
    expect(chat()).not.toBe(before);
    expect(chat()[0]).toBe(before[0]);
    expect(chat()[1]).not.toBe(before[1]);
  });

  it("moves a thinking agent to running, and applies an update for another session after a warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    t.store.setState({ agents: t.store.getState().agents.map((a) => ({ ...a, status: "thinking" })) });
    send(msg("hi"), "other-session");
    expect(warn).toHaveBeenCalledWith("[acp] update for unexpected sessionId — applying anyway");
    expect(t.store.getState().agents[0].status).toBe("running");
    expect(summary()).toEqual(["assistant:hi"]);
  });

  it("ignores updates of a connection no agent holds", () => {
    t.app.agentCallbacks.onSessionUpdate("acp-nobody", sessionNotification({ sessionId: "s", update: msg("x") }));
    expect(t.store.getState().messages).toEqual({});
  });
});

describe("streamed text reaches the views once a frame", () => {
  const FRAME_MS = 16;
  let told: ChatItem[][];

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    told = [];
    t.store.subscribe((s) => told.push(s.messages[A] ?? []));
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const toldSummary = () =>
    (told.at(-1) ?? []).map((i) => (i.type === "message" ? `${i.role}:${i.text}` : `tool:${i.toolCallId}`));

  it("shows a new message at once, then applies every chunk at once and tells the views once a frame of all messages' growth", () => {
    const words = Array.from({ length: 30 }, (_, i) => `w${i} `);
    const round = (w: string) => {
      send(msg(w, "m1"));
      send(msg(w.toUpperCase(), "m2"));
      send(thought("."));
    };
    round(words[0]);
    expect(told.map((chat) => chat.length)).toEqual([1, 2, 3]);
    for (const w of words.slice(1)) round(w);
    expect(summary()).toEqual([
      `assistant:${words.join("")}`,
      `assistant:${words.join("").toUpperCase()}`,
      `thought:${".".repeat(30)}`,
    ]);
    expect(told).toHaveLength(3);
    vi.advanceTimersByTime(FRAME_MS);
    expect(told).toHaveLength(4);
    expect(toldSummary()).toEqual(summary());
    vi.advanceTimersByTime(1000);
    expect(told).toHaveLength(4);
  });

  // Whatever follows streamed text is told at once, with the text before it.
  it.each([
    { name: "a tool call", then: () => send(tool("t1")), items: ["assistant:hello", "tool:t1"] },
    {
      name: "a plan",
      then: () => send({ sessionUpdate: "plan", entries: [{ content: "x", status: "pending", priority: "low" }] }),
      items: ["assistant:hello"],
    },
    {
      name: "a usage update",
      then: () => send({ sessionUpdate: "usage_update", used: 1, size: 10 }),
      items: ["assistant:hello"],
    },
    {
      name: "a permission request",
      then: async () => {
        void t.app.agentCallbacks.onRequestPermission("acp-a", { toolCall: { toolCallId: "p" }, options: [] });
        await flush();
        expect(t.store.getState().permissions[A]).toHaveLength(1);
      },
      items: ["assistant:hello"],
    },
    {
      name: "the agent's exit",
      then: () => t.app.agentCallbacks.onExit("acp-a", "killed"),
      items: ["assistant:hello", expect.stringMatching(/^system:The agent process exited/)],
    },
    {
      name: "the user's next prompt",
      then: () => void t.store.getState().sendPrompt(A, "next"),
      items: ["assistant:hello", "user:next"],
    },
  ])("$name", async ({ then, items }) => {
    send(msg("hel"));
    send(msg("lo"));
    await then();
    expect(told.length).toBeGreaterThan(0);
    expect(toldSummary()).toEqual(items);
  });

  it("ends a turn with the whole reply, split over chunks, in the chat and in where it is routed", async () => {
    void t.store.getState().sendPrompt(A, "go");
    await flush();
    for (const part of ["Done.\n@@No", "body: ", "take this"]) send(msg(part));
    t.agent(A).answer();
    await flush();
    expect(toldSummary()).toEqual([
      "user:go",
      "assistant:Done.\n@@Nobody: take this",
      'system:Agent "Nobody" not found for handoff',
    ]);
  });

  it("saves every chunk received", async () => {
    vi.useRealTimers();
    send(msg("kept "));
    send(msg("whole"));
    await vi.waitFor(
      () => {
        const saved = JSON.parse(t.host.saves.at(-1) ?? "{}");
        expect(saved.state?.messages[A]).toEqual([expect.objectContaining({ role: "assistant", text: "kept whole" })]);
      },
      { timeout: 5000 },
    );
  });
});

describe("streamed text of an agent whose chat nobody is looking at", () => {
  const B = "b";

  beforeEach(async () => {
    vi.resetModules();
    t = await bootWithAgents(acp.getConnection, liveAgents({ id: A, name: "Ana Silva" }, { id: B, name: "Bia Souza" }));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const toB = (u: Record<string, unknown>) =>
    t.app.agentCallbacks.onSessionUpdate("acp-b", sessionNotification({ sessionId: "sess-b", update: u }));
  const textsOf = (items: ChatItem[] | undefined) =>
    (items ?? []).map((i) => (i.type === "message" ? `${i.role}:${i.text}` : `tool:${i.toolCallId}`));

  it("is whole wherever it is read: its chat opened later, every chat at once, the saved file", async () => {
    // A view of the other agent's chat, told once a frame.
    const seen: ChatItem[][] = [];
    t.store.subscribe((s) => seen.push(s.messages[A] ?? []));
    const words = Array.from({ length: 40 }, (_, i) => `w${i} `);
    for (const w of words.slice(0, 10)) toB(msg(w));
    send(tool("t1")); // a change to the other chat, told at once
    for (const w of words.slice(10, 20)) {
      toB(msg(w));
      send(msg(w.toUpperCase()));
    }
    vi.advanceTimersByTime(16);
    for (const w of words.slice(20, 30)) toB(msg(w, "m1"));
    toB({ ...thought("hmm"), messageId: "m1" }); // the same id, another kind of message
    for (const w of words.slice(30)) toB(msg(w, "m1"));

    expect(textsOf(seen.at(-1))).toEqual(["tool:t1", `assistant:${words.slice(10, 20).join("").toUpperCase()}`]);
    const everyChat = { ...t.store.getState().messages };
    const fromFile = JSON.parse(JSON.stringify(t.store.getState().messages));
    const opened = t.store.getState().messages[B];
    for (const chatOfB of [everyChat[B], fromFile[B], opened]) {
      expect(textsOf(chatOfB)).toEqual([
        `assistant:${words.slice(0, 20).join("")}`,
        `assistant:${words.slice(20).join("")}`,
        "thought:hmm",
      ]);
    }
    expect(Object.keys(everyChat)).toEqual([B, A]);

    // One more word after the chat was read reaches the next reader too, and the save.
    toB(msg("end", "m1"));
    expect(textsOf(t.store.getState().messages[B])[1]).toBe(`assistant:${words.slice(20).join("")}end`);
    vi.useRealTimers();
    await vi.waitFor(
      () => {
        const saved = JSON.parse(t.host.saves.at(-1) ?? "{}");
        expect(textsOf(saved.state?.messages[B])[1]).toBe(`assistant:${words.slice(20).join("")}end`);
      },
      { timeout: 5000 },
    );
  });
});

describe("tool calls", () => {
  it("merges updates into the item and keeps the creating tag", () => {
    send(tool("t1", { rawInput: { cmd: "ls" } }));
    send({ sessionUpdate: "tool_call_update", toolCallId: "t1", status: "completed", rawOutput: "ok" });
    expect(chat()).toEqual([
      expect.objectContaining({
        type: "tool_call",
        toolCallId: "t1",
        status: "completed",
        rawInput: { cmd: "ls" },
        rawOutput: "ok",
        sessionUpdate: "tool_call",
      }),
    ]);
  });

  it("adds an item for an update of an id never announced, and never takes the page's id or type from the agent", () => {
    send({ sessionUpdate: "tool_call_update", toolCallId: "late", status: "in_progress", id: "forged", type: "message" });
    const item = chat()[0] as ToolCallItem;
    expect(item).toMatchObject({ type: "tool_call", toolCallId: "late", status: "in_progress" });
    expect(item.id).not.toBe("forged");
  });

  it("folds the reads of one turn into one item and shows a failed read on its own", () => {
    const read = (id: string, path: string) => [
      { sessionUpdate: "tool_call", toolCallId: id, title: "Read `x`", kind: "read", status: "pending" },
      { sessionUpdate: "tool_call_update", toolCallId: id, status: "completed", locations: [{ path }] },
    ];
    for (const u of read("r1", "/p/a.ts")) send(u);
    send({ sessionUpdate: "tool_call", toolCallId: "r2", kind: "read", title: "Read `b`" });
    send({ sessionUpdate: "tool_call", toolCallId: "r3", kind: "read", title: "Read `c`" });
    send({ sessionUpdate: "tool_call_update", toolCallId: "r2", status: "completed", locations: [{ path: "/p/b.ts" }] });
    expect(chat()).toHaveLength(1);
    expect(chat()[0]).toMatchObject({ title: "Read 2 files", status: "completed" });
    send({ sessionUpdate: "tool_call_update", toolCallId: "r3", status: "failed" });
    expect(summary()).toEqual(["tool:r1:completed", "tool:r3:failed"]);
    expect((chat()[0] as ToolCallItem).locations?.map((l) => l.path)).toEqual(["/p/a.ts", "/p/b.ts"]);
    send({ sessionUpdate: "tool_call_update", toolCallId: "r2", status: "completed", locations: [{ path: "/p/z.ts" }] });
    expect((chat()[0] as ToolCallItem).title).toBe("Read 2 files");
  });

  it("folds a third read and counts a path seen before once", () => {
    send({ sessionUpdate: "tool_call", toolCallId: "r1", kind: "read", title: "read_file", status: "completed", locations: [{ path: "/a" }] });
    for (const [id, path] of [["r2", "/b"], ["r3", "/a"], ["r4", "/c"]]) {
      send({ sessionUpdate: "tool_call", toolCallId: id, kind: "read" });
      send({ sessionUpdate: "tool_call_update", toolCallId: id, status: "completed", locations: [{ path, line: 3 }] });
    }
    expect(chat()).toHaveLength(1);
    const item = chat()[0] as ToolCallItem;
    expect(item.title).toBe("Read 3 files");
    expect(item.locations).toEqual([{ path: "/a", line: 3 }, { path: "/b", line: 3 }, { path: "/c", line: 3 }]);
  });

  it("shows a read on its own when the last item is a read of an earlier turn", async () => {
    send({ sessionUpdate: "tool_call", toolCallId: "r1", kind: "read", status: "completed", locations: [{ path: "/a" }] });
    void t.store.getState().sendPrompt(A, "next turn");
    send({ sessionUpdate: "tool_call", toolCallId: "r2", kind: "read" });
    expect(summary()).toEqual(["tool:r1:completed", "user:next turn", "tool:r2:pending"]);
  });

  it("announces changed files once each: diff paths first, then locations, skipping empty ones", () => {
    const seen: string[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail.path);
    window.addEventListener("nalvo:file-changed", listener);
    try {
      send(tool("e1", { kind: "edit" }));
      send({ sessionUpdate: "tool_call_update", toolCallId: "e1", status: "in_progress", locations: [{ path: "C:\\p\\x.ts" }] });
      expect(seen).toEqual([]);
      send({
        sessionUpdate: "tool_call_update",
        toolCallId: "e1",
        status: "completed",
        kind: "edit",
        content: [{ type: "diff", path: "C:\\p\\x.ts", oldText: "a", newText: "b" }, { type: "diff", path: "" }],
        locations: [{ path: "C:\\p\\x.ts" }, { path: "C:\\p\\y.ts" }],
      });
      send(tool("x1", { kind: "execute", status: "completed", locations: [{ path: "/not/changed" }] }));
    } finally {
      window.removeEventListener("nalvo:file-changed", listener);
    }
    expect(seen).toEqual(["C:\\p\\x.ts", "C:\\p\\x.ts", "C:\\p\\y.ts"]);
  });
});

describe("to-do lists in tool calls", () => {
  const fenced = "```JSON  \n" + JSON.stringify([{ content: "a", status: "done" }]) + "\n```  ";
  it.each([
    { name: "rawInput todos", u: { rawInput: { todos: [{ content: "a", status: "done" }] } } },
    { name: "rawOutput list", u: { rawOutput: [{ content: "a", status: "DONE", priority: "x" }] } },
    { name: "fenced json text", u: { content: [{ type: "content", content: { type: "text", text: fenced } }] } },
    {
      name: "json object text with a member list",
      u: { content: [{ type: "content", content: { type: "text", text: JSON.stringify({ items: [{ content: "a", status: "completed" }] }) } }] },
    },
    {
      name: "crushed table",
      u: { rawInput: { __crushed__: { fields: ["status", "content"], rows: [["done", "a"], "junk", [null, ""]] } } },
    },
  ])("hides the call and lifts the list into the plan: $name", ({ u }) => {
    send({ sessionUpdate: "tool_call", toolCallId: "todo1", title: "TodoWrite", ...u });
    send({ sessionUpdate: "tool_call_update", toolCallId: "todo1", status: "completed" });
    expect(chat()).toEqual([]);
    expect(t.store.getState().plans[A]).toEqual([{ content: "a", status: "completed", priority: "medium" }]);
  });

  it.each([
    { name: "an element without status or priority", u: { rawInput: [{ content: "a" }] } },
    { name: "an element whose content is not text", u: { rawInput: [{ content: 1, status: "done" }] } },
    { name: "a table without a content field", u: { rawInput: { __crushed__: { fields: ["status"], rows: [["done"]] } } } },
    { name: "text that is not JSON", u: { content: [{ type: "content", content: { type: "text", text: "[not json" } }] } },
  ])("shows an ordinary tool call for $name", ({ u }) => {
    send({ sessionUpdate: "tool_call", toolCallId: "c1", title: "x", ...u });
    expect(summary()).toEqual(["tool:c1:pending"]);
    expect(t.store.getState().plans[A]).toBeUndefined();
  });

  it("removes an item already shown once a later update reveals a to-do list", () => {
    send(tool("late"));
    send({ sessionUpdate: "tool_call_update", toolCallId: "late", rawOutput: { todos: [{ content: "b", priority: "HIGH" }] } });
    expect(chat()).toEqual([]);
    expect(t.store.getState().plans[A]).toEqual([{ content: "b", status: "pending", priority: "high" }]);
  });
});

describe("plans", () => {
  const plan = (entries: PlanEntry[]) => send({ sessionUpdate: "plan", entries });
  const e = (content: string, status: PlanEntry["status"]): PlanEntry => ({ content, status, priority: "medium" });

  it("marks entries that finish in the chat and anchors entries to the chat", () => {
    send(msg("start"));
    const startId = chat()[0].id;
    plan([e("a", "pending"), e("b", "in_progress"), e("c", "completed")]);
    expect(summary()).toEqual(["assistant:start"]);
    expect(t.store.getState().planAnchors[A]).toEqual({ b: startId, c: startId });

    send(msg("work"));
    plan([e("a", "completed"), e("b", "completed"), e("c", "completed"), e("d", "completed")]);
    expect(summary()).toEqual(["assistant:start", "assistant:work", "task_done:a", "task_done:b"]);
    const ids = chat().map((i) => i.id);
    expect(t.store.getState().planAnchors[A]).toEqual({ a: ids[2], b: ids[3], c: startId, d: ids[1] });
    expect(t.store.getState().plans[A].map((p) => p.content)).toEqual(["a", "b", "c", "d"]);

    plan([e("d", "completed")]);
    expect(chat()).toHaveLength(4);
    // Anchors of entries that left the plan stay.
    expect(Object.keys(t.store.getState().planAnchors[A]).sort()).toEqual(["a", "b", "c", "d"]);
  });
});

describe("usage and modes", () => {
  it("records usage", () => {
    send({ sessionUpdate: "usage_update", used: 5000, size: 200000 });
    expect(t.store.getState().usage[A]).toEqual({ used: 5000, size: 200000 });
  });

  it.each([
    { name: "modeId only", u: { modeId: "plan" }, modes: true, expected: "plan", native: true },
    { name: "currentModeId wins", u: { currentModeId: "auto", modeId: "plan" }, modes: true, expected: "auto", native: true },
    { name: "no mode id", u: {}, modes: true, expected: "build", native: false },
    { name: "agent without modes", u: { modeId: "plan" }, modes: false, expected: null, native: false },
  ])("mode update: $name", ({ u, modes, expected, native }) => {
    t.store.setState({
      agents: t.store.getState().agents.map((a) => ({
        ...a,
        modesNative: false,
        modes: modes ? { currentModeId: "build", availableModes: [] } : null,
      })),
    });
    send({ sessionUpdate: "current_mode_update", ...u });
    const a = t.store.getState().agents[0];
    expect(a.modes?.currentModeId ?? null).toBe(expected);
    expect(a.modesNative).toBe(native);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sessionNotification } from "../acp/schema";
import { bootWithAgents, chatTexts, flush, liveAgents } from "./test-support/agents";
import { fakeIdentity } from "./test-support/harness";
import type { ToolCallItem } from "./types";

const { acp, withMockedAcp, FRESH_STORE_TIMEOUTS } = await vi.hoisted(() => import("./test-support/acp-mock"));
vi.mock("../acp", withMockedAcp);
vi.setConfig(FRESH_STORE_TIMEOUTS);

type Booted = Awaited<ReturnType<typeof bootWithAgents>>;
let t: Booted;

beforeEach(async () => {
  vi.resetModules();
  acp.postAuditEvent.mockReset();
  acp.setAttachedFiles.mockReset();
  localStorage.clear();
  t = await bootWithAgents(acp.getConnection, liveAgents({ id: "a", name: "Ana Silva" }));
});

afterEach(() => {
  vi.useRealTimers();
});

const A = "a";
const status = () => t.store.getState().agents.find((x) => x.id === A)!.status;
const update = (u: Record<string, unknown>) =>
  t.app.agentCallbacks.onSessionUpdate("acp-a", sessionNotification({ sessionId: "sess-a", update: u }));
const toolCall = (id: string, extra: Record<string, unknown> = {}) =>
  update({ sessionUpdate: "tool_call", toolCallId: id, title: `run ${id}`, kind: "execute", status: "pending", ...extra });

describe("starting a turn", () => {
  it.each([
    {
      name: "text and two attachments",
      text: "look",
      attachments: ["/tmp/a.png", "/tmp/up/V odd #1 (50%) ?.txt"],
      prompt: [
        { type: "text", text: "look" },
        { type: "resource_link", uri: "file:///tmp/a.png", name: "a.png" },
        { type: "resource_link", uri: "file:///tmp/up/V%20odd%20%231%20(50%25)%20%3F.txt", name: "V odd #1 (50%) ?.txt" },
      ],
    },
    {
      name: "no text, attachments only",
      text: "",
      attachments: ["/x/one.txt", "/x/two.txt"],
      prompt: [
        { type: "resource_link", uri: "file:///x/one.txt", name: "one.txt" },
        { type: "resource_link", uri: "file:///x/two.txt", name: "two.txt" },
      ],
    },
    { name: "text only", text: "hi", attachments: undefined, prompt: [{ type: "text", text: "hi" }] },
  ])("sends the prompt blocks for $name", async ({ text, attachments, prompt }) => {
    void t.store.getState().sendPrompt(A, text, attachments ? { attachments } : undefined);
    await flush();
    const sent = t.agent(A).prompts()[0];
    expect(sent.params).toEqual({ sessionId: "sess-a", prompt });
    const item = t.store.getState().messages[A][0];
    expect(item).toMatchObject({ role: "user", text, ...(attachments ? { attachments } : {}) });
    expect(status()).toBe("thinking");
  });

  it("shows the display text and the current mode, but sends the full text", async () => {
    t.store.setState({
      agents: t.store.getState().agents.map((x) => ({
        ...x,
        modes: { currentModeId: "plan", availableModes: [{ id: "plan", name: "Plan" }] },
      })),
    });
    void t.store.getState().sendPrompt(A, "full text with context", { displayText: "short" });
    expect(t.store.getState().messages[A][0]).toMatchObject({ role: "user", text: "short", mode: "plan" });
    expect(t.agent(A).prompts()[0].params.prompt[0].text).toBe("full text with context");
  });

  it.each([
    { name: "exited", patch: { exited: true } },
    { name: "connecting", patch: { connecting: true } },
    { name: "without connection id", patch: { acpId: "" } },
  ])("drops a prompt for an agent that is $name", async ({ patch }) => {
    t.store.setState({ agents: t.store.getState().agents.map((x) => ({ ...x, ...patch })) });
    await t.store.getState().sendPrompt(A, "hello");
    expect(t.agent(A).prompts()).toHaveLength(0);
    expect(t.store.getState().messages[A]).toBeUndefined();
  });
});

describe("files attached to a prompt", () => {
  const ATTACHED = "/tmp/nalvo-uploads/0a1b2c3d-notes.txt";

  it("are granted to the agent at the places they lead to before the prompt reaches it", async () => {
    t.host.places.set("/home/u/link.md", "/data/notes.md");
    t.host.places.set("/home/u/gone.txt", null);
    let promptsWhenGranted = -1;
    acp.setAttachedFiles.mockImplementation(() => {
      promptsWhenGranted = t.agent(A).prompts().length;
    });
    void t.store.getState().sendPrompt(A, "read these", { attachments: [ATTACHED, "/home/u/link.md", "/home/u/gone.txt"] });
    await flush();
    // Each with the file that lay there when it was sent.
    const granted = [
      { path: ATTACHED, place: ATTACHED, identity: fakeIdentity(ATTACHED) },
      { path: "/home/u/link.md", place: "/data/notes.md", identity: fakeIdentity("/data/notes.md") },
    ];
    expect(acp.setAttachedFiles).toHaveBeenCalledWith("acp-a", granted);
    expect(promptsWhenGranted).toBe(0);
    expect(t.agent(A).prompts()).toHaveLength(1);
    // Kept with the agent, so that the saved state holds them.
    expect(t.store.getState().agents[0].attachedFiles).toEqual(granted);
    const { serializeSave } = await import("./persistence");
    expect(JSON.parse(serializeSave(t.store.getState())).state.agents[0].attachedFiles).toEqual(granted);
  });

  it("are granted anew as the file that lies there when one is attached again after it was replaced", async () => {
    const first = t.store.getState().sendPrompt(A, "", { attachments: [ATTACHED] });
    await flush();
    t.agent(A).answer();
    await first;
    t.host.invoke.mockImplementationOnce(async () => [{ place: ATTACHED, identity: "the file put there since" }]);
    const again = t.store.getState().sendPrompt(A, "", { attachments: [ATTACHED] });
    await flush();
    t.agent(A).answer();
    await again;
    const granted = [{ path: ATTACHED, place: ATTACHED, identity: "the file put there since" }];
    expect(t.store.getState().agents[0].attachedFiles).toEqual(granted);
    expect(acp.setAttachedFiles).toHaveBeenLastCalledWith("acp-a", granted);
  });

  it("keeps the newest of many, each once", async () => {
    const { MAX_ATTACHED_FILES } = await import("./attachments");
    const paths = Array.from({ length: MAX_ATTACHED_FILES + 40 }, (_, i) => `/tmp/f${i}.txt`);
    for (const batch of [paths.slice(0, 200), paths.slice(150)]) {
      const turn = t.store.getState().sendPrompt(A, "", { attachments: batch });
      await flush();
      t.agent(A).answer();
      await turn;
    }
    const kept = t.store.getState().agents[0].attachedFiles!.map((f) => f.path);
    expect(kept).toEqual(paths.slice(-MAX_ATTACHED_FILES));
  });

  it("still go out as links when the host cannot resolve them, granting nothing", async () => {
    t.host.invoke.mockImplementationOnce(async () => {
      throw "the host is busy";
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    void t.store.getState().sendPrompt(A, "", { attachments: [ATTACHED] });
    await flush();
    expect(t.agent(A).prompts()[0].params.prompt).toEqual([
      { type: "resource_link", uri: `file://${ATTACHED}`, name: "0a1b2c3d-notes.txt" },
    ]);
    expect(t.store.getState().agents[0].attachedFiles).toBeUndefined();
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });
});

describe("finishing a turn", () => {
  it.each([
    { name: "tokens without earlier usage", meta: { totalTokens: 12000 }, before: undefined, usage: { used: 12000, size: 256000 }, notice: null },
    { name: "tokens keep the known size", meta: { totalTokens: "9000" }, before: { used: 1, size: 128000 }, usage: { used: 9000, size: 128000 }, notice: null },
    { name: "zero tokens change nothing", meta: { totalTokens: 0 }, before: undefined, usage: undefined, notice: null },
    { name: "cost in ticks", meta: { usage: { costUsdTicks: 25_000_000_000 } }, before: undefined, usage: undefined, notice: "crossed the cost limit (2.50 USD, limit 2)" },
    { name: "partial ticks give no cost", meta: { usage: { costUsdTicks: 25_000_000_000, costIsPartial: true } }, before: undefined, usage: undefined, notice: null },
    { name: "incomplete usage gives no cost", meta: { usage: { costUsdTicks: 25_000_000_000, usageIsIncomplete: true } }, before: undefined, usage: undefined, notice: null },
    { name: "dollar cost wins over ticks", meta: { usage: { total_cost_usd: 4.5, costUsdTicks: 1 } }, before: undefined, usage: undefined, notice: "Hard stop: session cost reached 4.50 USD" },
  ])("reads the answer's usage: $name", async ({ meta, before, usage, notice }) => {
    localStorage.setItem("nalvo_cost_limit", "2");
    if (before) t.store.setState({ usage: { [A]: before } });
    const turn = t.store.getState().sendPrompt(A, "go");
    t.agent(A).answer({ stopReason: "end_turn", _meta: meta });
    await turn;
    expect(t.store.getState().usage[A]).toEqual(usage ?? before);
    const notices = chatTexts(t.store, A).filter((x) => x.startsWith("system:"));
    if (notice) expect(notices).toEqual([expect.stringContaining(notice)]);
    else expect(notices).toEqual([]);
    expect(status()).toBe("done");
  });

  it("completes open tool calls when the turn answers, and fails them when it fails", async () => {
    const first = t.store.getState().sendPrompt(A, "one");
    toolCall("t1");
    toolCall("t2", { status: "in_progress" });
    update({ sessionUpdate: "tool_call_update", toolCallId: "t3", status: "failed" });
    t.agent(A).answer();
    await first;
    const statuses = () =>
      (t.store.getState().messages[A] as ToolCallItem[]).filter((i) => i.type === "tool_call").map((i) => i.status);
    expect(statuses()).toEqual(["completed", "completed", "failed"]);

    const second = t.store.getState().sendPrompt(A, "two");
    toolCall("t4", { status: "in_progress" });
    t.agent(A).fail("boom");
    await second;
    expect(statuses()).toEqual(["completed", "completed", "failed", "failed"]);
    expect(status()).toBe("error");
    expect(chatTexts(t.store, A).at(-1)).toBe("system: Turn failed: boom");
  });

  it.each([
    { name: "answers", end: (agent: Booted["agent"]) => agent(A).answer(), to: "completed" },
    { name: "fails", end: (agent: Booted["agent"]) => agent(A).fail("boom"), to: "failed" },
  ])("settles a call whose update took its status away, shown as waiting, when the turn $name", async ({ end, to }) => {
    const turn = t.store.getState().sendPrompt(A, "go");
    toolCall("t1", { status: "in_progress" });
    update({ sessionUpdate: "tool_call_update", toolCallId: "t1", status: null });
    end(t.agent);
    await turn;
    expect(t.store.getState().messages[A].find((i) => i.type === "tool_call")).toMatchObject({ toolCallId: "t1", status: to });
  });

  it("a failed turn shows the detail the error's data carries on a line of its own", async () => {
    const turn = t.store.getState().sendPrompt(A, "go");
    t.agent(A).fail("Internal error", { details: "Query closed before response received" });
    await turn;
    expect(chatTexts(t.store, A).at(-1)).toBe("system: Turn failed: Internal error\nQuery closed before response received");
  });

  it("adds nothing when the agent's process ended during the turn", async () => {
    const turn = t.store.getState().sendPrompt(A, "go");
    t.store.setState({ agents: t.store.getState().agents.map((x) => ({ ...x, exited: true, status: "error" })) });
    t.agent(A).conn.close("agent process exited");
    await turn;
    expect(chatTexts(t.store, A)).toEqual(["user: go"]);
    expect(status()).toBe("error");
  });

  it("reports every turn to the audit trail before the next queued prompt starts", async () => {
    const order: string[] = [];
    acp.postAuditEvent.mockImplementation((_s: string, _k: string, p: { promptChars: number }) =>
      order.push(`audit ${p.promptChars}`),
    );
    t.store.setState({ agents: t.store.getState().agents.map((x) => ({ ...x, role: "tester" })) });
    const first = t.store.getState().sendPrompt(A, "héllo 😀", { displayText: "shown" });
    t.store.getState().queuePrompt(A, "second");
    t.store.getState().queuePrompt(A, "third");
    expect(t.store.getState().queued[A].map((q) => q.text)).toEqual(["second", "third"]);
    toolCall("x1");
    toolCall("x2");
    t.agent(A).answer();
    await first;
    order.push(`prompt ${t.agent(A).prompts().length}`);
    expect(order).toEqual(["audit 8", "prompt 2"]);
    expect(acp.postAuditEvent).toHaveBeenCalledWith("sess-a", "workspace_turn", {
      agent: "Ana Silva",
      role: "tester",
      toolCalls: 2,
      promptChars: 8,
      viaBus: false,
      status: "done",
    });
    expect(t.agent(A).prompts()[1].params.prompt[0].text).toBe("second");
    expect(t.store.getState().queued[A].map((q) => q.text)).toEqual(["third"]);
    t.agent(A).fail("nope");
    await flush();
    expect(acp.postAuditEvent).toHaveBeenLastCalledWith(
      "sess-a",
      "workspace_turn",
      expect.objectContaining({ toolCalls: 0, status: "error", role: "tester" }),
    );
    expect(t.agent(A).prompts()[2].params.prompt[0].text).toBe("third");
  });

  it("removes a queued prompt by its id", () => {
    void t.store.getState().sendPrompt(A, "busy");
    t.store.getState().queuePrompt(A, "keep");
    t.store.getState().queuePrompt(A, "drop");
    const drop = t.store.getState().queued[A][1];
    t.store.getState().removeQueued(A, drop.id);
    expect(t.store.getState().queued[A].map((q) => q.text)).toEqual(["keep"]);
  });
});

describe("the end of a turn", () => {
  const say = (text: string) => update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } });

  it.each([
    { name: "an answered turn", end: "answer", result: { stopReason: "end_turn" }, announced: 1 },
    { name: "a refused turn", end: "answer", result: { stopReason: "refusal" }, announced: 0 },
    { name: "a failed turn", end: "fail", result: undefined, announced: 0 },
  ])("announces only the reply of $name, once, before the next queued prompt", async ({ end, result, announced }) => {
    const turns = await import("./turns");
    const seen: unknown[] = [];
    turns.onTurnEnd((agentId, reply, meta) => seen.push({ agentId, reply, meta, next: t.agent(A).prompts().length }));
    const meta = { roomId: "room-1", displayText: "shown" };
    const turn = t.store.getState().sendPrompt(A, "go", meta);
    t.store.getState().queuePrompt(A, "later");
    say("  first part");
    toolCall("t1");
    say("second part  ");
    if (end === "fail") t.agent(A).fail("boom");
    else t.agent(A).answer(result);
    await turn;
    const expected = { agentId: A, reply: { lines: "  first part\nsecond part  ", text: "first part\n\nsecond part" }, meta, next: 1 };
    expect(seen).toEqual(announced ? [expected] : []);
    expect(t.agent(A).prompts()).toHaveLength(2);
  });

  it("closing an agent drops what was kept about its turns, and its late answer keeps nothing", async () => {
    const records = await import("./turn-records");
    void t.store.getState().sendPrompt(A, "go");
    toolCall("t1");
    say("streaming");
    expect(records.turnRecord(A)).toMatchObject({ number: 1, toolCalls: 1, streaming: { assistant: expect.any(String) } });
    await t.store.getState().killAgent(A);
    // Asked for now, the record is a new, empty one; the late answer leaves it so.
    const fresh = { number: 0, startIndex: 0, toolCalls: 0, capReached: false, costWarned: false, costStopped: false, streaming: {} };
    const after = records.turnRecord(A);
    expect(after).toMatchObject(fresh);
    t.agent(A).answer({ stopReason: "end_turn", _meta: { usage: { total_cost_usd: 99 } } });
    await flush();
    expect(records.turnRecord(A)).toBe(after);
    expect(after).toMatchObject(fresh);
    expect([...after.hiddenToolCalls, ...after.groupedReads, ...after.updatedReads]).toEqual([]);
  });
});

describe("how a turn ends: the calls it left going on, and what the chat says", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  const stop = () => t.store.getState().cancelTurn(A);
  const FORCED = "info: The agent didn't answer the cancel — turn ended locally. You can keep sending messages.";
  const STOPPED = "info: Stopped by the user.";

  // Each turn leaves a call waiting and one running, beside one the agent
  // finished and one it failed, and a reply cut mid-sentence.
  it.each([
    { way: "the agent answers", end: () => t.agent(A).answer({ stopReason: "end_turn" }), left: "completed", after: [] },
    { way: "the agent refuses", end: () => t.agent(A).answer({ stopReason: "refusal" }), left: "completed", after: ["system: The agent refused to continue this turn."] },
    { way: "Stop, answered as cancelled", end: () => { stop(); t.agent(A).answer({ stopReason: "cancelled" }); }, left: "cancelled", after: [STOPPED] },
    { way: "Stop, answered as finished (the agent's words came first)", end: () => { stop(); t.agent(A).answer({ stopReason: "end_turn" }); }, left: "cancelled", after: [STOPPED] },
    { way: "Stop, never answered: ended after the grace", end: () => stop(), left: "cancelled", after: [STOPPED, FORCED] },
    { way: "the agent cancels on its own", end: () => t.agent(A).answer({ stopReason: "cancelled" }), left: "cancelled", after: [] },
    {
      way: "the tool-call cap",
      end: async () => {
        (await import("./turn-records")).turnRecord(A).toolCalls = 149;
        toolCall("t5");
        t.agent(A).answer({ stopReason: "cancelled" });
      },
      left: "cancelled",
      after: ["system: Turn cancelled: it exceeded 150 tool calls (runaway guard). Review the request and send a new message to continue."],
    },
    {
      way: "the cost guard",
      end: () => {
        update({ sessionUpdate: "usage_update", used: 1, size: 2, cost: { amount: 25, currency: "USD" } });
        t.agent(A).answer({ stopReason: "cancelled" });
      },
      left: "cancelled",
      after: ["system: Hard stop: session cost reached 25.00 USD (2× the limit). The turn was cancelled — send a new message to continue."],
    },
    { way: "the agent's error", end: () => t.agent(A).fail("boom"), left: "failed", after: ["system: Turn failed: boom"] },
    {
      way: "Stop, then the agent's process ends",
      end: () => {
        stop();
        t.store.setState({ agents: t.store.getState().agents.map((x) => ({ ...x, exited: true, status: "error" })) });
        t.agent(A).conn.close("agent process exited");
      },
      left: "failed",
      after: [],
    },
  ])("$way: left $left", async ({ end, left, after }) => {
    const turn = t.store.getState().sendPrompt(A, "go");
    toolCall("t1");
    toolCall("t2", { status: "in_progress" });
    toolCall("t3");
    update({ sessionUpdate: "tool_call_update", toolCallId: "t3", status: "completed" });
    toolCall("t4");
    update({ sessionUpdate: "tool_call_update", toolCallId: "t4", status: "failed" });
    update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Half way through the" } });
    await end();
    await vi.advanceTimersByTimeAsync(4000);
    await turn;

    const calls = () => (t.store.getState().messages[A] as ToolCallItem[]).filter((i) => i.type === "tool_call");
    expect(calls().slice(0, 4).map((i) => i.status)).toEqual([left, left, "completed", "failed"]);
    const texts = chatTexts(t.store, A).filter((x) => !x.startsWith("tool "));
    expect(texts.slice(texts.indexOf("assistant: Half way through the") + 1)).toEqual(after);
    // Saved as shown.
    const { serializeSave } = await import("./persistence");
    const saved = JSON.parse(serializeSave(t.store.getState())).state.messages[A] as ToolCallItem[];
    expect(saved.filter((i) => i.type === "tool_call").map((i) => i.status)).toEqual(calls().map((i) => i.status));
  });

  it("keeps the agent's own word on a call, given before its answer or after the turn ended", async () => {
    const turn = t.store.getState().sendPrompt(A, "go");
    toolCall("t1", { status: "in_progress" });
    toolCall("t2", { status: "in_progress" });
    toolCall("t3", { status: "in_progress" });
    stop();
    update({ sessionUpdate: "tool_call_update", toolCallId: "t1", status: "completed" });
    update({ sessionUpdate: "tool_call_update", toolCallId: "t2", status: "failed" });
    t.agent(A).answer({ stopReason: "cancelled" });
    await turn;
    const statuses = () => t.store.getState().messages[A].filter((i) => i.type === "tool_call").map((i) => i.status);
    expect(statuses()).toEqual(["completed", "failed", "cancelled"]);
    update({ sessionUpdate: "tool_call_update", toolCallId: "t3", status: "completed" });
    expect(statuses()).toEqual(["completed", "failed", "completed"]);
  });

  it("a Stop belongs to its turn: the next one, and a Stop's grace running into it, end as they would", async () => {
    const first = t.store.getState().sendPrompt(A, "first");
    t.store.getState().queuePrompt(A, "next");
    stop();
    t.agent(A).answer({ stopReason: "cancelled" });
    await first;
    toolCall("t1", { status: "in_progress" });
    await vi.advanceTimersByTimeAsync(4000);
    t.agent(A).answer({ stopReason: "end_turn" });
    await flush();
    expect(t.store.getState().messages[A].find((i) => i.type === "tool_call")?.status).toBe("completed");
    expect(chatTexts(t.store, A).filter((x) => x === STOPPED)).toHaveLength(1);
  });
});

describe("cancelling", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("sends the cancel, and a late answer to a turn ended locally changes nothing", async () => {
    const turn = t.store.getState().sendPrompt(A, "long job");
    toolCall("t1", { status: "in_progress" });
    t.store.getState().cancelTurn(A);
    expect(t.agent(A).notes("session/cancel")).toEqual([
      expect.objectContaining({ params: { sessionId: "sess-a" } }),
    ]);
    await vi.advanceTimersByTimeAsync(4000);
    await turn;
    expect(status()).toBe("done");
    const before = t.store.getState().messages[A];
    t.agent(A).answer({ stopReason: "cancelled" }, 0);
    await flush();
    expect(t.store.getState().messages[A]).toBe(before);
  });

  it("never ends a later turn that started during the grace", async () => {
    const first = t.store.getState().sendPrompt(A, "first");
    t.store.getState().queuePrompt(A, "queued next");
    t.store.getState().cancelTurn(A);
    t.agent(A).answer({ stopReason: "cancelled" });
    await first;
    expect(t.agent(A).prompts()).toHaveLength(2);
    expect(status()).toBe("thinking");
    await vi.advanceTimersByTimeAsync(5000);
    expect(status()).toBe("thinking");
    expect(chatTexts(t.store, A).some((x) => x.includes("turn ended locally"))).toBe(false);
    t.agent(A).answer();
    await flush();
    expect(status()).toBe("done");
  });

  it("ends a busy agent without an open prompt locally, its calls stopped, with no word of a cancel unanswered", async () => {
    t.store.setState({
      agents: t.store.getState().agents.map((x) => ({ ...x, status: "running" })),
      messages: { [A]: [{ type: "tool_call", id: "c1", toolCallId: "t1", title: "run", status: "in_progress" }] },
    });
    t.store.getState().cancelTurn(A);
    await vi.advanceTimersByTimeAsync(4000);
    expect(status()).toBe("done");
    expect(chatTexts(t.store, A)).toEqual(["tool t1 cancelled", "info: Stopped by the user."]);
  });
});

describe("tool-call cap", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it.each([
    { name: "honours the cancel", honours: true },
    { name: "ignores the cancel", honours: false },
  ])("stops a runaway turn once, with an agent that $name", async ({ honours }) => {
    const turn = t.store.getState().sendPrompt(A, "loop");
    for (let i = 1; i <= 149; i++) toolCall(`c${i}`);
    expect(t.agent(A).notes("session/cancel")).toHaveLength(0);
    // The 150th call is a to-do list: hidden from the chat, counted all the same.
    update({
      sessionUpdate: "tool_call",
      toolCallId: "todo",
      title: "todo",
      rawInput: { todos: [{ content: "a", status: "pending" }] },
    });
    for (let i = 151; i <= 160; i++) toolCall(`c${i}`);
    const capNotices = chatTexts(t.store, A).filter((x) => x.includes("exceeded 150 tool calls"));
    expect(capNotices).toHaveLength(1);
    expect(t.agent(A).notes("session/cancel")).toHaveLength(1);
    if (honours) t.agent(A).answer({ stopReason: "cancelled" });
    await vi.advanceTimersByTimeAsync(4000);
    await turn;
    expect(status()).toBe("done");
    expect(chatTexts(t.store, A).some((x) => x.includes("turn ended locally"))).toBe(!honours);
    expect(acp.postAuditEvent).toHaveBeenLastCalledWith(
      "sess-a",
      "workspace_turn",
      expect.objectContaining({ toolCalls: 160 }),
    );
  });

  it("starts counting again at the next turn", async () => {
    const first = t.store.getState().sendPrompt(A, "one");
    for (let i = 1; i <= 100; i++) toolCall(`a${i}`);
    t.agent(A).answer();
    await first;
    void t.store.getState().sendPrompt(A, "two");
    for (let i = 1; i <= 100; i++) toolCall(`b${i}`);
    expect(t.agent(A).notes("session/cancel")).toHaveLength(0);
  });
});

describe("cost guard", () => {
  it("warns once at the limit and stops once at twice the limit", async () => {
    const turn = t.store.getState().sendPrompt(A, "spend");
    for (const amount of [5, 10, 12.345, 19.99, 20, 35]) {
      update({ sessionUpdate: "usage_update", used: 100, size: 1000, cost: { amount, currency: "USD" } });
    }
    const notices = chatTexts(t.store, A).filter((x) => x.startsWith("system:"));
    expect(notices).toEqual([
      "system: This session crossed the cost limit (10.00 USD, limit 10). It keeps running — a hard stop happens at 2× the limit.",
      "system: Hard stop: session cost reached 20.00 USD (2× the limit). The turn was cancelled — send a new message to continue.",
    ]);
    expect(t.agent(A).notes("session/cancel")).toHaveLength(1);
    expect(t.store.getState().usage[A]).toEqual({ used: 100, size: 1000 });
    t.agent(A).answer();
    await turn;
  });

  it.each([
    { local: null, policy: null, limit: 10 },
    { local: "30", policy: 5, limit: 5 },
    { local: "3", policy: 5, limit: 3 },
    { local: "abc", policy: null, limit: 10 },
    { local: "0", policy: 0, limit: 10 },
  ])("uses the limit $limit for local $local and policy $policy", ({ local, policy, limit }) => {
    if (local !== null) localStorage.setItem("nalvo_cost_limit", local);
    t.store.setState({ orgPolicy: policy === null ? null : { budget: { costLimitPerSession: policy } } });
    update({ sessionUpdate: "usage_update", used: 1, size: 2, cost: { amount: limit - 0.01, currency: "EUR" } });
    expect(chatTexts(t.store, A)).toEqual([]);
    update({ sessionUpdate: "usage_update", used: 1, size: 2, cost: { amount: limit, currency: "EUR" } });
    expect(chatTexts(t.store, A)).toEqual([expect.stringContaining(`limit ${limit})`)]);
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import { bootWithAgents, chatTexts, flush, liveAgents } from "./test-support/agents";
import type { BusEvent } from "./types";

const { acp, withMockedAcp, FRESH_STORE_TIMEOUTS } = await vi.hoisted(() => import("./test-support/acp-mock"));
vi.mock("../acp", withMockedAcp);
vi.setConfig(FRESH_STORE_TIMEOUTS);

type Booted = Awaited<ReturnType<typeof bootWithAgents>>;
let t: Booted;
let bus: typeof import("./bus");
let routing: typeof import("./routing");

async function boot(...agents: Record<string, unknown>[]) {
  vi.resetModules();
  t = await bootWithAgents(acp.getConnection, liveAgents(...agents));
  bus = await import("./bus");
  routing = await import("./routing");
}

const events = (): BusEvent[] => t.store.getState().busEvents;
const say = (agentId: string, text: string) =>
  t.app.agentCallbacks.onSessionUpdate(`acp-${agentId}`, {
    sessionId: `sess-${agentId}`,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
const lastPromptText = (agentId: string) =>
  t.agent(agentId).prompts().at(-1)?.params.prompt[0].text as string | undefined;
/** The agent writes `text` in its open turn, which then ends. */
async function reply(agentId: string, text: string, result?: Record<string, unknown>) {
  say(agentId, text);
  t.agent(agentId).answer(result);
  await flush();
}

describe("agent-to-agent lines in a reply", () => {
  beforeEach(async () => {
    await boot(
      { id: "zed", name: "Zed Costa" },
      { id: "ana", name: "Ana Silva" },
      { id: "bia", name: "Bia Souza" },
      { id: "jose", name: "José Lima" },
      { id: "anabela", name: "Anabela Reis" },
      { id: "gone", name: "Carlos Souza", exited: true },
    );
  });

  it.each([
    { line: "@@Ana Silva: review the PR", sent: [["ana", "task", "review the PR"]], unknown: [] },
    { line: "   @@Bia? what is the port", sent: [["bia", "question", "what is the port"]], unknown: [] },
    { line: "@@ana: a: b? c", sent: [["ana", "task", "a: b? c"]], unknown: [] },
    { line: "@@JOSÉ: olá", sent: [["jose", "task", "olá"]], unknown: [] },
    { line: "@@Anab: hi", sent: [], unknown: ["Anab"] },
    { line: "@@Carlos Souza :   do it", sent: [], unknown: ["Carlos Souza"] },
    { line: "@@A: x", sent: [], unknown: [] },
    { line: "@@Ana:", sent: [], unknown: [] },
    { line: "text @@Ana: x", sent: [], unknown: [] },
    { line: `@@${"n".repeat(41)}: x`, sent: [], unknown: [] },
  ])("$line", ({ line, sent, unknown }) => {
    routing.routeReplyLines("zed", `intro\n${line}\noutro`);
    expect(events().map((e) => [e.toId, e.kind, e.text])).toEqual(sent);
    expect(chatTexts(t.store, "zed").filter((x) => x.startsWith("system:"))).toEqual(
      unknown.map((name) => `system: Agent "${name}" not found for handoff`),
    );
  });

  it("delivers a task as a bus item on both sides and a prompt with a header", () => {
    routing.routeReplyLines("zed", "@@Ana: fix the build");
    const [e] = events();
    expect(e).toMatchObject({ kind: "task", fromId: "zed", fromUser: false, toId: "ana", status: "done", delivery: "delivered" });
    expect(t.store.getState().messages.zed.at(-1)).toMatchObject({
      role: "bus",
      text: "fix the build",
      bus: { busId: e.id, kind: "task", direction: "out", peer: "Ana Silva" },
    });
    expect(t.store.getState().messages.ana).toEqual([
      expect.objectContaining({ role: "bus", bus: { busId: e.id, kind: "task", direction: "in", peer: "Zed Costa" } }),
    ]);
    expect(lastPromptText("ana")).toBe("[Task handed off by agent Zed Costa]\nfix the build");
  });
});

describe("pair guard", () => {
  beforeEach(async () => {
    await boot({ id: "ana", name: "Ana" }, { id: "bia", name: "Bia" });
  });

  it("stops two agents bouncing lines at the pair limit with a notice", async () => {
    void t.store.getState().sendPrompt("ana", "start the ping-pong");
    let speaker = "ana";
    for (let turn = 0; turn < 12; turn++) {
      const other = speaker === "ana" ? "bia" : "ana";
      const before = t.agent(other).prompts().length;
      await reply(speaker, `@@${other === "ana" ? "Ana" : "Bia"}: ball ${turn}`);
      if (t.agent(other).prompts().length === before) break;
      speaker = other;
    }
    expect(events()).toHaveLength(8);
    const blocked = speaker === "ana" ? "bia" : "ana";
    const notices = chatTexts(t.store, speaker).filter((x) => x.startsWith("system:"));
    expect(notices).toEqual([
      `system: Agent-to-agent messages with ${blocked === "ana" ? "Ana" : "Bia"} were paused (loop guard: 8 messages in 5 min). Send a message yourself to resume.`,
    ]);
  });

  it("frees the pair as the window slides, never counts the user, and takes the policy's limit", () => {
    vi.useFakeTimers();
    try {
      t.store.setState({ orgPolicy: { collaboration: { busPairLimitPer5Min: 2 } } });
      for (let i = 0; i < 5; i++) t.store.getState().sendBus("ana", true, "bia", "task", `user ${i}`);
      t.store.getState().sendBus("ana", false, "bia", "task", "1");
      vi.advanceTimersByTime(60_000);
      t.store.getState().sendBus("bia", false, "ana", "task", "2");
      t.store.getState().sendBus("ana", false, "bia", "task", "3 blocked");
      expect(events().map((e) => e.text)).toEqual(["user 0", "user 1", "user 2", "user 3", "user 4", "1", "2"]);
      vi.advanceTimersByTime(240_000);
      t.store.getState().sendBus("ana", false, "bia", "task", "4 passes");
      expect(events().at(-1)?.text).toBe("4 passes");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("questions", () => {
  beforeEach(async () => {
    await boot({ id: "ana", name: "Ana" }, { id: "bia", name: "Bia" }, { id: "cai", name: "Cai" });
  });

  it("sends the recipient's reply back as the answer", async () => {
    void t.store.getState().sendPrompt("ana", "ask bia");
    await reply("ana", "@@Bia? what is the port");
    const [q] = events();
    expect(q).toMatchObject({ kind: "question", status: "pending", toId: "bia" });
    expect(lastPromptText("bia")).toBe(
      "[Question from agent Ana — answer directly, your reply will be delivered to them]\nwhat is the port",
    );
    await reply("bia", "  8080  ");
    expect(events()[0]).toMatchObject({ status: "answered", delivery: "read" });
    expect(events()[1]).toMatchObject({ kind: "answer", fromId: "bia", toId: "ana", text: "8080", replyTo: q.id });
    expect(lastPromptText("ana")).toBe("[Answer from agent Bia to your question]\n8080");
  });

  it("shows the answer to the user's question in the chat without prompting the asking agent", async () => {
    t.store.getState().sendBus("ana", true, "bia", "question", "which branch?");
    expect(lastPromptText("bia")).toBe("[Question from the user via the bus — answer directly]\nwhich branch?");
    await reply("bia", "");
    const answer = events()[1];
    expect(answer).toMatchObject({ kind: "answer", text: "—", delivery: "read" });
    expect(t.agent("ana").prompts()).toHaveLength(0);
    expect(t.store.getState().messages.ana.at(-1)).toMatchObject({
      role: "bus",
      text: "—",
      bus: { direction: "in", peer: "Bia", kind: "answer" },
    });
  });

  it("lets only the agent the question was put to answer it", async () => {
    t.store.getState().sendBus("ana", false, "bia", "question", "port?");
    const q = events()[0];
    t.app.agentCallbacks.onAgentMessage("acp-cai", { target: "ana", text: "forged 1", kind: "answer", replyTo: q.id });
    expect(events()).toHaveLength(1);
    expect(events()[0].status).toBe("pending");
    expect(chatTexts(t.store, "cai")).toEqual(["system: Only the agent the question was put to can answer it."]);
    await reply("bia", "9000");
    expect(events()[0].status).toBe("answered");
    expect(events()[1]).toMatchObject({ fromId: "bia", text: "9000" });
  });

  it.each([
    { name: "an agent's answer naming a task", from: "bia", user: false, to: "ana", ref: "task", prompt: "[Answer from agent Bia to your question]\nbuilt" },
    { name: "an agent's answer naming an answer", from: "cai", user: false, to: "bia", ref: "answer", prompt: "[Answer from agent Cai to your question]\nbuilt" },
    { name: "the user's answer to a question", from: "bia", user: true, to: "cai", ref: "question", prompt: "[Answer from agent You to your question]\nbuilt" },
  ])("delivers $name", ({ from, user, to, ref, prompt }) => {
    const store = t.store.getState();
    store.sendBus("ana", false, "bia", "task", "build it");
    store.sendBus("cai", false, "bia", "question", "port?");
    const [task, question] = events();
    store.sendBus("bia", false, "cai", "answer", "9000", question.id);
    store.sendBus("cai", false, "bia", "question", "and the host?");
    const refs: Record<string, string> = { task: task.id, answer: events()[2].id, question: events()[3].id };

    store.sendBus(from, user, to, "answer", "built", refs[ref]);
    expect(events()).toHaveLength(5);
    expect(events()[4]).toMatchObject({ kind: "answer", fromId: from, fromUser: user, toId: to, replyTo: refs[ref] });
    expect(events().find((e) => e.id === refs[ref])?.status).toBe("answered");
    // A busy recipient has it queued behind its turn.
    const queued = t.store.getState().queued[to] ?? [];
    expect(queued.length > 0 ? queued.at(-1)?.text : lastPromptText(to)).toBe(prompt);
    expect(chatTexts(t.store, from).filter((x) => x.startsWith("system:"))).toEqual([]);
  });

  it("expires a question after fifteen minutes and no longer sends its reply back", async () => {
    const sweepStart = Date.now();
    t.store.getState().sendBus("ana", false, "bia", "question", "still there?");
    t.store.getState().sendBus("ana", false, "cai", "question", "fresh");
    const old = new Date(sweepStart - 15 * 60_000 - 1).toISOString();
    t.store.setState({ busEvents: events().map((e, i) => (i === 0 ? { ...e, at: old } : e)) });
    const before = t.store.getState().busEvents;
    bus.sweepQuestions(sweepStart - 1000);
    expect(t.store.getState().busEvents).toBe(before);
    bus.sweepQuestions(sweepStart);
    expect(events().map((e) => e.status)).toEqual(["expired", "pending"]);
    await reply("bia", "late answer");
    expect(events()).toHaveLength(2);
    expect(t.agent("ana").prompts()).toHaveLength(0);
  });

  it("marks a refused question and reads nothing from the refusing reply", async () => {
    t.store.getState().sendBus("ana", false, "bia", "question", "do it?");
    await reply("bia", "@@Cai: please take it", { stopReason: "refusal" });
    expect(events()).toHaveLength(1);
    expect(events()[0]).toMatchObject({ status: "refused", delivery: "read" });
    expect(chatTexts(t.store, "bia").at(-1)).toBe("system: The agent refused to continue this turn.");
  });
});

describe("maker-checker", () => {
  const docsReply = "Wrote /docs/spec.md and ~/out/plan.PDF, see /docs/spec.md; also C:\\docs\\a.md and C:/docs/b.md and /x/y.txt";

  it.each([
    { name: "a live reviewer", reviewer: { id: "rev", name: "Rita", role: "legal-review" } },
    { name: "only an exited reviewer", reviewer: { id: "rev", name: "Rita", role: "code-reviewer", exited: true } },
    { name: "no reviewer", reviewer: { id: "rev", name: "Rita", role: "tester" } },
  ])("with $name", async ({ reviewer }) => {
    await boot({ id: "maker", name: "Mia", role: null }, reviewer);
    t.store.setState({ orgPolicy: { collaboration: { makerChecker: true } } });
    void t.store.getState().sendPrompt("maker", "write the docs");
    await reply("maker", docsReply);
    const live = reviewer.role !== "tester" && !reviewer.exited;
    if (live) {
      expect(events()).toEqual([
        expect.objectContaining({
          kind: "question",
          toId: "rev",
          text: "Maker-checker review (org policy): review the generated document(s) /docs/spec.md, ~/out/plan.PDF, /docs/b.md — point out problems or approve explicitly.",
        }),
      ]);
      // The reviewer's turn is a bus delivery: its reply goes back, with no review of its own.
      await reply("rev", "Approved /docs/spec.md");
      expect(events().map((e) => e.kind)).toEqual(["question", "answer"]);
      expect(chatTexts(t.store, "rev").filter((x) => x.startsWith("info:"))).toEqual([]);
    } else {
      expect(events()).toEqual([]);
      expect(chatTexts(t.store, "maker").at(-1)).toMatch(/^info: Policy requires maker-checker review/);
    }
  });

  it("finds at most three distinct documents", () => {
    return boot({ id: "m", name: "M" }).then(() => {
      expect(routing.namedDocuments("/a.md /b.csv /a.md /c.HTML /d.xlsx")).toEqual(["/a.md", "/b.csv", "/c.HTML"]);
    });
  });
});

describe("agent requests", () => {
  beforeEach(async () => {
    await boot(
      { id: "ana", name: "Ana" },
      { id: "bea", name: "Beatriz Souza" },
      { id: "bia", name: "Bianca" },
      { id: "old", name: "Bruno", exited: true },
    );
  });

  it.each([
    { target: "be", to: "bea", kind: "task" },
    { target: "bi", to: "bia", kind: "task" },
    { target: "  BEATRIZ SOUZA ", to: "bea", kind: "task" },
    { target: "bia", to: "bia", kind: "task" },
    { target: "bia", to: "bia", kind: "question", given: "question" },
    { target: "bia", to: "bia", kind: "task", given: "weird" },
  ])("a message to $target reaches $to as a $kind", ({ target, to, kind, given }) => {
    t.app.agentCallbacks.onAgentMessage("acp-ana", { target, text: "hello", ...(given ? { kind: given } : {}) });
    expect(events().map((e) => [e.toId, e.kind])).toEqual([[to, kind]]);
  });

  it("reaches an agent by its exact id, and reports an unknown or exited target", () => {
    t.app.agentCallbacks.onAgentMessage("acp-ana", { target: "bia", text: "by id" });
    t.app.agentCallbacks.onAgentMessage("acp-ana", { target: "bruno", text: "to the dead" });
    t.app.agentCallbacks.onAgentMessage("acp-ana", { target: "bia", text: "   " });
    t.app.agentCallbacks.onAgentMessage("acp-nobody", { target: "bia", text: "ghost" });
    expect(events().map((e) => e.text)).toEqual(["by id"]);
    expect(chatTexts(t.store, "ana").filter((x) => x.startsWith("system:"))).toEqual([
      'system: Agent "bruno" not found for handoff',
    ]);
  });

  it("lists the live agents other than the caller", () => {
    expect(t.app.agentCallbacks.onListAgents("acp-bea")).toEqual({
      agents: [
        { id: "ana", name: "Ana", workspace: "/work/proj", status: "done" },
        { id: "bia", name: "Bianca", workspace: "/work/proj", status: "done" },
      ],
    });
  });

  it("keeps the newest 300 events; an answer to a dropped question marks nothing", () => {
    const filler: BusEvent[] = Array.from({ length: 300 }, (_, i) => ({
      id: `e${i}`,
      kind: "question",
      fromId: "ana",
      fromUser: false,
      toId: "bia",
      text: `q${i}`,
      status: "pending",
      delivery: "sent",
      at: new Date().toISOString(),
    }));
    t.store.setState({ busEvents: filler });
    t.store.getState().sendBus("bia", false, "ana", "answer", "late", "gone-question");
    expect(events()).toHaveLength(300);
    expect(events()[0].id).toBe("e1");
    expect(events().filter((e) => e.status === "answered")).toEqual([]);
    expect(lastPromptText("ana")).toBe("[Answer from agent Bianca to your question]\nlate");
  });

  it("hands off for the user when no sender is given", () => {
    t.store.getState().sendHandoff(null, "bia", "from the user");
    expect(events()[0]).toMatchObject({ fromId: null, fromUser: true });
    expect(lastPromptText("bia")).toBe("[Task handed off by the user]\nfrom the user");
    expect(t.store.getState().messages.bia.at(-1)).toMatchObject({ bus: { peer: "You", direction: "in" } });
  });
});

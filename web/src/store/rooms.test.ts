import { describe, expect, it, vi } from "vitest";
import { bootWithAgents, flush, liveAgents } from "./test-support/agents";

const { acp, withMockedAcp, FRESH_STORE_TIMEOUTS } = await vi.hoisted(() => import("./test-support/acp-mock"));
vi.mock("../acp", withMockedAcp);
vi.setConfig(FRESH_STORE_TIMEOUTS);

type Booted = Awaited<ReturnType<typeof bootWithAgents>>;
let t: Booted;

const NAMES = ["Ana Silva", "Bruno Dias", "José Lima", "Dora", "Eva", "Fábio", "Gil", "Hugo"];

async function boot(count: number) {
  vi.resetModules();
  const agents = NAMES.slice(0, count).map((name) => ({ id: name.split(" ")[0].toLowerCase().normalize("NFD").replace(/\p{M}/gu, ""), name }));
  t = await bootWithAgents(acp.getConnection, liveAgents(...agents));
  t.store.getState().createRoom("  Squad  ", agents.map((a) => a.id));
  return t.store.getState().rooms[0].id;
}

const room = () => t.store.getState().rooms[0];
const prompted = () => [...t.agents.keys()].filter((id) => t.agent(id).prompts().length > 0);
const promptOf = (id: string) => t.agent(id).prompts().at(-1)?.params.prompt[0].text as string;
async function reply(agentId: string, text: string) {
  t.app.agentCallbacks.onSessionUpdate(`acp-${agentId}`, {
    sessionId: `sess-${agentId}`,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
  t.agent(agentId).answer();
  await flush();
}

describe("room set-up", () => {
  it("creates, selects, toggles members and deletes rooms", async () => {
    const id = await boot(2);
    expect(room()).toMatchObject({ name: "Squad", memberIds: ["ana", "bruno"], messages: [] });
    expect(t.store.getState().activeRoomId).toBe(id);
    t.store.getState().createRoom("   ", ["ana"]);
    expect(t.store.getState().rooms).toHaveLength(1);
    t.store.getState().toggleRoomMember(id, "ana");
    t.store.getState().toggleRoomMember(id, "jose");
    expect(room().memberIds).toEqual(["bruno", "jose"]);
    t.store.getState().deleteRoom(id);
    expect(t.store.getState()).toMatchObject({ rooms: [], activeRoomId: null });
  });
});

describe("the user's message", () => {
  it.each([
    { count: 3, text: "hello everyone", to: ["ana", "bruno", "jose"] },
    { count: 3, text: "@ana can you check", to: ["ana"] },
    { count: 3, text: "@josé e @BRUNO, vejam", to: ["bruno", "jose"] },
    { count: 3, text: "@anabela is not here", to: ["ana", "bruno", "jose"] },
    { count: 8, text: "all hands", to: ["ana", "bruno", "jose", "dora", "eva", "fabio"] },
  ])("$text reaches $to", async ({ count, text, to }) => {
    const id = await boot(count);
    t.store.getState().sendRoomMessage(id, `  ${text} `);
    expect(prompted()).toEqual(to);
    expect(room().messages).toEqual([expect.objectContaining({ from: "human", text })]);
  });

  it("builds the room prompt with the other participants, the history and the display text", async () => {
    const id = await boot(3);
    t.store.getState().sendRoomMessage(id, "@ana first");
    await reply("ana", "done, @Bruno take over");
    t.store.getState().sendRoomMessage(id, "@jose status?");
    expect(promptOf("jose")).toBe(
      [
        "[Sala: Squad] Você é José Lima, numa sala de coordenação de trabalho com o humano e os agentes: Ana Silva, Bruno Dias.",
        "Últimas mensagens da sala:\nYou: @ana first\nAna Silva: done, @Bruno take over",
        "Nova mensagem de o humano para a sala:\n@jose status?",
        "Responda de forma curta e direta, como numa conversa em grupo. Para acionar outro participante, escreva @PrimeiroNome no texto — ele receberá sua mensagem nesta sala. Se a mensagem não é para você e você não tem contribuição relevante, responda exatamente: PASS",
      ].join("\n\n"),
    );
    expect(t.store.getState().messages.jose.at(-1)).toMatchObject({ role: "user", text: "[Rooms: Squad] @jose status?" });
  });

  it("posts a notice when no member is live", async () => {
    const id = await boot(2);
    t.store.setState({ agents: t.store.getState().agents.map((a) => ({ ...a, exited: true })) });
    t.store.getState().sendRoomMessage(id, "anyone?");
    expect(room().messages.map((m) => [m.from, m.text])).toEqual([
      ["human", "anyone?"],
      ["system-room", "No live agents in this room — add members or start their sessions."],
    ]);
  });
});

describe("a member's reply", () => {
  it.each([
    { text: "PASS", posted: false },
    { text: "pass.", posted: false },
    { text: "PASS!", posted: false },
    { text: "PASS — nada", posted: true },
    { text: "   ", posted: false },
  ])("$text is posted: $posted", async ({ text, posted }) => {
    const id = await boot(2);
    t.store.getState().sendRoomMessage(id, "@ana hi");
    await reply("ana", text);
    expect(room().messages.filter((m) => m.from === "ana")).toHaveLength(posted ? 1 : 0);
  });

  it("relays to the members it names, with the reply as the last history line", async () => {
    const id = await boot(3);
    t.store.getState().sendRoomMessage(id, "@ana start");
    await reply("ana", "Over to @@Bruno and @josé.");
    expect(prompted()).toEqual(["ana", "bruno", "jose"]);
    const toBruno = promptOf("bruno");
    expect(toBruno).toContain("Você é Bruno Dias, numa sala de coordenação de trabalho com o humano e os agentes: José Lima, Ana Silva.");
    expect(toBruno).toContain("You: @ana start\nAna Silva: Over to @@Bruno and @josé.\n\nNova mensagem de Ana Silva para a sala:\nOver to @@Bruno and @josé.");
    expect(t.store.getState().messages.bruno.at(-1)).toMatchObject({
      text: "[Rooms: Squad] Ana Silva: Over to @@Bruno and @josé.",
    });
  });

  it("pauses a pair of agents after eight relays, apart from their bus messages", async () => {
    const id = await boot(2);
    t.store.getState().sendRoomMessage(id, "@ana go");
    let speaker = "ana";
    for (let i = 0; i < 9; i++) {
      const other = speaker === "ana" ? "bruno" : "ana";
      await reply(speaker, `@${other} turn ${i}`);
      speaker = other;
    }
    const notices = room().messages.filter((m) => m.from === "system-room").map((m) => m.text);
    expect(notices).toHaveLength(1);
    expect(notices[0]).toMatch(/^Messages between (Ana Silva and Bruno Dias|Bruno Dias and Ana Silva) were paused/);
    expect(room().messages.filter((m) => m.from === "ana" || m.from === "bruno")).toHaveLength(9);
    // The same two agents' bus messages are counted apart.
    t.store.getState().sendBus("ana", false, "bruno", "task", "bus still open");
    expect(t.store.getState().busEvents.map((e) => e.text)).toEqual(["bus still open"]);
  });

  it("keeps the last 500 messages of a room", async () => {
    const id = await boot(1);
    t.store.setState({ agents: [] });
    for (let i = 0; i < 600; i++) t.store.getState().sendRoomMessage(id, `m${i}`);
    // Each message without members adds a notice too.
    expect(room().messages).toHaveLength(500);
    expect(room().messages.at(-1)?.from).toBe("system-room");
    expect(room().messages.at(-2)?.text).toBe("m599");
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DroppedMessage } from "../acp";
import { fakeHost, installHost, savedAgent, settle } from "./test-support/harness";

const { withMockedAcp, FRESH_STORE_TIMEOUTS } = await vi.hoisted(() => import("./test-support/acp-mock"));
vi.mock("../acp", withMockedAcp);
vi.setConfig(FRESH_STORE_TIMEOUTS);

type App = typeof import("./app");
let app: App;
let store: ReturnType<App["createAppStore"]>["useAppStore"];
let oversized: typeof import("./oversized");

beforeEach(async () => {
  vi.resetModules();
  await installHost(fakeHost(""));
  app = await import("./app");
  oversized = await import("./oversized");
  store = app.createAppStore({ localStorage: null }).useAppStore;
  await settle(false);
  const agent = (id: string, acpId: string) =>
    savedAgent({ id, acpId, sessionId: `s-${id}`, workspace: "/w", exited: false, connecting: false }) as never;
  store.setState({ agents: [agent("a1", "acp-1"), agent("a2", "acp-2")], messages: { a1: [], a2: [] }, locale: "en" });
});

const MiB = 1024 * 1024;
const texts = (agentId: string) =>
  (store.getState().messages[agentId] ?? []).map((m) => (m.type === "message" ? `${m.role}: ${m.text}` : m.type));

describe("a message too long to reach the page", () => {
  it.each<[string, DroppedMessage, string, string]>([
    [
      "a request refused",
      { kind: "request", method: "fs/write_text_file", bytes: 34 * MiB },
      "The agent sent a request fs/write_text_file of 34 MiB, too long for this app: it was refused, and the agent was told.",
      "O agente enviou um pedido fs/write_text_file de 34 MiB, longo demais para este app: ele foi recusado, e o agente foi avisado.",
    ],
    [
      "an answer that failed a request",
      { kind: "response", method: "session/prompt", bytes: 70.25 * MiB },
      "The agent's answer to session/prompt (70.3 MiB) was too long for this app and was dropped: that step failed.",
      "A resposta do agente a session/prompt (70,3 MiB) era longa demais para este app e foi descartada: essa etapa falhou.",
    ],
    [
      "an answer to nothing open",
      { kind: "response", bytes: 70 * MiB },
      "An answer from the agent (70 MiB) was too long for this app and was dropped.",
      "Uma resposta do agente (70 MiB) era longa demais para este app e foi descartada.",
    ],
    [
      "a notification",
      { kind: "notification", method: "session/update", bytes: 64.5 * MiB },
      "The agent's session/update (64.5 MiB) was too long for this app and was dropped.",
      "A mensagem session/update do agente (64,5 MiB) era longa demais para este app e foi descartada.",
    ],
    [
      "a message of its own kind",
      { kind: "unknown", bytes: 100 * MiB },
      "A message from the agent (100 MiB) was too long for this app and was dropped.",
      "Uma mensagem do agente (100 MiB) era longa demais para este app e foi descartada.",
    ],
  ])("is told in the agent's chat, in the language of the moment: %s", async (_name, dropped, en, pt) => {
    const { i18n } = await import("../i18n/setup");
    app.agentCallbacks.onMessageDropped?.("acp-1", dropped);
    await i18n.changeLanguage("pt-BR");
    store.setState({ locale: "pt-BR" });
    app.agentCallbacks.onMessageDropped?.("acp-2", dropped);
    await i18n.changeLanguage("en");
    app.agentCallbacks.onMessageDropped?.("acp-unknown", dropped);
    expect(texts("a1")).toEqual([`system: ${en}`]);
    expect(texts("a2")).toEqual([`system: ${pt}`]);
  });

  it("a flood stays one notice that counts, each agent's its own, until other items come and time passes", () => {
    const write = (bytes: number): DroppedMessage => ({ kind: "request", method: "fs/write_text_file", bytes });
    const t0 = 1_000_000;
    for (let i = 0; i < 50; i++) oversized.onMessageDropped("acp-1", write(70 * MiB), t0 + i * 1000);
    oversized.onMessageDropped("acp-2", write(80 * MiB), t0);
    const first = "The agent sent a request fs/write_text_file of 70 MiB, too long for this app: it was refused, and the agent was told.";
    expect(texts("a1")).toEqual([`system: ${first} (50 messages too long so far, 3,500 MiB in all.)`]);
    expect(texts("a2")).toHaveLength(1);

    // Once another item came after it and its ten seconds are over, a new notice starts, and counts
    // within its own ten seconds even when another item came between.
    const reply = { type: "message" as const, id: "r1", role: "assistant" as const, text: "working" };
    store.setState((s) => ({ messages: { ...s.messages, a1: [...s.messages.a1, reply] } }));
    oversized.onMessageDropped("acp-1", write(70 * MiB), t0 + 55_000);
    expect(texts("a1").slice(1)).toEqual(["assistant: working", "system: " + first]);
    oversized.onMessageDropped("acp-2", write(80 * MiB), t0 + 20_000);
    store.setState((s) => ({ messages: { ...s.messages, a1: [...s.messages.a1, { ...reply, id: "r2" }] } }));
    oversized.onMessageDropped("acp-1", write(70 * MiB), t0 + 60_000);
    expect(texts("a1")).toHaveLength(4);
    expect(texts("a1")[2]).toBe(`system: ${first} (2 messages too long so far, 140 MiB in all.)`);
    expect(texts("a2")).toHaveLength(1);
  });
});

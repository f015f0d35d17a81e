import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { auditContent, auditPath } from "./audit";
import { bootWithAgents, liveAgents } from "./test-support/agents";
import type { AgentRecord, ChatItem } from "./types";

const { acp, withMockedAcp, FRESH_STORE_TIMEOUTS } = await vi.hoisted(() => import("./test-support/acp-mock"));
vi.mock("../acp", withMockedAcp);
vi.setConfig(FRESH_STORE_TIMEOUTS);

const NOW = new Date("2026-03-04T05:06:07.089Z");
const agent = (over: Partial<AgentRecord> = {}) =>
  ({ ...liveAgents({ id: "a", name: "Ana Silva" })[0], ...over }) as AgentRecord;

describe("audit trail content", () => {
  const long = `${"x".repeat(150)}\n${"y".repeat(850)}`;
  const chat: ChatItem[] = [
    { type: "message", id: "1", role: "user", text: "fix\nit" },
    { type: "tool_call", id: "2", toolCallId: "call-9", status: "" },
    { type: "tool_call", id: "3", toolCallId: "c", title: "Edit `a.ts`", status: "completed", locations: [{ path: "/p/a.ts" }, { path: "/p/b.ts" }] },
    { type: "message", id: "4", role: "assistant", text: long },
    { type: "message", id: "5", role: "thought", text: "hidden" },
    { type: "message", id: "6", role: "info", text: "hidden" },
    { type: "message", id: "7", role: "task_done", text: "hidden" },
    { type: "message", id: "8", role: "bus", text: `${"b".repeat(250)}`, bus: { busId: "e", kind: "task", direction: "out", peer: "Bia" } },
    { type: "message", id: "9", role: "bus", text: "no bus member" },
    { type: "message", id: "10", role: "system", text: "Turn failed: boom" },
  ];

  it("writes one line per tool call, prompt, answer, bus message and notice", () => {
    const text = auditContent(agent({ role: null, workspace: "/p" }), chat, NOW);
    expect(text.split("\n")).toEqual([
      "# Auditoria da sessão — Ana Silva (generalist)",
      "Workspace: /p",
      "Exportado em: 2026-03-04T05:06:07.089Z",
      "",
      "- [usuário] fix it",
      "- [ferramenta] call-9 — ?",
      "- [ferramenta] Edit `a.ts` — completed — /p/a.ts, /p/b.ts",
      `- [agente] ${"x".repeat(150)} ${"y".repeat(149)}`,
      `- [bus task out] Bia: ${"b".repeat(200)}`,
      "- [sistema] Turn failed: boom",
      "",
    ]);
  });

  it.each([
    { workspace: "C:\\proj", path: "C:\\proj/nalvo-auditoria-2026-03-04-05-06.md" },
    { workspace: "/home/u/p", path: "/home/u/p/nalvo-auditoria-2026-03-04-05-06.md" },
  ])("names the file in $workspace by the minute", ({ workspace, path }) => {
    expect(auditPath(workspace, NOW)).toBe(path);
    expect(auditPath(workspace, new Date("2026-03-04T05:06:59.999Z"))).toBe(path);
  });
});

describe("exportAudit", () => {
  let t: Awaited<ReturnType<typeof bootWithAgents>>;
  const written: Record<string, unknown>[] = [];
  let failWrite = false;

  beforeEach(async () => {
    vi.resetModules();
    vi.useFakeTimers({ now: NOW, toFake: ["Date"] });
    written.length = 0;
    failWrite = false;
    t = await bootWithAgents(acp.getConnection, liveAgents({ id: "a", name: "Ana Silva", role: "tester" }));
    const plain = t.host.invoke.getMockImplementation() as (name: string, args: Record<string, unknown>) => Promise<unknown>;
    t.host.invoke.mockImplementation(async (name: string, args: Record<string, unknown> = {}) => {
      if (name !== "write_file_content") return plain(name, args);
      if (failWrite) throw "Permission denied (os error 13)";
      written.push(args);
      return null;
    });
    t.store.setState({ messages: { a: [{ type: "message", id: "m", role: "user", text: "hello" }] } });
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  it("writes the trail into the primary folder and says where", async () => {
    await t.store.getState().exportAudit("a");
    expect(written).toEqual([
      {
        path: "/work/proj/nalvo-auditoria-2026-03-04-05-06.md",
        content: expect.stringContaining("(tester)\nWorkspace: /work/proj\nExportado em: 2026-03-04T05:06:07.089Z\n\n- [usuário] hello\n"),
      },
    ]);
    expect(t.store.getState().messages.a.at(-1)).toMatchObject({
      role: "info",
      text: "Audit trail exported:\n/work/proj/nalvo-auditoria-2026-03-04-05-06.md",
    });
  });

  it("adds nothing when the write fails or the agent is unknown", async () => {
    failWrite = true;
    await t.store.getState().exportAudit("a");
    await t.store.getState().exportAudit("nobody");
    expect(t.store.getState().messages.a).toHaveLength(1);
    expect(t.store.getState().messages.nobody).toBeUndefined();
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHost, installHost, savedAgent, settle, type FakeHost } from "./test-support/harness";
import type { AgentRecord } from "./types";

let store: Awaited<ReturnType<typeof boot>>;
let host: FakeHost;

async function boot() {
  await installHost(host);
  const app = await import("./app");
  const { useAppStore } = app.createAppStore({ localStorage: null });
  await settle(false);
  return useAppStore;
}

function agents(...list: [string, string, string | null][]) {
  store.setState({
    agents: list.map(([id, name, groupColor]) => savedAgent({ id, name, groupColor }) as unknown as AgentRecord),
  });
}
const ids = () => store.getState().agents.map((a) => a.id);

beforeEach(async () => {
  vi.resetModules();
  host = fakeHost("");
  store = await boot();
});

describe("simple actions", () => {
  it("sorts by name with Portuguese collation, or by group colour with uncoloured last, keeping ties in order", () => {
    agents(["1", "Émile Z", null], ["2", "Ana B", "#C24BE0"], ["3", "Zeca", "#6457F6"], ["4", "Eva", null], ["5", "álvaro", "#6457F6"]);
    store.getState().sortAgents("name");
    expect(ids()).toEqual(["5", "2", "1", "4", "3"]);
    store.getState().sortAgents("color");
    expect(ids()).toEqual(["5", "3", "2", "1", "4"]);
  });

  it.each([
    { moved: "a", target: "c", order: ["b", "c", "a", "d"] },
    { moved: "d", target: "a", order: ["d", "a", "b", "c"] },
    { moved: "b", target: "b", order: ["a", "b", "c", "d"] },
    { moved: "x", target: "a", order: ["a", "b", "c", "d"] },
    { moved: "a", target: "x", order: ["a", "b", "c", "d"] },
  ])("reorder $moved onto $target", ({ moved, target, order }) => {
    agents(["a", "A", null], ["b", "B", null], ["c", "C", null], ["d", "D", null]);
    store.getState().reorderAgents(moved, target);
    expect(ids()).toEqual(order);
  });

  it("keeps the workspace folders consistent", () => {
    const s = () => store.getState();
    s().addWorkspaceFolder("/a");
    s().addWorkspaceFolder("/b");
    s().addWorkspaceFolder("/a");
    expect([s().workspace, s().workspaces]).toEqual(["/a", ["/a", "/b"]]);
    s().setWorkspace("/c");
    expect([s().workspace, s().workspaces]).toEqual(["/c", ["/a", "/b", "/c"]]);
    s().removeWorkspaceFolder("/c");
    expect([s().workspace, s().workspaces]).toEqual(["/a", ["/a", "/b"]]);
    s().removeWorkspaceFolder("/b");
    s().removeWorkspaceFolder("/a");
    expect([s().workspace, s().workspaces]).toEqual(["", []]);
  });

  it.each([
    [2000, 1100], [100, 320], [700, 700],
  ])("editor width %i is stored as %i", (given, stored) => {
    store.getState().setEditorWidth(given);
    expect(store.getState().editorWidth).toBe(stored);
  });

  it.each([
    [5, 8], [40, 22], [14, 14],
  ])("editor font size %i is stored as %i", (given, stored) => {
    store.getState().setEditorFontSize(given);
    expect(store.getState().editorFontSize).toBe(stored);
  });

  it("renames with the name trimmed and ignores an empty name", () => {
    agents(["a", "José Silva", null]);
    store.getState().renameAgent("a", "   ");
    expect(store.getState().agents[0].name).toBe("José Silva");
    store.getState().renameAgent("a", "  Revisor  ");
    expect(store.getState().agents[0].name).toBe("Revisor");
  });

  it("asks twice for the same file with a growing nonce, and opens the agent tab with an agent", () => {
    store.getState().openFile("/a.ts");
    store.getState().openFile("/a.ts");
    expect(store.getState().openFileRequest).toEqual({ path: "/a.ts", nonce: 2 });
    store.getState().setActiveTab("graph");
    store.getState().setActiveAgent("x");
    expect([store.getState().activeAgentId, store.getState().activeTab]).toEqual(["x", "agent"]);
  });

  it("switches the interface language with the locale", async () => {
    const { i18n } = await import("../i18n/setup");
    store.getState().setLocale("pt-BR");
    expect(i18n.language).toBe("pt-BR");
    expect(i18n.t("common.cancel")).toBe("Cancelar");
    store.getState().setLocale("en");
    expect(i18n.t("common.cancel")).toBe("Cancel");
  });

  it("loads the organisation policy from the home folder", async () => {
    host.files.set("/home/u/.config/nalvocode/policy.json", JSON.stringify({ policy: { collaboration: { makerChecker: true } } }));
    await store.getState().loadOrgPolicy();
    expect(store.getState().orgPolicy).toEqual({ collaboration: { makerChecker: true } });
    host.files.clear();
    await store.getState().loadOrgPolicy();
    expect(store.getState().orgPolicy).toBeNull();
  });
});

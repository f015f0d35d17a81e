import { act, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { resetTransports } from "@/acp/transport";
import i18n from "@/i18n";
import { useAppStore } from "@/store";
import { AppRoot } from "./AppRoot";
import { agent, installBridge, removeBridge, resetStore, settle } from "./test-support/bridge";

// Stand-ins for the panels that note when their module is first evaluated.
const panels = vi.hoisted(() => ({
  loaded: [] as string[],
  stub(name: string, component: string) {
    panels.loaded.push(name);
    return { [component]: () => <div data-testid={`${name}-panel`} /> };
  },
}));
vi.mock("./panels/EditorPanel", () => panels.stub("editor", "EditorPanel"));
vi.mock("./panels/GraphPanel", () => panels.stub("graph", "GraphPanel"));
vi.mock("./panels/MemoryPanel", () => panels.stub("memory", "MemoryPanel"));
vi.mock("./panels/ActivityPanel", () => panels.stub("activity", "ActivityPanel"));
vi.mock("./chat/AgentView", () => panels.stub("agent", "AgentView"));

describe("page boot", () => {
  it("the i18n entry the page imports carries both full dictionaries", () => {
    for (const lng of ["en", "pt-BR"]) {
      expect(i18n.hasResourceBundle(lng, "translation")).toBe(true);
      expect(i18n.exists("auth.connect_prompt", { lng })).toBe(true);
    }
  });

  it.each([
    ["en", "Multi-agent coding environment with code intelligence and engineering memory"],
    ["pt-BR", "Ambiente multi-agente com inteligência de código e memória de engenharia"],
  ])("AppRoot shows the product name in the brand gradient and the %s tagline", async (lng, tagline) => {
    await i18n.changeLanguage(lng);
    render(<AppRoot />);
    // Without a host the sign-in check fails and the sign-in screen shows.
    expect(await screen.findByRole("heading", { name: "Nalvo Workspace" })).toHaveClass("text-brand-gradient");
    expect(screen.getByText(tagline)).toBeInTheDocument();
  });

  it("loads no panel's code and not the agent view's for the first screen, each the first time it is shown", async () => {
    await i18n.changeLanguage("en");
    const host = installBridge();
    try {
      host.on("check_auth", () => JSON.stringify({ authenticated: true, email: "a@b.c", path: "/p" }));
      resetStore({ agents: [agent({ id: "a" })] });
      render(<AppRoot />);
      await settle();
      expect(screen.getByTestId("welcome-screen")).toBeInTheDocument();
      expect(panels.loaded).toEqual([]);
      for (const [tab, active, name] of [
        ["graph", null, "graph"],
        ["memory", null, "memory"],
        ["activity", null, "activity"],
        ["agent", "a", "agent"],
      ] as const) {
        act(() => useAppStore.setState({ activeTab: tab, activeAgentId: active }));
        expect(await screen.findByTestId(`${name}-panel`)).toBeInTheDocument();
      }
      expect(await screen.findByTestId("editor-panel")).toBeInTheDocument();
      expect(panels.loaded).toEqual(["graph", "memory", "activity", "agent", "editor"]);
    } finally {
      removeBridge();
    }
  });

  it("listens to the agents' events from the start, so the first agent made need not wait for that", async () => {
    resetTransports();
    const host = installBridge();
    try {
      host.on("check_auth", () => JSON.stringify({ authenticated: false, path: "/p" }));
      render(<AppRoot />);
      await settle();
      expect(["acp:message", "acp:stderr", "acp:exit"].map((e) => host.listeners(e))).toEqual([1, 1, 1]);
    } finally {
      removeBridge();
      resetTransports();
    }
  });
});

import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "@/i18n";
import { useAppStore } from "@/store";
import { RESOURCE_POLL_MS, ResourcesPopover, contextShare, resetResourceEntries } from "./ResourcesPopover";
import { SidebarRail, dockStatusClass, emailInitials } from "./SidebarRail";
import { agent, installBridge, removeBridge, resetStore, settle, type FakeBridge } from "./test-support/bridge";

let host: FakeBridge;

beforeEach(async () => {
  host = installBridge();
  resetStore();
  resetResourceEntries();
  await i18n.changeLanguage("en");
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

describe("user badge initials", () => {
  it.each([
    ["", "?"],
    ["ana.lima@example.com", "AL"],
    ["joao_pedro-silva@example.com", "JP"],
    ["marina@example.com", "MA"],
    ["x@example.com", "X"],
    ["ze", "ZE"],
  ])("%j gives %s", (email, initials) => {
    expect(emailInitials(email)).toBe(initials);
  });

  it("is shown with the local part only when an e-mail is stored", () => {
    const { rerender } = render(<SidebarRail />);
    expect(screen.queryByTestId("user-badge")).not.toBeInTheDocument();
    act(() => useAppStore.setState({ userEmail: "ana.lima@example.com" }));
    rerender(<SidebarRail />);
    const badge = screen.getByTestId("user-badge");
    expect(badge).toHaveTextContent("AL");
    expect(badge).toHaveTextContent("ana.lima");
    expect(badge).not.toHaveTextContent("example.com");
  });
});

describe("rail layout", () => {
  it("shows the tabs at the top while the list is open, and the dock above them while it is collapsed", () => {
    useAppStore.setState({
      agents: [agent({ id: "a", name: "Helena Costa", color: "#6457F6", groupColor: "#2ED8A7" }), agent({ id: "b", name: "Otávio Rech" })],
      activeAgentId: "b",
    });
    render(<SidebarRail />);
    const rail = screen.getByTestId("sidebar-rail");
    expect(screen.queryByTestId("agent-dock")).not.toBeInTheDocument();
    const tabsFirst = Array.from(rail.children).indexOf(screen.getByTestId("rail-tabs"));

    act(() => useAppStore.getState().setAgentListCollapsed(true));
    const dock = screen.getByTestId("agent-dock");
    const children = Array.from(rail.children);
    expect(children.indexOf(dock)).toBe(tabsFirst);
    expect(children.indexOf(screen.getByTestId("rail-tabs"))).toBeGreaterThan(children.indexOf(dock) + 1);

    const avatars = within(dock).getAllByTestId("dock-agent");
    expect(avatars.map((a) => a.textContent)).toEqual(["H", "O"]);
    // Text on the agent's colour follows the contrast rule: white on #6457F6.
    expect(within(avatars[0]).getByRole("button", { name: "Helena Costa" })).toHaveStyle({ color: "#ffffff" });
    expect(within(avatars[0]).getByTestId("dock-group-mark")).toBeInTheDocument();
    expect(within(avatars[1]).queryByTestId("dock-group-mark")).not.toBeInTheDocument();
    expect(within(avatars[1]).getByRole("button")).toHaveAttribute("aria-current", "true");

    fireEvent.click(within(avatars[0]).getByRole("button"));
    expect(useAppStore.getState().activeAgentId).toBe("a");
    fireEvent.click(screen.getByRole("button", { name: "Expand agent list" }));
    expect(useAppStore.getState().agentListCollapsed).toBe(false);
  });

  it.each([
    ["running", "bg-chart-2"],
    ["thinking", "bg-chart-1"],
    ["error", "bg-destructive"],
    ["done", "bg-success"],
    ["idle", "bg-success"],
  ])("a docked agent that is %s shows %s", (status, cls) => {
    expect(dockStatusClass(status)).toContain(cls);
  });

  it("tab and activity buttons select their tab and mark the selected one", () => {
    render(<SidebarRail />);
    const pressed = () =>
      screen.getAllByRole("button", { pressed: true }).map((b) => b.getAttribute("aria-label") ?? b.textContent);
    expect(pressed()).toEqual(["Agent", "EN"]);
    fireEvent.click(screen.getByRole("button", { name: "Graph" }));
    expect(useAppStore.getState().activeTab).toBe("graph");
    fireEvent.click(screen.getByRole("button", { name: "Activity" }));
    expect(useAppStore.getState().activeTab).toBe("activity");
    expect(pressed()).toEqual(["Activity", "EN"]);
  });

  it("the language switch changes every text at once and is kept in the store", async () => {
    render(<SidebarRail />);
    fireEvent.click(screen.getByRole("button", { name: "PT" }));
    await settle();
    expect(useAppStore.getState().locale).toBe("pt-BR");
    expect(i18n.language).toBe("pt-BR");
    for (const name of ["Agente", "Grafo", "Memória", "Atividades", "Recursos"]) {
      expect(screen.getByRole("button", { name })).toBeInTheDocument();
    }
    expect(screen.getByRole("button", { name: "PT" })).toHaveAttribute("aria-pressed", "true");
    fireEvent.click(screen.getByRole("button", { name: "EN" }));
    await settle();
    expect(screen.getByRole("button", { name: "Graph" })).toBeInTheDocument();
  });
});

describe("resources popover", () => {
  it.each([
    [{ used: 300_000, size: 256_000 }, 117],
    [{ used: 1, size: 200 }, 1],
    [{ used: 0, size: 0 }, null],
    [{ used: 5, size: 0 }, null],
    [undefined, null],
  ])("context share of %j is %s", (usage, share) => {
    expect(contextShare(usage)).toBe(share);
  });

  it("labels entries, shows memory and processor use and totals them", async () => {
    useAppStore.setState({
      agents: [agent({ id: "a", acpId: "1f0c9a52-aaaa-4bbb-8ccc-000000000001", name: "Clara Weber", color: "#EBCB8B" }),
        agent({ id: "b", acpId: "1f0c9a52-aaaa-4bbb-8ccc-000000000002", name: "Davi Rossi" })],
      usage: { a: { used: 300_000, size: 256_000 }, b: { used: 10, size: 0 } },
    });
    host.on("resource_usage", () => [
      { kind: "agent", id: "1f0c9a52-aaaa-4bbb-8ccc-000000000001", pid: 4242, mem_mb: 10.4, cpu: 3.25 },
      { kind: "agent", id: "1f0c9a52-aaaa-4bbb-8ccc-000000000002", pid: 4243, mem_mb: 20.2, cpu: 0 },
      { kind: "agent", id: "77e1d0c4-unknown", pid: 9, mem_mb: 0, cpu: 0 },
      { kind: "quarn-ui", id: "quarn", pid: 77, mem_mb: 0, cpu: 0.04 },
    ]);
    render(<ResourcesPopover />);
    fireEvent.click(screen.getByRole("button", { name: "Resources" }));
    await settle();
    const rows = screen.getAllByTestId("resource-entry");
    expect(rows.map((r) => r.textContent)).toEqual([
      "CClara Weberpid 4242 · 117% ctx10.4 MB3.3% cpu",
      "DDavi Rossipid 424320.2 MB0.0% cpu",
      "77e1d0c4pid 90.0 MB0.0% cpu",
      "Codebase Graph (Quarn)pid 770.0 MB0.0% cpu",
    ]);
    expect(within(rows[0]).getByText("C")).toHaveStyle({ color: "#131318" });
    expect(within(rows[2]).getByTestId("resource-no-agent")).toBeInTheDocument();
    expect(screen.getByText("4 processes")).toBeInTheDocument();
    expect(screen.getByTestId("resource-total")).toHaveTextContent(/^31 MB$/);
    expect(document.body.textContent).not.toMatch(/NaN|Infinity/);
  });

  it("polls every two seconds only while open, keeps the list on failures and shows the last list on reopening", async () => {
    vi.useFakeTimers();
    let answer: unknown = [{ kind: "agent", id: "aaaaaaaa-1", pid: 1, mem_mb: 1, cpu: 1 }];
    host.on("resource_usage", () => (answer instanceof Error ? Promise.reject("ps: not found") : answer));
    render(<ResourcesPopover />);
    const button = screen.getByRole("button", { name: "Resources" });
    expect(host.callsOf("resource_usage")).toHaveLength(0);

    fireEvent.click(button);
    await settle();
    expect(screen.getAllByTestId("resource-entry")).toHaveLength(1);
    answer = new Error("fail");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(RESOURCE_POLL_MS);
    });
    expect(host.callsOf("resource_usage")).toHaveLength(2);
    expect(screen.getAllByTestId("resource-entry")).toHaveLength(1);

    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await settle();
    expect(screen.queryByTestId("resource-list")).not.toBeInTheDocument();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(RESOURCE_POLL_MS * 5);
    });
    expect(host.callsOf("resource_usage")).toHaveLength(2);

    let release!: () => void;
    answer = undefined;
    host.on("resource_usage", () => new Promise((r) => (release = () => r([]))));
    fireEvent.click(button);
    await settle();
    expect(screen.getAllByTestId("resource-entry")).toHaveLength(1);
    release();
    await settle();
    expect(screen.getByText("No processes running yet.")).toBeInTheDocument();
  });
});

import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "@/i18n";
import { setHostBridge } from "@/lib/host/bridge";
import { initialData, useAppStore, type AgentRecord, type AgentStatus } from "@/store";
import { ActivityPanel, formatDuration } from "./ActivityPanel";
import { installFakeHost } from "./test-support";

const NOW = Date.parse("2025-03-10T12:00:00.000Z");

function agent(id: string, name: string, status: AgentStatus, startedSecondsAgo: number, workspace: string): AgentRecord {
  return {
    ...({} as AgentRecord),
    id,
    name,
    status,
    workspace,
    workspaces: [workspace],
    created_at: new Date(NOW - startedSecondsAgo * 1000).toISOString(),
  };
}

beforeEach(async () => {
  installFakeHost();
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
  await i18n.changeLanguage("en");
  useAppStore.setState({ ...initialData() });
});
afterEach(() => {
  vi.useRealTimers();
  setHostBridge(null);
});

const rows = () => screen.queryAllByTestId("activity-row");
const names = () => rows().map((r) => r.querySelector(".font-medium")!.textContent);
const durationOf = (name: string) =>
  within(rows().find((r) => r.textContent!.includes(name))!).queryByTestId("activity-duration")?.textContent ?? null;

describe("formatDuration", () => {
  it.each([
    [0, "0s"],
    [999, "0s"],
    [45_000, "45s"],
    [59_999, "59s"],
    [60_000, "1m 0s"],
    [75_000, "1m 15s"],
    [187_000, "3m 7s"],
    [3_599_999, "59m 59s"],
    [3_600_000, "1h 0m"],
    [7_500_000, "2h 5m"],
    [10_920_000, "3h 2m"],
    [90_000_000, "25h 0m"],
  ])("%i ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe("activity panel", () => {
  it("lists agents longest-running first with status badge, folder and duration", () => {
    useAppStore.setState({
      agents: [
        agent("1", "Bruno", "thinking", 75, "/w/api"),
        agent("2", "Alice", "done", 3 * 3600 + 120, "/w/web"),
        agent("3", "Carla", "error", 75, "/w/api"),
        agent("4", "Davi", "running", -30, "/w/docs"),
        agent("5", "Eva", "done", 0.4, "/w/docs"),
      ],
    });
    render(<ActivityPanel />);
    // Equal durations keep the store's order; a start in the future sorts last.
    expect(names()).toEqual(["Alice", "Bruno", "Carla", "Eva", "Davi"]);
    expect(durationOf("Alice")).toBe("3h 2m");
    expect(durationOf("Bruno")).toBe("1m 15s");
    expect(durationOf("Eva")).toBe("0s");
    expect(durationOf("Davi")).toBeNull();

    const badges = screen.getAllByTestId("activity-badge");
    expect(badges.map((b) => b.dataset.status)).toEqual(["done", "thinking", "error", "done", "running"]);
    expect(badges[0]).toHaveClass("bg-success/10", "text-success");
    expect(badges[1]).toHaveClass("bg-info/10", "text-info");
    expect(badges[2]).toHaveClass("bg-destructive/10", "text-destructive");
    expect(badges[4]).toHaveClass("bg-info/10", "text-info");

    expect(rows()[0]).toHaveTextContent("Spawn");
    expect(rows()[0]).toHaveTextContent("Working in /w/web");
  });

  it.each([
    ["ALICE", ["Alice"]],
    ["api", ["Bruno", "Carla"]],
    ["WORKING IN /W/", ["Alice", "Bruno", "Carla"]],
    ["nobody", []],
    ["", ["Alice", "Bruno", "Carla"]],
  ])("filter %j keeps %j", (filter, kept) => {
    useAppStore.setState({
      agents: [agent("1", "Bruno", "done", 50, "/w/api"), agent("2", "Alice", "done", 60, "/w/web"), agent("3", "Carla", "done", 40, "/w/api")],
    });
    render(<ActivityPanel />);
    fireEvent.change(screen.getByPlaceholderText("Search activity..."), { target: { value: filter } });
    expect(names()).toEqual(kept);
  });

  it("keeps durations until the agent list changes, then refreshes every one", () => {
    useAppStore.setState({ agents: [agent("1", "Alice", "thinking", 10, "/w"), agent("2", "Bruno", "thinking", 5, "/w")] });
    render(<ActivityPanel />);
    expect(durationOf("Alice")).toBe("10s");

    vi.setSystemTime(NOW + 60_000);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "/w" } });
    expect(durationOf("Alice")).toBe("10s");

    act(() => {
      const [a, b] = useAppStore.getState().agents;
      useAppStore.setState({ agents: [a, { ...b, status: "done" }] });
    });
    expect(durationOf("Alice")).toBe("1m 10s");
    expect(durationOf("Bruno")).toBe("1m 5s");
  });

  it("shows its texts in Portuguese and an empty list without agents", async () => {
    await i18n.changeLanguage("pt-BR");
    render(<ActivityPanel />);
    expect(screen.getByRole("heading")).toHaveTextContent("Registro de Atividades");
    expect(screen.getByPlaceholderText("Buscar atividades...")).toBeInTheDocument();
    expect(rows()).toEqual([]);
  });
});

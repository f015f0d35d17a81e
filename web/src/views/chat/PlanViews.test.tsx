import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentRecord, PendingPermission, PlanEntry, ToolCallItem } from "@/store";
import { commandHandlers, makeAgent, resetStore, useAppStore } from "./test-support/kit";
import { ChatView } from "./ChatView";
import { PermissionBar } from "./PermissionBar";
import { WINDOW_EVENTS } from "@/lib/pageEvents";
import { ObjectivesPanel, PlanBar } from "./PlanViews";

let actions: Awaited<ReturnType<typeof resetStore>>;
let agent: AgentRecord;

beforeEach(async () => {
  agent = makeAgent({ name: "Ana" });
  actions = await resetStore({ agents: [agent] });
});

const plan: PlanEntry[] = [
  { content: "Read the code", status: "completed", priority: "high" },
  { content: "Write tests", status: "in_progress", priority: "high" },
  { content: "Fix bug", status: "pending", priority: "medium" },
  { content: "Ship", status: "pending", priority: "low" },
];

describe("permission bar", () => {
  const request = (id: string, command: string): PendingPermission => ({
    id,
    params: {
      toolCall: { toolCallId: id, title: "bash", kind: "execute", rawInput: { command } },
      options: [
        { optionId: "once", name: "Allow once", kind: "allow_once" },
        { optionId: "always", name: "Always allow", kind: "allow_always" },
        { optionId: "no", name: "Reject", kind: "reject_once" },
      ],
    },
  });

  it("shows the first request with filled allow buttons, answers it, then shows the next", async () => {
    useAppStore.setState({
      permissions: { [agent.id]: [request("p1", "pip install flask"), request("p2", "rm -rf build")] },
    });
    actions.respondPermission.mockImplementation((id: string) =>
      useAppStore.setState((s) => ({ permissions: { ...s.permissions, [id]: s.permissions[id].slice(1) } })),
    );
    render(<ChatView agent={agent} />);
    const bar = screen.getByRole("region", { name: "Permission required:" });
    expect(within(bar).getByTestId("permission-tool")).toHaveTextContent("Installing dependencies…");
    const buttons = within(bar).getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["Allow once", "Always allow", "Reject"]);
    expect(buttons.map((b) => b.classList.contains("bg-primary"))).toEqual([true, true, false]);
    expect(buttons[2]).toHaveClass("border-input");

    await userEvent.click(buttons[2]);
    expect(actions.respondPermission).toHaveBeenCalledWith(agent.id, { outcome: "selected", optionId: "no" });
    expect(screen.getByTestId("permission-tool")).toHaveTextContent("Running: rm -rf build");
    await userEvent.click(screen.getByRole("button", { name: "Allow once" }));
    expect(screen.queryByRole("region", { name: "Permission required:" })).toBeNull();
  });

  it("shows raw commands in technical mode and no buttons without options", () => {
    useAppStore.setState({ toolTitlesTech: true });
    const onRespond = vi.fn();
    render(<PermissionBar permission={{ toolCall: { toolCallId: "t9", title: "bash", rawInput: { command: "pip install flask" } }, options: [] }} onRespond={onRespond} />);
    expect(screen.getByTestId("permission-tool")).toHaveTextContent("Running: pip install flask");
    expect(screen.queryByRole("button")).toBeNull();
  });
});

describe("plan bar", () => {
  it("counts progress, opens the list, and jumps only from anchored entries", async () => {
    useAppStore.setState({ planAnchors: { [agent.id]: { "Read the code": "item-7" } } });
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener(WINDOW_EVENTS.scrollToItem, listener);
    try {
      render(<PlanBar entries={plan} agentId={agent.id} />);
      const header = screen.getByRole("button", { name: /Plan/ });
      expect(header).toHaveTextContent("1/4");
      expect(screen.getByRole("progressbar").firstElementChild).toHaveStyle({ width: "25%" });
      expect(screen.queryByText("Write tests")).toBeNull();
      await userEvent.click(header);
      const anchored = screen.getByRole("button", { name: /Read the code/ });
      expect(anchored).toHaveAttribute("title", "Go to where this happened in the chat");
      expect(within(anchored).getByText("Read the code")).toHaveClass("line-through");
      expect(screen.getByRole("button", { name: /Write tests/ })).toBeDisabled();
      await userEvent.click(anchored);
      expect(seen).toEqual([{ itemId: "item-7" }]);
    } finally {
      window.removeEventListener(WINDOW_EVENTS.scrollToItem, listener);
    }
  });

  it("is shown above the chat only while the agent has a plan", () => {
    const { rerender } = render(<ChatView agent={agent} />);
    expect(screen.queryByRole("button", { name: /Plan/ })).toBeNull();
    act(() => useAppStore.setState({ plans: { [agent.id]: plan } }));
    rerender(<ChatView agent={agent} />);
    expect(screen.getByRole("button", { name: /Plan/ })).toBeInTheDocument();
  });
});

describe("objectives panel", () => {
  const toolItems = (n: number): ToolCallItem[] =>
    Array.from({ length: n }, (_, i) => ({
      type: "tool_call",
      id: `t${i}`,
      title: "read",
      kind: "read",
      status: i % 2 === 0 ? "completed" : "in_progress",
      locations: [{ path: `/w/proj/f${i}.ts` }],
    }));

  it("shows the empty plan and activity messages", () => {
    commandHandlers.set("git_branches", () => {
      throw "not a git repository";
    });
    render(<ObjectivesPanel agent={agent} />);
    expect(screen.getByText("No plan yet — it appears when the agent plans a task.")).toBeInTheDocument();
    expect(screen.getByText("No tool calls yet.")).toBeInTheDocument();
    expect(screen.queryByTestId("repository")).toBeNull();
  });

  it("lists the newest 30 tool calls, counts the rest, and switches titles for everyone", async () => {
    commandHandlers.set("git_branches", () => {
      throw "no";
    });
    useAppStore.setState({ messages: { [agent.id]: toolItems(35) } });
    render(<ObjectivesPanel agent={agent} />);
    const rows = screen.getAllByTestId("activity-row");
    expect(rows).toHaveLength(30);
    expect(rows[0]).toHaveTextContent("Reading f34.ts");
    expect(screen.getByText("+5 earlier")).toBeInTheDocument();
    expect(screen.getByTestId("activity-count")).toHaveTextContent("18/35");
    await userEvent.click(within(rows[0]).getByRole("button", { name: "f34.ts" }));
    expect(actions.openFile).toHaveBeenCalledWith("/w/proj/f34.ts");

    const toggle = screen.getByRole("button", { name: /plain language — click for technical/ });
    await userEvent.click(toggle);
    expect(useAppStore.getState().toolTitlesTech).toBe(true);
    expect(screen.getByRole("button", { name: /Technical mode/ })).toHaveAttribute("aria-pressed", "true");

    await userEvent.click(screen.getByRole("button", { name: "Export session audit trail" }));
    expect(actions.exportAudit).toHaveBeenCalledWith(agent.id);
  });

  it("polls the branches of the agent's folders and keeps only the answers", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let branch = "main";
      commandHandlers.set("git_branches", (args) => {
        if (args.path === "/w/notes") throw "not a git repository";
        return { root: "/w/proj", current: branch, branches: [branch] };
      });
      const two = { ...agent, workspaces: ["/w/proj", "/w/notes", ""] };
      render(<ObjectivesPanel agent={two} />);
      const section = await screen.findByTestId("repository");
      expect(section).toHaveTextContent("Repository");
      expect(within(section).getByTitle("/w/proj")).toHaveTextContent("projmain");
      branch = "feature/x";
      await act(async () => void (await vi.advanceTimersByTimeAsync(10_000)));
      await waitFor(() => expect(within(section).getByTitle("/w/proj")).toHaveTextContent("projfeature/x"));
    } finally {
      vi.useRealTimers();
    }
  });
});

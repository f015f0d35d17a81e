import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toaster } from "sonner";
import i18n from "@/i18n";
import { useAppStore, type BusEvent } from "@/store";
import { AGENT_DRAG_TYPE, AgentList, awaitsAnswer, owesAnswer, rowStatusClass } from "./AgentList";
import { ROLE_USAGE_KEY } from "./roleOptions";
import { agent, installBridge, removeBridge, resetStore, settle, type FakeBridge } from "./test-support/bridge";

let host: FakeBridge;

beforeEach(async () => {
  host = installBridge();
  resetStore();
  localStorage.clear();
  await i18n.changeLanguage("en");
});

afterEach(() => {
  removeBridge();
});

const names = () => screen.getAllByTestId("agent-row").map((r) => r.getAttribute("data-agent-id"));

/** A drag data store shared by the start, over and drop events of one drag. */
function dataTransfer() {
  const data = new Map<string, string>();
  return {
    get types() {
      return [...data.keys()];
    },
    setData: (type: string, value: string) => data.set(type, value),
    getData: (type: string) => data.get(type) ?? "",
    effectAllowed: "none",
    dropEffect: "none",
  };
}

function drag(fromId: string, toId: string) {
  const row = (id: string) => screen.getAllByTestId("agent-row").find((r) => r.getAttribute("data-agent-id") === id)!;
  const dt = dataTransfer();
  fireEvent.dragStart(row(fromId), { dataTransfer: dt });
  fireEvent.dragOver(row(toId), { dataTransfer: dt });
  expect(row(toId)).toHaveAttribute("data-drop-target", "true");
  fireEvent.drop(row(toId), { dataTransfer: dt });
  expect(row(toId)).toHaveAttribute("data-drop-target", "false");
  return dt;
}

function four() {
  useAppStore.setState({ agents: ["1", "2", "3", "4"].map((id) => agent({ id })) });
}

describe("agent list", () => {
  it("with no agents shows only the empty text; one agent has no drag hint; two have it", () => {
    render(<AgentList />);
    expect(screen.getByText("No agents running")).toBeInTheDocument();
    expect(screen.queryByTestId("agent-row")).not.toBeInTheDocument();
    act(() => useAppStore.setState({ agents: [agent({ id: "a" })] }));
    expect(screen.queryByText("No agents running")).not.toBeInTheDocument();
    expect(screen.queryByText("Drag to reorder / group")).not.toBeInTheDocument();
    act(() => useAppStore.setState({ agents: [agent({ id: "a" }), agent({ id: "b" })] }));
    expect(screen.getByText("Drag to reorder / group")).toBeInTheDocument();
  });

  it("renders nothing while collapsed, and the collapse button collapses it", () => {
    render(<AgentList />);
    fireEvent.click(screen.getByTestId("collapse-list"));
    expect(useAppStore.getState().agentListCollapsed).toBe(true);
    expect(screen.queryByTestId("agent-list")).not.toBeInTheDocument();
  });

  it.each([
    ["1", "3", ["2", "3", "1", "4"]],
    ["4", "2", ["1", "4", "2", "3"]],
    ["2", "2", ["1", "2", "3", "4"]],
  ])("dragging %s onto %s gives %j", (from, to, order) => {
    four();
    render(<AgentList />);
    const dt = drag(from, to);
    expect(dt.effectAllowed).toBe("move");
    expect(names()).toEqual(order);
  });

  it("ignores drags that carry no agent", () => {
    four();
    render(<AgentList />);
    const rows = screen.getAllByTestId("agent-row");
    const files = { types: ["Files"], getData: () => "", setData: () => {}, dropEffect: "none" };
    fireEvent.dragOver(rows[0], { dataTransfer: files });
    expect(rows[0]).toHaveAttribute("data-drop-target", "false");
    fireEvent.drop(rows[0], { dataTransfer: { ...files, types: [AGENT_DRAG_TYPE] } });
    expect(names()).toEqual(["1", "2", "3", "4"]);
  });

  it("selecting a row makes it active and brings back the agent tab", () => {
    four();
    useAppStore.setState({ activeTab: "memory" });
    render(<AgentList />);
    fireEvent.click(screen.getAllByTestId("agent-row")[2]);
    expect(useAppStore.getState()).toMatchObject({ activeAgentId: "3", activeTab: "agent" });
    expect(screen.getAllByTestId("agent-row")[2]).toHaveAttribute("data-active", "true");
  });

  it("kills only after confirmation, naming the agent", async () => {
    const kill = vi.fn(async () => {});
    useAppStore.setState({ agents: [agent({ id: "a", name: "Sofia Bauer" })], killAgent: kill });
    render(<AgentList />);
    const row = screen.getByTestId("agent-row");
    fireEvent.click(within(row).getByRole("button", { name: "Kill agent" }));
    expect(useAppStore.getState().activeAgentId).toBeNull();
    const dialog = await screen.findByRole("dialog");
    expect(dialog).toHaveTextContent("Kill this agent?");
    expect(dialog).toHaveTextContent("The session of Sofia Bauer will be terminated and removed, including its chat history.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(kill).not.toHaveBeenCalled();

    fireEvent.click(within(row).getByRole("button", { name: "Kill agent" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Kill agent" }));
    expect(kill).toHaveBeenCalledWith("a");
    await settle();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });
});

describe("agent rows", () => {
  it("show group colour tints, the role, the folder name and the agent's own label", () => {
    useAppStore.setState({
      agents: [
        agent({ id: "a", groupColor: "#6457F6", role: "tester", workspace: "/home/ana/projects/shop", agentLabel: "demo-agent" }),
        agent({ id: "b", groupColor: "#6457F6", role: "mystery" }),
        agent({ id: "c" }),
      ],
      activeAgentId: "a",
    });
    render(<AgentList />);
    const [a, b, c] = screen.getAllByTestId("agent-row");
    expect(a).toHaveStyle({ backgroundColor: "#6457F62e", borderLeftColor: "#6457F6" });
    expect(b).toHaveStyle({ backgroundColor: "#6457F616" });
    expect(c.getAttribute("style")).not.toContain("background-color");
    expect(a).toHaveTextContent("Tester");
    expect(a).toHaveTextContent("shop");
    expect(a).not.toHaveTextContent("/home/ana/projects/shop");
    expect(within(a).getByText("demo-agent")).toBeInTheDocument();
    expect(b).toHaveTextContent("roles.mystery");
  });

  it("shows a spinner instead of the initial while connecting", () => {
    useAppStore.setState({ agents: [agent({ id: "a", name: "Vitor", connecting: true })] });
    render(<AgentList />);
    const avatar = screen.getByTestId("row-connecting").parentElement!;
    expect(avatar).toHaveTextContent(/^$/);
    act(() => useAppStore.setState({ agents: [agent({ id: "a", name: "Vitor", connecting: false })] }));
    expect(screen.queryByTestId("row-connecting")).not.toBeInTheDocument();
    expect(screen.getByTestId("row-status").parentElement).toHaveTextContent(/^V$/);
  });

  it.each([
    ["done", "bg-success"],
    ["running", "bg-chart-2"],
    ["thinking", "bg-chart-1"],
    ["error", "bg-destructive"],
    ["idle", "bg-muted-foreground"],
  ])("status %s shows %s", (status, cls) => {
    expect(rowStatusClass(status)).toContain(cls);
  });

  it("marks owed and awaited answers from pending questions only", () => {
    const q = (fromId: string, toId: string, status: BusEvent["status"] = "pending", kind: BusEvent["kind"] = "question"): BusEvent => ({
      id: `${fromId}-${toId}-${status}-${kind}`, kind, fromId, fromUser: false, toId, text: "?", status, delivery: "sent", at: "",
    });
    const events = [q("a", "b"), q("c", "a", "answered"), q("c", "d", "pending", "task")];
    expect([owesAnswer(events, "b"), awaitsAnswer(events, "a"), owesAnswer(events, "a"), owesAnswer(events, "d")]).toEqual([
      true, true, false, false,
    ]);
    useAppStore.setState({ agents: [agent({ id: "a" }), agent({ id: "b" })], busEvents: events });
    render(<AgentList />);
    const [a, b] = screen.getAllByTestId("agent-row");
    expect(within(a).getByTestId("awaits-answer")).toBeInTheDocument();
    expect(within(b).getByTestId("owes-answer")).toHaveTextContent("?");
  });

  it("sets and clears the group colour from the row's menu without selecting the row", async () => {
    const user = userEvent.setup({ delay: null });
    useAppStore.setState({ agents: [agent({ id: "a" })] });
    render(<AgentList />);
    await user.click(screen.getByRole("button", { name: "Group color" }));
    const swatches = await screen.findAllByTestId("group-color");
    expect(swatches.map((s) => s.getAttribute("aria-label"))).toEqual([
      "#6457F6", "#C24BE0", "#FF8A5B", "#2ED8A7", "#4FC3F7", "#EBCB8B", "#FF6B81", "#81A1C1",
    ]);
    await user.click(swatches[3]);
    expect(useAppStore.getState().agents[0].groupColor).toBe("#2ED8A7");
    expect(useAppStore.getState().activeAgentId).toBeNull();
    await user.click(screen.getByRole("button", { name: "Group color" }));
    expect((await screen.findAllByTestId("group-color"))[3]).toHaveAttribute("data-current", "true");
    await user.click(screen.getByRole("menuitem", { name: "No color" }));
    expect(useAppStore.getState().agents[0].groupColor).toBeNull();
  }, 15_000);

  it("sorts through the sort menu", async () => {
    const user = userEvent.setup({ delay: null });
    useAppStore.setState({
      agents: [agent({ id: "z", name: "Zeca" }), agent({ id: "a", name: "Álvaro" }), agent({ id: "b", name: "Bruno" })],
    });
    render(<AgentList />);
    await user.click(screen.getByRole("button", { name: "Sort agents" }));
    await user.click(await screen.findByRole("menuitem", { name: "Alphabetical" }));
    expect(names()).toEqual(["a", "b", "z"]);
  }, 15_000);
});

describe("creating an agent from the list", () => {
  it("asks for a folder, then a role, then creates a generalist and counts it", async () => {
    const newAgent = vi.fn(async () => "id");
    useAppStore.setState({ newAgent });
    host.on("plugin:dialog|open", () => "/home/ana/projects/shop");
    render(<AgentList />);
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    await settle();
    expect(host.callsOf("plugin:dialog|open")[0]).toMatchObject({ directory: true, title: "Select workspace" });
    const picker = await screen.findByRole("dialog");
    expect(picker).toHaveTextContent("What kind of agent do you want to create?");
    expect(picker).toHaveTextContent("shop— it starts as a specialist");
    expect(within(picker).getByPlaceholderText("Search profession…")).toHaveFocus();
    fireEvent.click(within(picker).getByRole("button", { name: "Create agent" }));
    await settle();
    expect(newAgent).toHaveBeenCalledWith("/home/ana/projects/shop", null);
    expect(useAppStore.getState().workspace).toBe("/home/ana/projects/shop");
    expect(JSON.parse(localStorage.getItem(ROLE_USAGE_KEY)!)).toEqual({ generalist: 1 });
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it("starts nothing when the folder dialog or the picker is dismissed", async () => {
    const newAgent = vi.fn(async () => "id");
    useAppStore.setState({ newAgent });
    host.on("plugin:dialog|open", () => null);
    render(<AgentList />);
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    await settle();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();

    host.on("plugin:dialog|open", () => "/w");
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Cancel" }));
    await settle();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(newAgent).not.toHaveBeenCalled();
    expect(localStorage.getItem(ROLE_USAGE_KEY)).toBeNull();
  });

  it("disables New while creating and shows a failure toast for ten seconds", async () => {
    let fail!: (reason: unknown) => void;
    const newAgent = vi.fn(() => new Promise<string>((_, reject) => (fail = reject)));
    useAppStore.setState({ newAgent });
    host.on("plugin:dialog|open", () => "/w");
    render(
      <>
        <AgentList />
        <Toaster />
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    const picker = await screen.findByRole("dialog");
    fireEvent.click(within(picker).getAllByTestId("role-card").find((c) => c.getAttribute("data-role") === "tester")!);
    fireEvent.click(within(picker).getByRole("button", { name: "Create agent" }));
    await settle();
    expect(newAgent).toHaveBeenCalledWith("/w", "tester");
    expect(screen.getByRole("button", { name: "New" })).toBeDisabled();
    fail(new Error("initialize timed out"));
    await settle();
    expect(await screen.findByText("Failed to start agent")).toBeInTheDocument();
    expect(screen.getByText("initialize timed out")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "New" })).toBeEnabled();
  });
});

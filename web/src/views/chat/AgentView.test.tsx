import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { DEFAULT_MODES, type AgentRecord, type ModeState } from "@/store";
import { commandHandlers, hostCalls, makeAgent, resetStore, useAppStore } from "./test-support/kit";
import { AgentView } from "./AgentView";

let actions: Awaited<ReturnType<typeof resetStore>>;
let agent: AgentRecord;

const modes = (ids: string[], current = "build"): ModeState => ({
  currentModeId: current,
  availableModes: ids.map((id) => ({ id, name: id.charAt(0).toUpperCase() + id.slice(1), description: `${id} mode` })),
});

beforeEach(async () => {
  agent = makeAgent({ name: "Ana Silva", agentLabel: "demo-agent", workspace: "/w/proj", workspaces: ["/w/proj"] });
  actions = await resetStore({ agents: [agent], activeAgentId: agent.id });
});

function setAgent(over: Partial<AgentRecord>) {
  agent = { ...agent, ...over };
  act(() => useAppStore.setState({ agents: [agent] }));
}

describe("AgentView", () => {
  it("shows the active agent, or the one it is given, and nothing without one", () => {
    const other = makeAgent({ name: "Bruno Costa" });
    useAppStore.setState({ agents: [agent, other] });
    const { rerender, container } = render(<AgentView />);
    expect(screen.getByText("Ana Silva")).toBeInTheDocument();
    expect(screen.getByText("demo-agent · proj")).toBeInTheDocument();
    rerender(<AgentView agentId={other.id} />);
    expect(screen.getByText("Bruno Costa")).toBeInTheDocument();
    act(() => useAppStore.setState({ activeAgentId: null }));
    rerender(<AgentView />);
    expect(container).toBeEmptyDOMElement();
  });

  it("draws the red ring while sovereign and the progress line while connecting", () => {
    render(<AgentView />);
    const view = screen.getByTestId("agent-view");
    expect(view).not.toHaveClass("ring-2");
    expect(screen.queryByTestId("connecting")).toBeNull();
    setAgent({ sovereign: true, connecting: true });
    expect(view).toHaveClass("ring-2", "ring-destructive/70");
    expect(screen.getByTestId("connecting")).toHaveClass("progress-indeterminate");
    setAgent({ sovereign: false });
    expect(view).not.toHaveClass("ring-2");
  });

  it.each<[number, number, string | null, string | null]>([
    [300_000, 256_000, "100%", "300,000 / 256,000 tokens"],
    [128_000, 256_000, "50%", "128,000 / 256,000 tokens"],
    [1_234, 200_000, "1%", "1,234 / 200,000 tokens"],
    [500, 0, null, null],
  ])("context gauge for %i of %i", (used, size, text, tooltip) => {
    useAppStore.setState({ usage: { [agent.id]: { used, size } } });
    render(<AgentView />);
    const gauge = screen.queryByTestId("context-usage");
    if (text === null) {
      expect(gauge).toBeNull();
      expect(screen.queryByText(/NaN|Infinity/)).toBeNull();
    } else {
      expect(gauge).toHaveTextContent(text);
      expect(gauge).toHaveAttribute("title", tooltip);
    }
  });

  it("opens the terminal in the working folder, toggles the objectives panel, and kills after confirmation", async () => {
    commandHandlers.set("open_terminal", () => {
      throw "no terminal";
    });
    render(<AgentView />);
    await userEvent.click(screen.getByRole("button", { name: "Open terminal in this workspace" }));
    expect(hostCalls()).toEqual([["open_terminal", { path: "/w/proj" }]]);

    const objectives = screen.getByRole("button", { name: "Objectives" });
    await userEvent.click(objectives);
    expect(screen.getByRole("complementary", { name: "Objectives" })).toBeInTheDocument();
    await userEvent.click(objectives);
    expect(screen.queryByRole("complementary")).toBeNull();

    await userEvent.click(screen.getByRole("button", { name: "Kill" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent("Kill this agent?");
    expect(dialog).toHaveTextContent("The session of Ana Silva will be terminated and removed, including its chat history.");
    await userEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(actions.killAgent).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole("button", { name: "Kill" }));
    await userEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Kill agent" }));
    expect(actions.killAgent).toHaveBeenCalledWith(agent.id);
  });
});

describe("renaming", () => {
  it("Escape keeps the old name, Enter and leaving the field rename", async () => {
    render(<AgentView />);
    const rename = async (keys: string) => {
      await userEvent.click(screen.getByRole("button", { name: "Rename" }));
      const field = screen.getByRole("textbox", { name: "Rename" });
      expect(field).toHaveFocus();
      await userEvent.clear(field);
      await userEvent.type(field, keys);
    };
    await rename("Zeca{Escape}");
    expect(useAppStore.getState().agents[0].name).toBe("Ana Silva");

    await rename("Zeca{Enter}");
    expect(useAppStore.getState().agents[0].name).toBe("Zeca");

    await userEvent.dblClick(screen.getByText("Zeca"));
    await userEvent.type(screen.getByRole("textbox", { name: "Rename" }), " Pagodinho");
    await userEvent.click(screen.getByTestId("chat-list"));
    expect(useAppStore.getState().agents[0].name).toBe("Zeca Pagodinho");

    await rename("   {Enter}");
    expect(useAppStore.getState().agents[0].name).toBe("Zeca Pagodinho");
  });
});

describe("role chip", () => {
  const openRoles = async () => {
    await userEvent.click(screen.getByRole("button", { name: "Agent profession" }));
    return screen.getAllByRole("menuitem").map((i) => i.textContent);
  };

  it("offers the named roles to an agent with only default modes, and reads Generalist without a role", async () => {
    setAgent({ modes: DEFAULT_MODES });
    render(<AgentView />);
    expect(screen.getByRole("button", { name: "Agent profession" })).toHaveTextContent("Generalist");
    const items = await openRoles();
    expect(items).toHaveLength(15);
    expect(items.slice(0, 3)).toEqual(["Generalist", "Backend Architect", "Code Reviewer"]);
    await userEvent.click(screen.getByRole("menuitem", { name: "Tester" }));
    expect(actions.setAgentRole).toHaveBeenCalledWith(agent.id, "tester");
  });

  it("offers an agent's own extra modes in place of the roles, and names the current one", async () => {
    setAgent({ modes: modes(["plan", "build", "review"], "review") });
    render(<AgentView />);
    expect(screen.getByRole("button", { name: "Agent profession" })).toHaveTextContent("Review");
    expect(await openRoles()).toEqual(["Generalist", "Review"]);
    await userEvent.click(screen.getByRole("menuitem", { name: "Generalist" }));
    expect(actions.setAgentRole).toHaveBeenCalledWith(agent.id, null);
  });

  it("shows the role while in a default mode", () => {
    setAgent({ modes: DEFAULT_MODES, role: "code-reviewer" });
    render(<AgentView />);
    expect(screen.getByRole("button", { name: "Agent profession" })).toHaveTextContent("Code Reviewer");
  });
});

describe("folder menu", () => {
  it("counts the folders, tags the working folder, and removes the others", async () => {
    setAgent({ workspaces: ["/w/proj", "/w/lib", "/w/docs"] });
    render(<AgentView />);
    const button = screen.getByRole("button", { name: "Workspace folders" });
    expect(within(button).getByTestId("folder-count")).toHaveTextContent("3");
    await userEvent.click(button);
    const rows = screen.getAllByTestId("folder-row");
    expect(rows.map((r) => r.textContent)).toEqual(["projcwd", "lib", "docs"]);
    expect(within(rows[0]).queryByRole("button")).toBeNull();
    await userEvent.click(within(rows[1]).getByRole("button"));
    expect(actions.removeAgentFolder).toHaveBeenCalledWith(agent.id, "/w/lib");
  });

  it("adds a chosen folder only after the user allows access", async () => {
    const answers: unknown[] = ["/w/new", null, "/w/other"];
    commandHandlers.set("plugin:dialog|open", () => answers.shift());
    render(<AgentView />);
    expect(screen.queryByTestId("folder-count")).toBeNull();
    const add = async () => {
      await userEvent.click(screen.getByRole("button", { name: "Workspace folders" }));
      await userEvent.click(screen.getByRole("menuitem", { name: "Add folder…" }));
    };

    await add();
    const dialog = await screen.findByRole("dialog");
    expect(dialog).toHaveTextContent("Allow access to this folder?");
    expect(dialog).toHaveTextContent("Ana Silva will be able to read and modify files in:");
    expect(dialog).toHaveTextContent("/w/new");
    expect(hostCalls()[0]).toEqual(["plugin:dialog|open", { directory: true, multiple: false, title: "Add folder…" }]);
    await userEvent.click(within(dialog).getByRole("button", { name: "Allow access" }));
    expect(actions.addAgentFolder).toHaveBeenCalledWith(agent.id, "/w/new");

    await add(); // dismissed dialog: nothing happens
    await waitFor(() => expect(hostCalls()).toHaveLength(2));
    expect(screen.queryByRole("dialog")).toBeNull();

    await add();
    await userEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Cancel" }));
    expect(actions.addAgentFolder).toHaveBeenCalledTimes(1);
  });
});

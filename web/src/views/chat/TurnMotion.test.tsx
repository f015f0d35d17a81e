// What moves in an agent's view (the spinners and pulses of its tool calls and
// plan entries, in the chat, the plan bar and the objectives panel) moves only
// while its turn runs, whatever status the agent left them in; a call stopped
// is named so, and a status the page does not know is named by its own word;
// neither ever moves.
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import type { AgentRecord, PlanEntry, ToolCallItem } from "@/store";
import { commandHandlers, makeAgent, resetStore, useAppStore } from "./test-support/kit";
import { AgentView } from "./AgentView";
import { FixedListLayoutContext } from "./MessageList";

/** A call's status, whether it moves while the turn runs, and what names it (its label or its text). */
const CALLS: [string | undefined, boolean, string][] = [
  ["in_progress", true, "in_progress"],
  ["pending", true, "pending"],
  [undefined, true, "pending"],
  ["completed", false, "completed"],
  ["failed", false, "failed"],
  ["cancelled", false, "stopped"],
  ["running", false, "running"],
];

/** The same for plan entries. */
const ENTRIES: [string, boolean, string][] = [
  ["in_progress", true, "in_progress"],
  ["pending", false, "pending"],
  ["completed", false, "completed"],
  ["blocked", false, "blocked"],
];

// A call without a status is one a saved chat or an agent can hold: it counts as waiting.
const calls = CALLS.map(
  ([status], i) =>
    ({
      type: "tool_call",
      id: `call-${i}`,
      toolCallId: `c${i}`,
      title: `step ${i}`,
      kind: "other",
      ...(status === undefined ? {} : { status }),
    }) as ToolCallItem,
);
const plan = ENTRIES.map(([status], i) => ({ content: `task ${i}`, status, priority: "medium" }) as PlanEntry);

let agent: AgentRecord;

beforeEach(async () => {
  commandHandlers.set("git_branches", () => {
    throw "not a git repository";
  });
  agent = makeAgent({ name: "Ana Silva" });
  await resetStore({ agents: [agent], activeAgentId: agent.id, messages: { [agent.id]: calls }, plans: { [agent.id]: plan } });
});

const moving = (el: Element) => el.matches(".animate-spin, .animate-pulse") || !!el.querySelector(".animate-spin, .animate-pulse");

/** `el` names its status `name`, by label or by text, and is not taken for another status. */
function expectNamed(el: HTMLElement, name: string, where: string) {
  const found = within(el).queryByLabelText(name) ?? within(el).queryByText(name);
  expect(found, `${where}: ${name}`).not.toBeNull();
  for (const other of ["pending", "in_progress", "completed", "failed"]) {
    if (other !== name) expect(within(el).queryByLabelText(other), `${where}: not ${other}`).toBeNull();
  }
}

/** Every call and entry moves exactly when `turn` says so, and is named as the agent left it. */
function expectMotion(turn: boolean) {
  const panel = screen.getByRole("complementary", { name: "Objectives" });
  const activity = within(panel).getAllByTestId("activity-row").reverse();
  CALLS.forEach(([status, moves, name], i) => {
    const card = document.querySelector<HTMLElement>(`[data-chat-item="call-${i}"] [data-item-kind=tool_call]`)!;
    for (const [where, el] of [["chat", card], ["activity", activity[i]]] as const) {
      expect(moving(el), `${where}: ${status} while the turn ${turn ? "runs" : "does not"}`).toBe(moves && turn);
      expectNamed(el, name, where);
    }
  });
  ENTRIES.forEach(([status, moves, name], i) => {
    const [bar, side] = screen.getAllByRole("button", { name: new RegExp(`task ${i}(?!\\d)`) });
    expect(within(panel).queryByText(`task ${i}`)).not.toBeNull();
    for (const [where, el] of [["plan bar", bar], ["objectives", side]] as const) {
      expect(moving(el), `${where}: ${status} while the turn ${turn ? "runs" : "does not"}`).toBe(moves && turn);
      expectNamed(el, name, where);
    }
  });
}

function setAgent(over: Partial<AgentRecord>) {
  act(() => useAppStore.setState((s) => ({ agents: s.agents.map((a) => (a.id === agent.id ? { ...a, ...over } : a)) })));
}

describe("what moves in an agent's view", () => {
  it.each<[string, Partial<AgentRecord>, boolean]>([
    ["waiting for its first update", { status: "thinking" }, true],
    ["working", { status: "running" }, true],
    ["after its turn ended", { status: "done" }, false],
    ["after its turn failed", { status: "error" }, false],
    ["after the agent ended", { status: "error", exited: true }, false],
    ["while it reconnects", { status: "done", connecting: true }, false],
  ])("%s", async (_case, state, turn) => {
    setAgent(state);
    render(
      <FixedListLayoutContext.Provider value={{ viewportHeight: 20_000, rowHeight: 40 }}>
        <AgentView />
      </FixedListLayoutContext.Provider>,
    );
    await userEvent.click(screen.getByRole("button", { name: /^Plan/ }));
    await userEvent.click(screen.getByRole("button", { name: "Objectives" }));
    expectMotion(turn);
    // Only the call that finished counts as done.
    expect(screen.getByTestId("activity-count")).toHaveTextContent(`1/${CALLS.length}`);
    // The same view follows the turn as it starts or ends.
    setAgent({ status: turn ? "done" : "running", exited: false, connecting: false });
    expectMotion(!turn);
  });
});

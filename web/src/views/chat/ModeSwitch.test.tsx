import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { ClipboardList, Hammer, Wrench, Zap } from "lucide-react";
import type { AgentRecord, ModeState } from "@/store";
import { makeAgent, resetStore } from "./test-support/kit";
import { ModeSwitch } from "./ModeSwitch";
import { isDefaultMode, modeColor, modeIcon } from "./modes";

let actions: Awaited<ReturnType<typeof resetStore>>;
let agent: AgentRecord;

beforeEach(async () => {
  agent = makeAgent({ name: "Ana" });
  actions = await resetStore({ agents: [agent] });
});

describe("mode switch", () => {
  const withModes = (m: ModeState, over: Partial<AgentRecord> = {}) => ({ ...agent, modes: m, ...over });
  const m = (ids: string[], current: string): ModeState => ({
    currentModeId: current,
    availableModes: ids.map((id) => ({ id, name: id.toUpperCase(), description: id === "plan" ? "Plan first" : null })),
  });

  it("adds the page's own Auto after the agent's default modes and hides other modes", async () => {
    render(<ModeSwitch agent={withModes(m(["plan", "build", "architect", "code"], "plan"))} />);
    const buttons = within(screen.getByRole("group")).getAllByRole("button");
    expect(buttons.map((b) => b.textContent?.trim())).toEqual(["PLAN", "BUILD", "Auto"]);
    expect(buttons[0]).toHaveAttribute("aria-pressed", "true");
    expect(buttons[0]).toHaveStyle({ backgroundColor: "#FF8A5B", color: "#ffffff" });
    expect(buttons[1]).toHaveAttribute("title", "BUILD");
    expect(screen.getByTestId("mode-description")).toHaveTextContent("Plan first");
    await userEvent.click(buttons[2]);
    expect(actions.setMode).toHaveBeenCalledWith(agent.id, "auto");
  });

  it("offers the sovereign toggle only in auto, with an empty description for the page's own auto", async () => {
    const { rerender } = render(<ModeSwitch agent={withModes(m(["plan", "build"], "auto"), { sovereign: true })} />);
    const toggle = screen.getByRole("checkbox", { name: "Agent in control" });
    expect(toggle).toHaveAttribute("aria-checked", "true");
    expect(toggle).toHaveAttribute("title", "Sovereign mode: the agent approves every action on its own — no dialogs");
    expect(screen.queryByTestId("mode-description")).toBeNull();
    await userEvent.click(toggle);
    expect(actions.setSovereign).toHaveBeenCalledWith(agent.id, false);
    rerender(<ModeSwitch agent={withModes(m(["plan", "build"], "build"), { sovereign: true })} />);
    expect(screen.queryByRole("checkbox")).toBeNull();
  });

  it.each<[string, boolean, unknown, string]>([
    ["plan", true, ClipboardList, "#FF8A5B"],
    ["Architect", false, ClipboardList, "#8a8a96"],
    ["ask", false, ClipboardList, "#FF8A5B"],
    ["yolo-mode", false, Zap, "#43A184"],
    ["AUTO", true, Zap, "#43A184"],
    ["code", false, Hammer, "#3D7EBF"],
    ["review", false, Wrench, "#8a8a96"],
  ])("mode %s", (id, isDefault, icon, color) => {
    expect([isDefaultMode(id), modeIcon(id), modeColor(id)]).toEqual([isDefault, icon, color]);
  });
});

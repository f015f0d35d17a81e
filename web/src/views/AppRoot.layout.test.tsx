import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "@/i18n";
import { useAppStore } from "@/store";
import { AppRoot } from "./AppRoot";
import { terminalOutput } from "./terminalBuffers";
import { agent, installBridge, removeBridge, resetStore, settle, type FakeBridge } from "./test-support/bridge";

// The panels are other screens' business; here only their placement matters.
vi.mock("./panels/EditorPanel", () => ({
  EditorPanel: ({ collapsed, onToggle }: { collapsed: boolean; onToggle: () => void }) => (
    <button type="button" data-testid="editor-panel" data-collapsed={String(collapsed)} onClick={onToggle} />
  ),
}));
vi.mock("./panels/GraphPanel", () => ({ GraphPanel: () => <div data-testid="graph-panel" /> }));
vi.mock("./panels/MemoryPanel", () => ({ MemoryPanel: () => <div data-testid="memory-panel" /> }));
vi.mock("./panels/ActivityPanel", () => ({ ActivityPanel: () => <div data-testid="activity-panel" /> }));
vi.mock("./chat/AgentView", () => ({
  AgentView: ({ objectives }: { objectives?: { open: boolean; toggle: () => void } }) => (
    <div data-testid="agent-view">
      <button type="button" data-testid="objectives-toggle" aria-pressed={objectives?.open} onClick={objectives?.toggle} />
    </div>
  ),
}));

let host: FakeBridge;

async function signedIn() {
  host.on("check_auth", () => JSON.stringify({ authenticated: true, email: "a@b.c", path: "/p", provider: "nalvo" }));
  render(<AppRoot />);
  await settle();
  expect(screen.getByTestId("workspace")).toBeInTheDocument();
}

beforeEach(async () => {
  host = installBridge();
  resetStore();
  await i18n.changeLanguage("en");
});

afterEach(() => removeBridge());

describe("application root", () => {
  it("shows nothing of the workspace, toasts included, until signed in", async () => {
    host.on("check_auth", () => JSON.stringify({ authenticated: false, file_exists: false, path: "/p" }));
    render(<AppRoot />);
    await settle();
    expect(screen.getByRole("button", { name: /Continue with Nalvo/ })).toBeInTheDocument();
    expect(screen.queryByTestId("workspace")).not.toBeInTheDocument();
    expect(document.querySelector("[data-sonner-toaster]")).toBeNull();
  });

  it("asks for the organisation policy once and lays out rail, list and welcome screen", async () => {
    const loadOrgPolicy = vi.fn(async () => {});
    useAppStore.setState({ loadOrgPolicy });
    await signedIn();
    expect(loadOrgPolicy).toHaveBeenCalledTimes(1);
    const row = screen.getByTestId("sidebar-rail").parentElement!;
    expect(Array.from(row.children).map((c) => c.getAttribute("data-testid") ?? c.tagName)).toEqual([
      "sidebar-rail",
      "agent-list",
      "MAIN",
    ]);
    expect(screen.getByTestId("welcome-screen")).toBeInTheDocument();
    expect(screen.queryByTestId("restoring-strip")).not.toBeInTheDocument();
    act(() => useAppStore.setState({ restoring: true }));
    expect(screen.getByTestId("restoring-strip")).toHaveClass("progress-indeterminate");
  });

  it.each([
    ["graph", null, "graph-panel"],
    ["memory", "a", "memory-panel"],
    ["activity", "a", "activity-panel"],
    ["agent", "a", "agent-view"],
    ["agent", null, "welcome-screen"],
  ] as const)("tab %s with active agent %s shows %s", async (tab, active, shown) => {
    useAppStore.setState({ agents: [agent({ id: "a" })] });
    await signedIn();
    act(() => useAppStore.setState({ activeTab: tab, activeAgentId: active }));
    // The panels' code loads when they are first shown.
    expect(await screen.findByTestId(shown)).toBeInTheDocument();
  });

  it("resizes the editor panel by dragging its handle, within the store's limits", async () => {
    useAppStore.setState({ agents: [agent({ id: "a" })], activeAgentId: "a", editorWidth: 1050 });
    await signedIn();
    const side = screen.getByTestId("editor-side");
    expect(side).toHaveClass("hidden", "lg:flex");
    expect(side).toHaveStyle({ width: "40px" });
    expect(screen.queryByTestId("editor-resize")).not.toBeInTheDocument();

    fireEvent.click(await screen.findByTestId("editor-panel"));
    expect(side).toHaveStyle({ width: "1050px" });
    const handle = screen.getByTestId("editor-resize");
    expect(handle).toHaveAttribute("title", "Drag to resize");

    fireEvent.mouseDown(handle, { clientX: 500 });
    expect(document.body.style.cursor).toBe("col-resize");
    expect(document.body.style.userSelect).toBe("none");
    fireEvent.mouseMove(window, { clientX: 400 });
    expect(useAppStore.getState().editorWidth).toBe(1100);
    fireEvent.mouseMove(window, { clientX: 1200 });
    expect(useAppStore.getState().editorWidth).toBe(350);
    fireEvent.mouseUp(window);
    expect(document.body.style.cursor).toBe("");
    fireEvent.mouseMove(window, { clientX: 0 });
    expect(useAppStore.getState().editorWidth).toBe(350);
  });

  describe("beside a chat that keeps its minimum width", () => {
    // The row's width as the layout would give it, and the observers told of changes.
    let room = 0;
    const observers: Array<() => void> = [];
    beforeEach(() => {
      room = 0;
      observers.length = 0;
      vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
        const width = this.dataset.testid === "agent-columns" ? room : 0;
        return { x: 0, y: 0, top: 0, left: 0, right: width, bottom: 0, width, height: 0, toJSON: () => ({}) } as DOMRect;
      });
      vi.stubGlobal(
        "ResizeObserver",
        class {
          constructor(private readonly tell: () => void) {}
          observe() {
            observers.push(this.tell);
          }
          disconnect() {}
        },
      );
    });
    afterEach(() => {
      vi.restoreAllMocks();
      vi.unstubAllGlobals();
    });
    const resize = (width: number) => {
      room = width;
      act(() => observers.forEach((tell) => tell()));
    };

    it("the editor gives way down to its minimum, hides when that does not fit, and keeps the chosen width", async () => {
      room = 1024 - 56 - 224;
      useAppStore.setState({ agents: [agent({ id: "a" })], activeAgentId: "a", editorWidth: 560 });
      await signedIn();
      fireEvent.click(await screen.findByTestId("editor-panel"));
      const side = screen.getByTestId("editor-side");
      expect(side).toHaveStyle({ width: "343px" });
      expect(side).toHaveClass("lg:flex");

      // The objectives panel takes 240 px more: not even 320 px are left, so the
      // editor is hidden, its panel kept.
      fireEvent.click(screen.getByTestId("objectives-toggle"));
      expect(screen.getByTestId("objectives-toggle")).toHaveAttribute("aria-pressed", "true");
      expect(side).not.toHaveClass("lg:flex");
      expect(screen.getByTestId("editor-panel")).toHaveAttribute("data-collapsed", "false");
      fireEvent.click(screen.getByTestId("objectives-toggle"));

      resize(1400 - 56);
      expect(side).toHaveStyle({ width: "560px" });
      resize(1024 - 56 - 224);
      expect(side).toHaveStyle({ width: "343px" });
      expect(useAppStore.getState().editorWidth).toBe(560);

      // A drag starts from the width on screen.
      fireEvent.mouseDown(screen.getByTestId("editor-resize"), { clientX: 500 });
      fireEvent.mouseMove(window, { clientX: 510 });
      fireEvent.mouseUp(window);
      expect(useAppStore.getState().editorWidth).toBe(333);
      expect(side).toHaveStyle({ width: "333px" });
    });
  });

  it("a file opened from elsewhere expands a collapsed editor panel, and the state outlives other tabs", async () => {
    useAppStore.setState({ agents: [agent({ id: "a" })], activeAgentId: "a" });
    await signedIn();
    expect(await screen.findByTestId("editor-panel")).toHaveAttribute("data-collapsed", "true");
    act(() => useAppStore.getState().openFile("/home/ana/a/README.md"));
    expect(screen.getByTestId("editor-panel")).toHaveAttribute("data-collapsed", "false");
    act(() => useAppStore.setState({ activeTab: "graph" }));
    act(() => useAppStore.setState({ activeTab: "agent" }));
    expect(screen.getByTestId("editor-panel")).toHaveAttribute("data-collapsed", "false");
  });

  it("relays terminal output into a bounded buffer and window events", async () => {
    await signedIn();
    const seen: string[] = [];
    const onOut = (e: Event) => seen.push(`out:${(e as CustomEvent).detail.content.length}`);
    const onExit = (e: Event) => seen.push(`exit:${(e as CustomEvent).detail.id}`);
    window.addEventListener("pty-output", onOut);
    window.addEventListener("pty-exit", onExit);
    try {
      host.emit("pty:data", { id: "t1", content: "x".repeat(499_999) });
      host.emit("pty:data", { id: "t1", content: "yz" });
      host.emit("pty:exit", { id: "t1", content: "" });
    } finally {
      window.removeEventListener("pty-output", onOut);
      window.removeEventListener("pty-exit", onExit);
    }
    expect(seen).toEqual(["out:499999", "out:2", "exit:t1"]);
    const kept = terminalOutput("t1");
    expect(kept).toHaveLength(500_000);
    expect(kept.slice(0, 1)).toBe("x");
    expect(kept.slice(-2)).toBe("yz");
  });
});

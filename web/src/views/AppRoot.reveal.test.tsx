import { act, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { useAppStore } from "@/store";
import { AppRoot } from "./AppRoot";
import { installBridge, removeBridge, resetStore } from "./test-support/bridge";

// The activity panel's code arrives when the test lets it.
const code = vi.hoisted(() => {
  let release!: () => void;
  const arrived = new Promise<void>((resolve) => (release = resolve));
  return { arrived, release };
});
vi.mock("./panels/ActivityPanel", async () => {
  await code.arrived;
  return { ActivityPanel: () => <div data-testid="activity-panel" /> };
});
// The memory panel's code never loads.
vi.mock("./panels/MemoryPanel", async () => {
  throw new Error("Importing a module script failed.");
});

const actEnvironment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };

afterEach(() => {
  vi.useRealTimers();
  actEnvironment.IS_REACT_ACT_ENVIRONMENT = true;
  removeBridge();
});

/** Lets React's own scheduler and the pending promises run, as in the window. */
async function idle() {
  for (let i = 0; i < 30; i++) await new Promise((resolve) => setImmediate(resolve));
}

it("draws a view the moment its code is in, and at once when its code came before", async () => {
  // React as in the window (not under act), with only the timer that React
  // holds back revealed placeholders by faked: loading code never needs it.
  actEnvironment.IS_REACT_ACT_ENVIRONMENT = false;
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  const host = installBridge();
  host.on("check_auth", () => JSON.stringify({ authenticated: true, email: "a@b.c", path: "/p" }));
  resetStore({ activeTab: "activity" });
  render(<AppRoot />);
  await idle();
  expect(screen.getByTestId("workspace")).toBeInTheDocument();
  expect(screen.queryByTestId("activity-panel")).not.toBeInTheDocument();
  code.release();
  await idle();
  expect(screen.getByTestId("activity-panel")).toBeInTheDocument();
  useAppStore.setState({ activeTab: "agent" });
  await idle();
  useAppStore.setState({ activeTab: "activity" });
  await idle();
  expect(screen.getByTestId("activity-panel")).toBeInTheDocument();
});

it("a view whose code cannot load says why in its place; the rest stays usable", async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const host = installBridge();
  host.on("check_auth", () => JSON.stringify({ authenticated: true, email: "a@b.c", path: "/p" }));
  resetStore({ activeTab: "memory" });
  render(<AppRoot />);
  // In the panel's place, with the failure's text (here as the test runner words it).
  const alert = await screen.findByRole("alert");
  expect(alert.closest("main")).not.toBeNull();
  expect(alert.textContent).toMatch(/error/);
  expect(screen.getByTestId("sidebar-rail")).toBeInTheDocument();
  act(() => useAppStore.setState({ activeTab: "agent" }));
  expect(screen.getByTestId("welcome-screen")).toBeInTheDocument();
});

import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import i18n from "@/i18n";
import { useAppStore, type CreationProgress } from "@/store";
import { CreationProgressDialog, stepMarks } from "./CreationProgressDialog";
import { resetStore } from "./test-support/bridge";

beforeEach(async () => {
  resetStore();
  await i18n.changeLanguage("en");
});

const marks = (role: string | null, phase: CreationProgress["phase"], failedStep?: CreationProgress["failedStep"]) =>
  stepMarks({ role, phase, failedStep }).map((m) => `${m.step}:${m.mark}`);

describe("creation steps", () => {
  it.each([
    [null, "spawn", ["spawn:current", "handshake:pending", "session:pending"]],
    [null, "session", ["spawn:done", "handshake:done", "session:current"]],
    [null, "done", ["spawn:done", "handshake:done", "session:done"]],
    [null, "error", ["spawn:done", "handshake:done", "session:failed"]],
    ["tester", "handshake", ["spawn:done", "handshake:current", "session:pending", "profession:pending"]],
    ["tester", "profession", ["spawn:done", "handshake:done", "session:done", "profession:current"]],
    ["tester", "done", ["spawn:done", "handshake:done", "session:done", "profession:done"]],
    ["tester", "error", ["spawn:done", "handshake:done", "session:done", "profession:failed"]],
  ] as const)("role %s in phase %s", (role, phase, expected) => {
    expect(marks(role, phase)).toEqual(expected);
  });

  it.each([
    [null, "spawn", ["spawn:failed", "handshake:pending", "session:pending"]],
    [null, "handshake", ["spawn:done", "handshake:failed", "session:pending"]],
    [null, "session", ["spawn:done", "handshake:done", "session:failed"]],
    ["tester", "handshake", ["spawn:done", "handshake:failed", "session:pending", "profession:pending"]],
    ["tester", "session", ["spawn:done", "handshake:done", "session:failed", "profession:pending"]],
  ] as const)("role %s failing at %s: the cross where it failed, the steps after it not reached", (role, step, expected) => {
    expect(marks(role, "error", step)).toEqual(expected);
  });
});

describe("creation dialog", () => {
  it("is absent without a creation and follows the store's phases", () => {
    render(<CreationProgressDialog />);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    act(() => useAppStore.setState({ creating: { workspace: "/home/ana/shop", role: "tester", phase: "spawn" } }));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent("Hiring your agent…");
    expect(dialog).toHaveTextContent("shop · Tester");
    expect(screen.getAllByTestId("creation-step").map((s) => s.textContent)).toEqual([
      "Calling HR…",
      "·Posting the job opening…",
      "·Interviewing candidates…",
      "·Negotiating the role and signing the contract…",
    ]);
    // Running: Escape does not close it.
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeInTheDocument();

    act(() => useAppStore.setState({ creating: { workspace: "/home/ana/shop", role: "tester", phase: "done" } }));
    expect(screen.getByTestId("creation-ready")).toHaveTextContent("Hired! Already at their desk. 🤝");
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(useAppStore.getState().creating).not.toBeNull();
  });

  it.each([["the close button"], ["Escape"]])("a failure keeps its text until dismissed with %s", (how) => {
    useAppStore.setState({
      creating: { workspace: "/w", role: null, phase: "error", error: "agent exited\nlast stderr line" },
    });
    render(<CreationProgressDialog />);
    expect(screen.getByText(/agent exited/)).toHaveTextContent("agent exited last stderr line");
    expect(screen.getAllByTestId("creation-step").map((s) => s.getAttribute("data-mark"))).toEqual(["done", "done", "failed"]);
    if (how === "Escape") fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    else fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(useAppStore.getState().creating).toBeNull();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });
});

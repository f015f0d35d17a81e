import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setHostBridge } from "@/lib/host/bridge";
import { MemoryPanel, parseMemoryAnswer } from "./MemoryPanel";
import { deferred, installFakeHost, type FakeHost } from "./test-support";

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
});
afterEach(() => setHostBridge(null));

const SIX = ["[decision] one", "[fact] two", "[note] three", "four", "five (x)", "six"].join("\n");
const cards = () => [...document.querySelectorAll<HTMLElement>("[data-type]")];
const titles = () => cards().map((c) => c.querySelector(".font-semibold")!.textContent);
const field = () => screen.getByPlaceholderText("Search memory across projects...");
const button = () => screen.getByRole("button", { name: "Search" });

describe("memory answer lines", () => {
  it.each([
    ["No results found.", "note", "No results found."],
    ["[decision] Use WAL mode (see ADR 12)", "decision", "Use WAL mode"],
    ["[fact] alone", "fact", "alone"],
    ["[fact]", "fact", "Memory entry"],
    ["[note]   spaced out", "note", "spaced out"],
    ["[FACT] upper case tag", "note", "[FACT] upper case tag"],
    ["- [fact] x (y)", "note", "- [fact] x"],
    ["(only parentheses)", "note", "Memory entry"],
    ["[decision]Tight(1)", "decision", "Tight"],
  ])("%j is a %s titled %j", (line, type, title) => {
    expect(parseMemoryAnswer(line)).toEqual([{ id: 0, type, title, summary: line }]);
  });

  it("makes one entry per non-blank line, split at line feeds only", () => {
    const entries = parseMemoryAnswer("\n  [fact] a\r\n\n   \n  [fact] indented\n[note] b (c)\n\n");
    expect(entries).toEqual([
      { id: 0, type: "fact", title: "a", summary: "[fact] a\r" },
      { id: 1, type: "note", title: "[fact] indented", summary: "  [fact] indented" },
      { id: 2, type: "note", title: "b", summary: "[note] b (c)" },
    ]);
    expect(parseMemoryAnswer("  \n ")).toEqual([]);
  });
});

describe("memory panel", () => {
  it("searches once on mount with the empty query and shows at most five cards; user searches show all", async () => {
    host.on("memory_recall", () => SIX);
    render(<MemoryPanel />);
    await waitFor(() => expect(cards()).toHaveLength(5));
    expect(host.callsOf("memory_recall")).toEqual([{ query: "", project: "" }]);
    expect(titles()).toEqual(["one", "two", "three", "four", "five"]);
    expect(cards().map((c) => c.dataset.type)).toEqual(["decision", "fact", "note", "note", "note"]);
    expect(cards()[0]).toHaveTextContent("[decision] one");

    fireEvent.keyDown(field(), { key: "Enter" });
    await waitFor(() => expect(cards()).toHaveLength(6));
    fireEvent.change(field(), { target: { value: "wal" } });
    fireEvent.click(button());
    await waitFor(() => expect(host.callsOf("memory_recall")).toHaveLength(3));
    expect(host.callsOf("memory_recall").slice(1)).toEqual([
      { query: "", project: "" },
      { query: "wal", project: "" },
    ]);
  });

  it("disables the button and hides the empty state while searching", async () => {
    const answer = deferred<string>();
    host.on("memory_recall", () => answer.promise);
    render(<MemoryPanel />);
    expect(button()).toBeDisabled();
    expect(screen.queryByText("Search memory or store your first decision")).toBeNull();
    await act(async () => answer.resolve("\n"));
    expect(button()).toBeEnabled();
    expect(screen.getByText("Search memory or store your first decision")).toBeInTheDocument();
  });

  it.each([
    {
      error: "No such file or directory (os error 2)",
      notInstalled: true,
    },
    { error: "nalvo-memory not installed", notInstalled: false },
    { error: "nalvo-memory timed out", notInstalled: false },
  ])("a failure $error keeps the cards and shows the right notice", async ({ error, notInstalled }) => {
    host.on("memory_recall", () => "[fact] kept");
    render(<MemoryPanel />);
    await waitFor(() => expect(cards()).toHaveLength(1));

    host.on("memory_recall", () => Promise.reject(error));
    fireEvent.click(button());
    await waitFor(() => expect(button()).toBeEnabled());
    expect(titles()).toEqual(["kept"]);
    if (notInstalled) {
      expect(screen.getByText("nalvo-memory not installed")).toBeInTheDocument();
      expect(screen.getByText("Run the Nalvo installer to download the engineering memory server.")).toBeInTheDocument();
      expect(screen.queryByRole("alert")).toBeNull();
    } else {
      expect(screen.getByRole("alert")).toHaveTextContent(error);
    }

    const next = deferred<string>();
    host.on("memory_recall", () => next.promise);
    fireEvent.click(button());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText("Run the Nalvo installer to download the engineering memory server.")).toBeNull();
    await act(async () => next.resolve("[note] fresh"));
    expect(titles()).toEqual(["fresh"]);
  });

  it("starts no second search while one runs: Enter and the button wait for its answer", async () => {
    const answers: ReturnType<typeof deferred<string>>[] = [];
    host.on("memory_recall", () => {
      const d = deferred<string>();
      answers.push(d);
      return d.promise;
    });
    render(<MemoryPanel />);
    fireEvent.change(field(), { target: { value: "wal" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    fireEvent.keyDown(field(), { key: "Enter" });
    fireEvent.click(button());
    await act(async () => {});
    expect(host.callsOf("memory_recall")).toEqual([{ query: "", project: "" }]);

    await act(async () => answers[0].resolve("[fact] first"));
    expect(titles()).toEqual(["first"]);
    fireEvent.keyDown(field(), { key: "Enter" });
    fireEvent.keyDown(field(), { key: "Enter" });
    await act(async () => {});
    expect(host.callsOf("memory_recall")).toEqual([
      { query: "", project: "" },
      { query: "wal", project: "" },
    ]);
    await act(async () => answers[1].resolve("[fact] second"));
    expect(titles()).toEqual(["second"]);
    expect(button()).toBeEnabled();
  });
});

import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import i18n from "@/i18n";
import { setHostBridge } from "@/lib/host/bridge";
import { GraphPanel } from "./GraphPanel";
import { deferred, installFakeHost, type FakeHost } from "./test-support";

const ADDRESS = "http://127.0.0.1:9749";
const NOT_READY =
  "Quarn UI did not become ready on port 9749 — the binary may lack embedded UI assets (rebuild with `make -f Makefile.quarn quarn-with-ui`)";

let host: FakeHost;
beforeEach(async () => {
  host = installFakeHost();
  await i18n.changeLanguage("en");
});
afterEach(() => setHostBridge(null));

/** Each call to quarn_ui_ensure waits for the next deferred answer in line. */
function scriptEnsure() {
  const answers: ReturnType<typeof deferred<string>>[] = [];
  host.on("quarn_ui_ensure", () => {
    const d = deferred<string>();
    answers.push(d);
    return d.promise;
  });
  return answers;
}

const frame = () => document.querySelector("iframe");
const progress = () => document.querySelector(".progress-indeterminate");

describe("graph panel", () => {
  it("shows the progress strip while the sidecar starts, then its page in a frame", async () => {
    const answers = scriptEnsure();
    render(<GraphPanel />);
    expect(progress()).not.toBeNull();
    expect(frame()).toBeNull();
    expect(screen.queryByText("Index a repository to see the graph")).toBeNull();

    await act(async () => answers[0].resolve(ADDRESS));
    expect(progress()).toBeNull();
    expect(frame()).toHaveAttribute("src", ADDRESS);
    expect(frame()).toHaveAttribute("title", "Codebase Graph");
    // Its own page runs; it may neither open windows nor move the top window.
    expect(frame()).toHaveAttribute("sandbox", "allow-scripts allow-same-origin allow-forms");
    expect(screen.getByRole("heading")).toHaveTextContent("Codebase Graph");
    expect(host.callsOf("quarn_ui_ensure")).toEqual([{}]);
  });

  it.each([
    ["en", "Search", "Codebase Graph", "Index a repository to see the graph"],
    ["pt-BR", "Buscar", "Grafo de Código", "Indexe um repositório para ver o grafo"],
  ])("shows a start failure verbatim with the empty state (%s)", async (lng, tooltip, heading, empty) => {
    await i18n.changeLanguage(lng);
    host.on("quarn_ui_ensure", () => Promise.reject(`${NOT_READY}\nsecond line`));
    render(<GraphPanel />);
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(`${NOT_READY}\nsecond line`);
    expect(alert).toHaveClass("whitespace-pre-wrap", "text-destructive");
    expect(screen.getByText(empty)).toBeInTheDocument();
    expect(screen.getByRole("heading")).toHaveTextContent(heading);
    expect(screen.getByTitle(tooltip)).toBeInTheDocument();
    expect(frame()).toBeNull();
    expect(progress()).toBeNull();
  });

  it("reloads the frame at once, keeps it while ensuring, and drops it when the new attempt fails", async () => {
    const answers = scriptEnsure();
    render(<GraphPanel />);
    await act(async () => answers[0].resolve(ADDRESS));
    const first = frame();

    fireEvent.click(screen.getByTitle("Search"));
    expect(frame()).not.toBe(first);
    expect(frame()).toHaveAttribute("src", ADDRESS);
    expect(progress()).not.toBeNull();

    await act(async () => answers[1].reject("failed to start Quarn UI: No such file or directory (os error 2)"));
    expect(frame()).toBeNull();
    expect(screen.getByRole("alert")).toHaveTextContent("failed to start Quarn UI");
    expect(screen.getByText("Index a repository to see the graph")).toBeInTheDocument();

    fireEvent.click(screen.getByTitle("Search"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByText("Index a repository to see the graph")).toBeNull();
    await act(async () => answers[2].resolve(ADDRESS));
    expect(frame()).toHaveAttribute("src", ADDRESS);
  });

  it("ignores the answer of an older attempt and any answer after unmounting", async () => {
    const answers = scriptEnsure();
    const { unmount } = render(<GraphPanel />);
    fireEvent.click(screen.getByTitle("Search"));
    await act(async () => answers[1].reject("down"));
    await act(async () => answers[0].resolve(ADDRESS));
    expect(frame()).toBeNull();
    expect(screen.getByRole("alert")).toHaveTextContent("down");

    fireEvent.click(screen.getByTitle("Search"));
    unmount();
    await act(async () => answers[2].resolve(ADDRESS));
    expect(frame()).toBeNull();
  });
});

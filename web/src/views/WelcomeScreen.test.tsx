import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "@/i18n";
import { useAppStore } from "@/store";
import { WelcomeScreen } from "./WelcomeScreen";
import { installBridge, removeBridge, resetStore, settle, type FakeBridge } from "./test-support/bridge";

let host: FakeBridge;

beforeEach(async () => {
  host = installBridge();
  resetStore();
  localStorage.clear();
  await i18n.changeLanguage("en");
});

afterEach(() => removeBridge());

describe("welcome screen", () => {
  it.each([
    ["en", ["Multi-Agent", "Code Graph", "Memory"], "Start Agent"],
    ["pt-BR", ["Multi-Agente", "Grafo de Código", "Memória"], "Iniciar Agente"],
  ])("presents the product in %s", async (lng, tiles, start) => {
    await i18n.changeLanguage(lng);
    render(<WelcomeScreen />);
    expect(screen.getByRole("heading", { name: "Nalvo Workspace" })).toBeInTheDocument();
    for (const tile of tiles) expect(screen.getByText(tile)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: start })).toBeEnabled();
  });

  it("keeps the advanced section closed on every visit and writes the command straight into the store", () => {
    const view = render(<WelcomeScreen />);
    expect(screen.queryByPlaceholderText("nalvocode agent stdio")).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    const field = screen.getByPlaceholderText("nalvocode agent stdio");
    expect(screen.getByText("Agent command (ACP)")).toBeInTheDocument();
    fireEvent.change(field, { target: { value: "node scripts/mock-acp-agent.mjs" } });
    expect(useAppStore.getState().acpCommand).toBe("node scripts/mock-acp-agent.mjs");

    view.unmount();
    render(<WelcomeScreen />);
    expect(screen.queryByPlaceholderText("nalvocode agent stdio")).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    expect(screen.getByPlaceholderText("nalvocode agent stdio")).toHaveValue("node scripts/mock-acp-agent.mjs");
  });

  it("starts an agent through the folder dialog and the role picker, spinning while it is created", async () => {
    let finish!: () => void;
    const newAgent = vi.fn(() => new Promise<string>((resolve) => (finish = () => resolve("id"))));
    useAppStore.setState({ newAgent });
    host.on("plugin:dialog|open", () => "/home/ana/site");
    render(<WelcomeScreen />);
    fireEvent.click(screen.getByRole("button", { name: "Start Agent" }));
    await settle();
    expect(host.callsOf("plugin:dialog|open")[0]).toMatchObject({ directory: true, title: "Select project workspace" });
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Create agent" }));
    await settle();
    expect(newAgent).toHaveBeenCalledWith("/home/ana/site", null);
    expect(useAppStore.getState().workspaces).toEqual(["/home/ana/site"]);
    expect(screen.getByRole("button", { name: "Start Agent" })).toBeDisabled();
    expect(screen.getByTestId("welcome-spinner")).toBeInTheDocument();
    finish();
    await settle();
    expect(screen.getByRole("button", { name: "Start Agent" })).toBeEnabled();
  });
});

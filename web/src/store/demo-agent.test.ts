// @vitest-environment node
// The store with the real ACP client and the real demo agent, run by a small
// stand-in for the host that also keeps the state file in memory: create an
// agent, switch its mode, save, start again and resume it, see a crash, close it.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Agent processes start slowly on a busy machine.
const WAIT = { timeout: 20_000, interval: 20 };

const DEMO_AGENT = fileURLToPath(new URL("../../../scripts/mock-acp-agent.mjs", import.meta.url));

interface Listener {
  (e: { event: string; id: number; payload: unknown }): void;
}

function standInHost(home: string, stateFile: { text: string }, agentEnv: Record<string, string>) {
  const children = new Map<string, ChildProcessWithoutNullStreams>();
  /** Every agent process started, killed or not. */
  const spawned: ChildProcessWithoutNullStreams[] = [];
  const listeners = new Map<string, Listener[]>();
  let nextId = 1;
  const emit = (event: string, payload: unknown) => {
    for (const h of listeners.get(event) ?? []) h({ event, id: nextId++, payload });
  };
  const invoke = async (name: string, args: any = {}): Promise<unknown> => {
    switch (name) {
      case "plugin:path|resolve_directory":
        return home;
      case "load_app_state":
        return stateFile.text;
      case "save_app_state":
        stateFile.text = String(args.content);
        return null;
      case "acp_spawn": {
        const id = randomUUID();
        const child = spawn(args.program ?? process.execPath, args.args ?? [DEMO_AGENT], {
          cwd: args.workspace,
          env: { ...process.env, NALVO_MOCK_DELAY_MS: "0", ...agentEnv },
        });
        spawned.push(child);
        await new Promise<void>((resolve, reject) => {
          child.once("spawn", () => resolve());
          child.once("error", (err) => reject(`${err.message}`));
        });
        children.set(id, child);
        const tail: string[] = [];
        createInterface({ input: child.stderr }).on("line", (line) => {
          tail.push(line);
          emit("acp:stderr", { id, payload: line });
        });
        const out = createInterface({ input: child.stdout });
        out.on("line", (line) => {
          if (line.trimEnd() !== "") emit("acp:message", { id, payload: line.trimEnd() });
        });
        out.on("close", () => emit("acp:exit", { id, payload: tail.slice(-40).join("\n") }));
        return id;
      }
      case "acp_send":
        children.get(args.id)?.stdin.write(`${args.payload}\n`);
        return null;
      case "acp_kill":
        children.get(args.id)?.kill();
        children.delete(args.id);
        return null;
      default:
        throw `unknown command ${name}`;
    }
  };
  return {
    bridge: {
      invoke,
      listen: async (event: string, handler: Listener) => {
        listeners.set(event, [...(listeners.get(event) ?? []), handler]);
        return async () => {};
      },
    },
    children,
    spawned,
    killAll: () => children.forEach((c) => c.kill()),
  };
}

let workspace: string;
let stateFile: { text: string };
let host: ReturnType<typeof standInHost>;

async function start(agentEnv: Record<string, string> = {}) {
  vi.resetModules();
  host?.killAll();
  host = standInHost(workspace, stateFile, agentEnv);
  (await import("../lib/host/bridge")).setHostBridge(host.bridge);
  (await import("../acp/folders")).setPathPlatform("posix");
  const app = await import("./app");
  const created = app.createAppStore({ localStorage: null });
  return created;
}

function texts(store: Awaited<ReturnType<typeof start>>["useAppStore"], id: string): string[] {
  return (store.getState().messages[id] ?? []).map((m) => (m as { text: string }).text);
}

beforeEach(async () => {
  workspace = mkdtempSync(path.join(tmpdir(), "nalvo-store-"));
  stateFile = { text: "" };
  (await import("../i18n/setup")).i18n.changeLanguage("en");
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  host?.killAll();
  rmSync(workspace, { recursive: true, force: true });
  vi.restoreAllMocks();
});

describe("the store with the demo agent", { timeout: 60_000 }, () => {
  it("creates, switches mode, saves, and resumes the session after a restart", async () => {
    const first = await start();
    const store = first.useAppStore;
    await vi.waitFor(() => expect(first.scheduler.isSettled).toBe(true), WAIT);

    const id = await store.getState().newAgent(workspace, null);
    const made = store.getState().agents[0];
    expect(made).toMatchObject({ id, agentLabel: "Demo agent", modesNative: true, status: "done", workspace });
    expect(made.modes?.currentModeId).toBe("code");

    await store.getState().setMode(id, "plan");
    expect(store.getState().agents[0].modes?.currentModeId).toBe("plan");
    store.getState().renameAgent(id, "Ana Revisora");
    await first.scheduler.flushAll();
    const saved = JSON.parse(stateFile.text).state.agents[0];
    expect(saved).toMatchObject({ id, acpId: "", sessionId: made.sessionId, name: "Ana Revisora" });

    const second = await start();
    const again = second.useAppStore;
    await vi.waitFor(() => expect(again.getState().agents[0]?.connecting).toBe(false), WAIT);
    expect(again.getState().restoring).toBe(false);
    const restored = again.getState().agents[0];
    expect(restored).toMatchObject({ id, name: "Ana Revisora", sessionId: made.sessionId, connecting: false, exited: false });
    expect(restored.acpId).not.toBe("");
    expect(restored.modes?.currentModeId).toBe("plan");
    expect(texts(again, id)).toEqual([]); // resumed: no notice
  });

  it("reports a crash with its last error lines, and a close without any notice", async () => {
    const { useAppStore: store, scheduler } = await start();
    await vi.waitFor(() => expect(scheduler.isSettled).toBe(true), WAIT);
    const crashing = await store.getState().newAgent(workspace);
    const closing = await store.getState().newAgent(workspace);

    const crashId = store.getState().agents.find((a) => a.id === crashing)!.acpId;
    host.children.get(crashId)!.kill("SIGKILL");
    await vi.waitFor(() => expect(store.getState().agents.find((a) => a.id === crashing)?.exited).toBe(true), WAIT);
    expect(texts(store, crashing)[0]).toMatch(/^The agent process exited unexpectedly\.\n\n/);

    const closeId = store.getState().agents.find((a) => a.id === closing)!.acpId;
    await store.getState().killAgent(closing);
    await vi.waitFor(() => expect(host.children.has(closeId)).toBe(false), WAIT);
    await new Promise((r) => setTimeout(r, 100));
    expect(store.getState().agents.map((a) => a.id)).toEqual([crashing]);
    expect(store.getState().messages[closing]).toBeUndefined();
  });

  it.each([
    ["creating", "session/new"],
    ["reconnecting", "session/load"],
  ])("when %s, fails on a malformed %s answer in the user's sight and stops the agent", async (doing, method) => {
    const reason = `${method} answer: modes.availableModes must be a list`;
    if (doing === "reconnecting") {
      stateFile.text = JSON.stringify({
        state: {
          agents: [{ id: "back", sessionId: "s-1", workspace, workspaces: [workspace], name: "X Y", color: "#FF8A5B", modes: null, modesNative: false, role: null, agentLabel: "agent", groupColor: null, sovereign: false, created_at: "" }],
        },
        version: 7,
      });
    }
    const { useAppStore: store, scheduler } = await start({ NALVO_MOCK_MALFORMED: method });
    if (doing === "creating") {
      await vi.waitFor(() => expect(scheduler.isSettled).toBe(true), WAIT);
      await expect(store.getState().newAgent(workspace, null)).rejects.toThrow(reason);
      expect(store.getState().creating).toMatchObject({ phase: "error", failedStep: "session" });
      expect(store.getState().creating?.error?.split("\n")[0]).toBe(reason);
      expect(store.getState().agents).toEqual([]);
    } else {
      await vi.waitFor(() => expect(store.getState().agents[0]?.connecting).toBe(false), WAIT);
      expect(store.getState().agents[0]).toMatchObject({ status: "error", exited: true });
      expect(texts(store, "back")[0]?.split("\n")[0]).toBe(`Could not reconnect to the agent: ${reason}`);
    }
    expect(host.spawned).toHaveLength(1);
    expect(host.children.size).toBe(0);
    const agent = host.spawned[0];
    await vi.waitFor(() => expect(agent.exitCode !== null || agent.signalCode !== null).toBe(true), WAIT);
  });

  it("marks a saved agent whose program cannot start", async () => {
    stateFile.text = JSON.stringify({
      state: {
        acpCommand: "/nonexistent/agent-program --stdio",
        agents: [{ id: "gone", sessionId: "s", workspace, workspaces: [workspace], name: "X Y", color: "#FF8A5B", modes: null, modesNative: false, role: null, agentLabel: "agent", groupColor: null, sovereign: false, created_at: "" }],
      },
      version: 7,
    });
    const { useAppStore: store } = await start();
    await vi.waitFor(() => expect(store.getState().agents[0]?.exited).toBe(true), WAIT);
    expect(store.getState().agents[0]).toMatchObject({ status: "error", connecting: false });
    expect(texts(store, "gone")).toEqual([expect.stringMatching(/^Could not reconnect to the agent: .*ENOENT/)]);
    expect(store.getState().restoring).toBe(false);
  });
});

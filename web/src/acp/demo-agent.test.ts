// @vitest-environment node
// The client against the real demo agent, run as a child process by a small
// stand-in for the host: spawn, one line per message both ways, error lines,
// exit with the last error lines, and file reads and writes kept to the roots.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setHostBridge, type HostEvent } from "../lib/host/bridge";
import { setGrantedFolders, setPathPlatform } from "./folders";
import { connectAgent, type ConnectResult } from "./session";
import { resetTransports } from "./transport";
import type { AgentCallbacks, PermissionOutcome } from "./types";

const DEMO_AGENT = fileURLToPath(new URL("../../../scripts/mock-acp-agent.mjs", import.meta.url));

function standInHost(home: string) {
  const children = new Map<string, ChildProcessWithoutNullStreams>();
  const listeners = new Map<string, Array<(e: HostEvent) => void>>();
  let nextId = 1;
  const emit = (event: string, payload: unknown) => {
    for (const h of listeners.get(event) ?? []) h({ event, id: nextId++, payload });
  };
  const inside = (p: string, roots: string[]) => {
    if (roots.length === 0) throw "acesso negado: nenhuma pasta de trabalho liberada para o agente";
    const full = path.resolve(roots[0], p);
    if (!roots.some((r) => full === path.resolve(r) || full.startsWith(path.resolve(r) + path.sep))) {
      throw `acesso negado: ${full} está fora das pastas de trabalho liberadas do agente`;
    }
    return full;
  };
  setHostBridge({
    listen: async (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return async () => {};
    },
    invoke: async (name, args: any = {}) => {
      switch (name) {
        case "plugin:path|resolve_directory":
          return home;
        case "acp_spawn": {
          const id = randomUUID();
          const child = spawn(args.program ?? process.execPath, args.args ?? [DEMO_AGENT], {
            cwd: args.workspace,
            env: { ...process.env, NALVO_MOCK_DELAY_MS: "0" },
          });
          children.set(id, child);
          const tail: string[] = [];
          // Like the host, the end is told once both outputs are read to their
          // end, so the last error lines are in it.
          let open = 2;
          const closed = () => {
            if (--open === 0) emit("acp:exit", { id, payload: tail.slice(-40).join("\n") });
          };
          const err = createInterface({ input: child.stderr });
          err.on("line", (line) => {
            tail.push(line);
            emit("acp:stderr", { id, payload: line });
          });
          err.on("close", closed);
          const out = createInterface({ input: child.stdout });
          out.on("line", (line) => {
            const trimmed = line.trimEnd();
            if (trimmed !== "") emit("acp:message", { id, payload: trimmed });
          });
          out.on("close", closed);
          return id;
        }
        case "acp_send":
          children.get(args.id)?.stdin.write(`${args.payload}\n`);
          return null;
        case "acp_kill":
          children.get(args.id)?.kill();
          children.delete(args.id);
          return null;
        case "agent_read_file_content": {
          const full = inside(args.path, args.roots);
          if (!existsSync(full)) throw "No such file or directory (os error 2)";
          return readFileSync(full, "utf8");
        }
        case "agent_write_file_content": {
          const full = inside(args.path, args.roots);
          mkdirSync(path.dirname(full), { recursive: true });
          writeFileSync(full, args.content);
          return null;
        }
        default:
          throw `unknown command ${name}`;
      }
    },
  });
  return { killAll: () => children.forEach((c) => c.kill()) };
}

let workspace: string;
let host: ReturnType<typeof standInHost>;
let updates: any[];
let callbacks: AgentCallbacks;
let connected: ConnectResult | null;

beforeEach(() => {
  resetTransports();
  setPathPlatform("posix");
  workspace = mkdtempSync(path.join(tmpdir(), "nalvo-acp-"));
  host = standInHost(workspace);
  updates = [];
  connected = null;
  callbacks = {
    onSessionUpdate: (_id, params) => updates.push(params.update),
    onRequestPermission: vi.fn(async (): Promise<PermissionOutcome> => ({ outcome: { outcome: "selected", optionId: "allow" } })),
    onExit: vi.fn(),
    onListAgents: () => ({ agents: [] }),
    onAgentMessage: vi.fn(),
    onFsDenied: vi.fn(),
  };
});
afterEach(() => {
  if (connected) setGrantedFolders(connected.acpId, []);
  host.killAll();
  resetTransports();
  setHostBridge(null);
  setPathPlatform(null);
  rmSync(workspace, { recursive: true, force: true });
});

function said(): string {
  return updates
    .filter((u) => u.sessionUpdate === "agent_message_chunk")
    .map((u) => u.content?.text ?? "")
    .join("");
}

async function prompt(text: string) {
  const c = connected!;
  updates = [];
  return c.connection.request("session/prompt", {
    sessionId: c.sessionId,
    prompt: [{ type: "text", text }],
  });
}

describe("with the demo agent", () => {
  it("handshakes, opens a session and streams a prompt's answer", async () => {
    connected = await connectAgent(workspace, null, callbacks, { folders: [workspace] });
    expect(connected.sessionId).not.toBe("");
    expect(connected.modes?.availableModes.map((m) => m.id)).toContain("code");
    const result = await prompt("hello there");
    expect(result.stopReason).toBe("end_turn");
    expect(updates.filter((u) => u.sessionUpdate === "agent_message_chunk").length).toBeGreaterThan(1);
    expect(said()).toContain("hello there");
  });

  it("writes and reads a file inside its folder, after permission", async () => {
    connected = await connectAgent(workspace, null, callbacks, { folders: [workspace] });
    await prompt("/write notes/today.txt first line");
    expect(callbacks.onRequestPermission).toHaveBeenCalledTimes(1);
    expect(readFileSync(path.join(workspace, "notes/today.txt"), "utf8")).toBe("first line");
    await prompt("/read notes/today.txt");
    expect(said()).toContain("first line");
    expect(callbacks.onFsDenied).not.toHaveBeenCalled();
  });

  it("sends only messages that pass their guards", async () => {
    const warn = vi.spyOn(console, "warn");
    connected = await connectAgent(workspace, null, callbacks, { folders: [workspace] });
    for (const text of ["hello", "/write a.txt x", "/read a.txt", "/plan A; B", "/tool ls", "/tell bia hi", "/cost 0.5"]) {
      await prompt(text);
    }
    expect(callbacks.onAgentMessage).toHaveBeenCalledWith(connected.acpId, { target: "bia", text: "hi", kind: "task" });
    expect(warn.mock.calls.filter(([line]) => String(line).includes("malformed"))).toEqual([]);
  });

  it("is refused a file outside its folder, in words it can pass on", async () => {
    const outside = mkdtempSync(path.join(tmpdir(), "nalvo-outside-"));
    try {
      writeFileSync(path.join(outside, "secret.txt"), "do not read");
      connected = await connectAgent(workspace, null, callbacks, { folders: [workspace] });
      const target = path.join(outside, "secret.txt");
      await prompt(`/read ${target}`);
      expect(said()).toContain(
        `acesso negado: ${target} está fora das pastas de trabalho liberadas do agente (${workspace}). ` +
          "Peça ao usuário para adicionar a pasta ao workspace do agente (ou use session/request_permission).",
      );
      expect(said()).not.toContain("do not read");
      expect(callbacks.onFsDenied).toHaveBeenCalledWith(connected.acpId, target, "read");
    } finally {
      rmSync(outside, { recursive: true, force: true });
    }
  });

  it("reports a crash: the open prompt fails and the store hears the last error lines", async () => {
    connected = await connectAgent(workspace, null, callbacks, { folders: [workspace] });
    await expect(prompt("/crash")).rejects.toThrow("agent process exited");
    // Agents of earlier tests may still be reporting their end; find ours.
    const ours = () => (callbacks.onExit as any).mock.calls.filter(([id]: [string]) => id === connected!.acpId);
    await vi.waitFor(() => expect(ours()).toHaveLength(1));
    expect(ours()[0][1]).toContain("crashing on request");
  });

  it("fails at once with the error lines of an agent that exits on start", async () => {
    const started = Date.now();
    const command = `node -e "console.error('bad flag --stdio'); process.exit(2)"`;
    await expect(connectAgent(workspace, command, callbacks)).rejects.toThrow(
      /^agent process exited\nbad flag --stdio$/,
    );
    expect(Date.now() - started).toBeLessThan(5000);
  });
});

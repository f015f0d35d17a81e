// @vitest-environment node
// Real sockets on loopback. The page's WebSocket is the browser's; here the
// same standard client comes from undici (which the DOM test environment
// itself uses), run in a plain Node environment so its events stay native.
import { createServer, type Server } from "node:net";
import { WebSocket as StandardWebSocket } from "undici";
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AcpConnection } from "./connection";
import { setHostBridge } from "../lib/host/bridge";
import { connectAgent } from "./session";
import { installFakeHost, type FakeHost } from "./test-support/fakeHost";
import { startWsServer, type TestWsServer } from "./test-support/wsServer";
import {
  REMOTE_ENDED_TEXT,
  getConnection,
  openRemoteAgent,
  registerConnection,
  remoteSend,
  resetTransports,
  setWebSocketConstructor,
  setExitCallback,
  sockets,
} from "./transport";
import type { AgentCallbacks } from "./types";

let fake: FakeHost;
let server: TestWsServer | null = null;

function until(check: () => boolean, ms = 3000): Promise<void> {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      if (check()) resolve();
      else if (Date.now() - started > ms) reject(new Error("condition not met in time"));
      else setTimeout(tick, 5);
    };
    tick();
  });
}

beforeEach(() => {
  resetTransports();
  fake = installFakeHost();
  setWebSocketConstructor(StandardWebSocket as unknown as typeof WebSocket);
});
afterEach(async () => {
  resetTransports();
  setHostBridge(null);
  setWebSocketConstructor(null);
  vi.restoreAllMocks();
  await server?.stop();
  server = null;
});

describe("remote agents over a loopback WebSocket", () => {
  it("delivers every line of a frame in order and writes one line per message", async () => {
    server = await startWsServer();
    const acpId = await openRemoteAgent(`  ${server.url}  `);
    expect(acpId).toMatch(/^ws:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(sockets.has(acpId)).toBe(true);
    const peer = await server.nextPeer();

    const seen: unknown[] = [];
    // Lines that arrive before the connection exists are held for it.
    peer.sendText('{"jsonrpc":"2.0","method":"n","params":0}\n');
    await new Promise((r) => setTimeout(r, 50));

    const conn = new AcpConnection(remoteSend(acpId));
    conn.onNotification("n", (p) => seen.push(p));
    registerConnection(acpId, conn);
    peer.sendText(
      ' {"jsonrpc":"2.0","method":"n","params":1}\n\n{"jsonrpc":"2.0","method":"n","params":2}\r\n',
    );
    peer.sendText("\n  \n");
    const answer = conn.request("session/prompt", { sessionId: "s" });
    await until(() => peer.received.length === 1);
    expect(peer.received).toEqual([
      '{"jsonrpc":"2.0","id":0,"method":"session/prompt","params":{"sessionId":"s"}}\n',
    ]);
    peer.sendText('{"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn"}}');
    await expect(answer).resolves.toEqual({ stopReason: "end_turn" });
    expect(seen).toEqual([0, 1, 2]);
  });

  it("ends the agent when the server closes: open requests fail and the store is told", async () => {
    server = await startWsServer();
    const exits: Array<[string, string]> = [];
    setExitCallback((id, detail) => exits.push([id, detail]));
    const acpId = await openRemoteAgent(server.url);
    const peer = await server.nextPeer();
    const conn = new AcpConnection(remoteSend(acpId));
    registerConnection(acpId, conn);
    const open = conn.request("session/prompt");
    peer.close();
    await expect(open).rejects.toThrow("agent socket closed");
    // Sockets of earlier tests may still report their end; look at ours.
    const ours = () => exits.filter(([id]) => id === acpId);
    await until(() => ours().length > 0);
    expect(ours()).toEqual([[acpId, REMOTE_ENDED_TEXT]]);
    expect(getConnection(acpId)).toBeUndefined();
    expect(sockets.has(acpId)).toBe(false);
    expect(fake.callsOf("acp_kill")).toEqual([]);
  });

  it("fails with the address when the port refuses", async () => {
    const probe: Server = createServer();
    await new Promise<void>((r) => probe.listen(0, "127.0.0.1", () => r()));
    const { port } = probe.address() as AddressInfo;
    await new Promise<void>((r) => probe.close(() => r()));
    const url = `ws://127.0.0.1:${port}`;
    await expect(openRemoteAgent(url)).rejects.toThrow(`não foi possível conectar em ${url}`);
    expect(sockets.size).toBe(0);
  });

  it("gives up on a listener that never answers the upgrade", async () => {
    server = await startWsServer({ answerUpgrade: false });
    const started = Date.now();
    await expect(openRemoteAgent(server.url, 300)).rejects.toThrow(
      `timeout conectando em ${server.url}`,
    );
    expect(Date.now() - started).toBeGreaterThanOrEqual(290);
    expect(sockets.size).toBe(0);
  });

  it("sets up a session with an agent command written in capitals", async () => {
    server = await startWsServer();
    server.onText = (peer, text) => {
      for (const line of text.split("\n").filter(Boolean)) {
        const msg = JSON.parse(line);
        const result =
          msg.method === "initialize"
            ? { protocolVersion: 1, agentInfo: { name: "cloud" } }
            : { sessionId: "remote-1" };
        peer.sendText(`${JSON.stringify({ jsonrpc: "2.0", id: msg.id, result })}\n`);
      }
    };
    const callbacks: AgentCallbacks = {
      onSessionUpdate: vi.fn(),
      onRequestPermission: vi.fn(),
      onExit: vi.fn(),
      onListAgents: vi.fn(),
      onAgentMessage: vi.fn(),
    };
    const command = server.url.replace("ws://", "WS://");
    const result = await connectAgent("/w", `  ${command} `, callbacks);
    expect(result).toMatchObject({ sessionId: "remote-1", agentName: "cloud", resumed: false });
    expect(result.acpId.startsWith("ws:")).toBe(true);
    expect(fake.callsOf("acp_spawn")).toEqual([]);
    const peer = server.peers[0];
    expect(peer.received.map((t) => JSON.parse(t).method)).toEqual(["initialize", "session/new"]);
  });

  it("fails the set-up with the socket's end when the agent hangs up during initialize", async () => {
    server = await startWsServer();
    server.onText = (peer) => peer.close();
    const callbacks: AgentCallbacks = {
      onSessionUpdate: vi.fn(),
      onRequestPermission: vi.fn(),
      onExit: vi.fn(),
      onListAgents: vi.fn(),
      onAgentMessage: vi.fn(),
    };
    await expect(connectAgent("/w", server.url, callbacks)).rejects.toThrow(/^agent socket closed$/);
    expect(callbacks.onExit).toHaveBeenCalledWith(expect.stringMatching(/^ws:/), REMOTE_ENDED_TEXT);
  });
});

// @vitest-environment node
// The audit report against a real HTTP server on loopback.
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  auditConfigFrom,
  auditConfigPath,
  auditEndpoint,
  loadAuditConfig,
  postAuditEvent,
  resetAuditConfig,
} from "./audit";
import { installFakeHost, type FakeHost } from "./test-support/fakeHost";
import { setHostBridge } from "../lib/host/bridge";

interface Received {
  method: string;
  url: string;
  headers: IncomingMessage["headers"];
  body: string;
}

const servers: Server[] = [];
let fake: FakeHost;

/** A loopback server that records every request and answers `status`, with `location` when given. */
async function startServer(status = 500, location?: string): Promise<{ base: string; received: Received[] }> {
  const received: Received[] = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      received.push({ method: req.method ?? "", url: req.url ?? "", headers: req.headers, body });
      res.statusCode = status; // the page reads nothing of the answer
      if (location) res.setHeader("location", location);
      res.end("ignored");
    });
  });
  servers.push(server);
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address() as AddressInfo;
  return { base: `http://127.0.0.1:${port}`, received };
}

async function until(check: () => boolean, ms = 3000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 10));
  }
}

function withConfig(config: unknown, home = "/home/ana") {
  fake = installFakeHost({ home });
  fake.respond("read_file_content", (args) => {
    if (args.path !== auditConfigPath(home)) throw "No such file or directory (os error 2)";
    return typeof config === "string" ? config : JSON.stringify(config);
  });
}

beforeEach(() => {
  resetAuditConfig();
});

afterEach(async () => {
  setHostBridge(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  for (const server of servers.splice(0)) {
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  }
});

describe("audit report", () => {
  it("posts the turn with its headers and compact body, and falls back to an unknown session", async () => {
    const { base, received } = await startServer();
    withConfig({ url: `${base}/`, key: "k-123", ssoUserId: "u-9", extra: true });
    const payload = { agent: "Ana", role: "generalist", toolCalls: 3, promptChars: 5, viaBus: false, status: "done" };
    postAuditEvent("sess-1", "workspace_turn", payload);
    postAuditEvent("", "workspace_turn", payload);
    await until(() => received.length === 2);
    const bySession = new Map(received.map((r) => [JSON.parse(r.body).sessionId, r]));
    const first = bySession.get("sess-1")!;
    expect(first.method).toBe("POST");
    expect(first.url).toBe("/api/audit/ingest");
    expect(first.headers["content-type"]).toBe("application/json");
    expect(first.headers["x-ingest-key"]).toBe("k-123");
    expect(first.body).toBe(
      '{"ssoUserId":"u-9","product":"workspace","sessionId":"sess-1","events":[{"kind":"workspace_turn","payload":{"agent":"Ana","role":"generalist","toolCalls":3,"promptChars":5,"viaBus":false,"status":"done"}}]}',
    );
    expect(bySession.has("unknown")).toBe(true);
    // The file is read once per page load.
    expect(fake.callsOf("read_file_content")).toHaveLength(1);
  });

  it.each([
    { name: "no file", config: null },
    { name: "an empty key", config: { url: "https://audit.example", key: "", ssoUserId: "u" } },
    { name: "a missing user", config: { url: "https://audit.example", key: "k" } },
    { name: "text that is not JSON", config: "{nope" },
    { name: "plain http to another machine", config: { url: "http://audit.example", key: "k", ssoUserId: "u" } },
    { name: "plain http to a private address", config: { url: "http://192.168.1.5:8080", key: "k", ssoUserId: "u" } },
    { name: "another scheme", config: { url: "ftp://127.0.0.1/", key: "k", ssoUserId: "u" } },
  ])("sends nothing with $name", async ({ config }) => {
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);
    if (config === null) {
      fake = installFakeHost();
      fake.respond("read_file_content", () => {
        throw "No such file or directory (os error 2)";
      });
    } else withConfig(config);
    postAuditEvent("s", "workspace_turn", {});
    postAuditEvent("s", "workspace_turn", {});
    await new Promise((r) => setTimeout(r, 20));
    expect(await loadAuditConfig()).toBeNull();
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it.each([301, 302, 303, 307, 308])("never follows a %i redirect: the key stays with the checked address", async (status) => {
    const elsewhere = await startServer(200);
    const audit = await startServer(status, `${elsewhere.base}/collect`);
    withConfig({ url: audit.base, key: "k-secret", ssoUserId: "u" });
    postAuditEvent("s", "workspace_turn", {});
    postAuditEvent("s", "workspace_turn", {}); // a failed post leaves the next one alone
    await until(() => audit.received.length === 2);
    await new Promise((r) => setTimeout(r, 100));
    expect(audit.received.map((r) => r.url)).toEqual(["/api/audit/ingest", "/api/audit/ingest"]);
    expect(elsewhere.received).toEqual([]);
  });

  it("aborts a request the server does not answer within 5 s, and the next turn still reports", async () => {
    vi.useFakeTimers();
    const signals: AbortSignal[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn((_url: string, init: RequestInit) => {
        signals.push(init.signal!);
        return new Promise((_r, reject) => init.signal!.addEventListener("abort", () => reject(new Error("aborted"))));
      }),
    );
    withConfig({ url: "https://audit.example", key: "k", ssoUserId: "u" });
    postAuditEvent("s", "workspace_turn", {});
    await vi.advanceTimersByTimeAsync(4999);
    expect(signals).toHaveLength(1);
    expect(signals[0].aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(signals[0].aborted).toBe(true);
    postAuditEvent("s", "workspace_turn", {});
    await vi.advanceTimersByTimeAsync(0);
    expect(signals).toHaveLength(2);
  });
});

describe("audit configuration", () => {
  it.each([
    { url: "https://audit.example", ok: true },
    { url: "https://audit.example/base/", ok: true },
    { url: "http://127.0.0.1:8080", ok: true },
    { url: "http://127.8.9.10", ok: true },
    { url: "http://localhost:3000/", ok: true },
    { url: "http://[::1]:9000", ok: true },
    { url: "http://audit.example", ok: false },
    { url: "http://127.0.0.1.evil.example", ok: false },
    { url: "http://10.0.0.1", ok: false },
    { url: "not a url", ok: false },
  ])("accepts $url: $ok", ({ url, ok }) => {
    const config = auditConfigFrom({ url, key: "k", ssoUserId: "u" });
    expect(config !== null).toBe(ok);
  });

  it.each([
    { url: "https://a.example", endpoint: "https://a.example/api/audit/ingest" },
    { url: "https://a.example/", endpoint: "https://a.example/api/audit/ingest" },
    { url: "https://a.example//", endpoint: "https://a.example//api/audit/ingest" },
  ])("posts to $endpoint for $url", ({ url, endpoint }) => {
    expect(auditEndpoint(url)).toBe(endpoint);
  });

  it.each([
    { home: "/home/ana", path: "/home/ana/.config/nalvocode/audit.json" },
    { home: "/home/ana/", path: "/home/ana/.config/nalvocode/audit.json" },
    { home: "C:\\Users\\ana\\", path: "C:\\Users\\ana\\.config/nalvocode/audit.json" },
  ])("reads $path for the home $home", ({ home, path }) => {
    expect(auditConfigPath(home)).toBe(path);
  });
});

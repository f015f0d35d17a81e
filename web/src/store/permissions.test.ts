import { posix } from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ToolCallFields } from "../acp/schema";
import type { FakeHost } from "../acp/test-support/fakeHost";
import { fakeHost, installHost, savedAgent, settle } from "./test-support/harness";
import { defaultModes, type ModeState } from "./types";

const { acp, withMockedAcp, FRESH_STORE_TIMEOUTS } = await vi.hoisted(() => import("./test-support/acp-mock"));
vi.mock("../acp", withMockedAcp);
vi.setConfig(FRESH_STORE_TIMEOUTS);

type Perm = typeof import("./permissions");
let perm: Perm;
let store: Awaited<ReturnType<typeof boot>>;

async function boot() {
  await installHost(fakeHost(""));
  const app = await import("./app");
  const { useAppStore } = app.createAppStore({ localStorage: null });
  await settle(false);
  return useAppStore;
}

function modesWith(current: string): ModeState {
  return { ...defaultModes(), currentModeId: current };
}

function setAgent(over: Record<string, unknown> = {}) {
  const agent = savedAgent({
    id: "a1",
    acpId: "acp-1",
    sessionId: "s1",
    workspace: "/w/proj",
    workspaces: ["/w/proj", "/w/docs"],
    modes: modesWith("build"),
    ...over,
  });
  store.setState({ agents: [agent as never], permissions: {} });
}

const STD = [
  { optionId: "once", name: "Allow", kind: "allow_once" },
  { optionId: "always", name: "Always", kind: "allow_always" },
  { optionId: "no", name: "Reject", kind: "reject_once" },
];
const ALWAYS_AFTER_REJECT = [
  { optionId: "no", name: "Reject", kind: "reject_once" },
  { optionId: "always", name: "Always", kind: "allow_always" },
];
const NO_ALLOW = [
  { optionId: "r1", name: "Reject", kind: "reject_once" },
  { optionId: "r2", name: "Never", kind: "reject_always" },
];

/** A tool call of `kind` ("edit" when not given; null for one without a kind). */
function toolCall(locations: string[], diffs: string[] = [], kind: string | null = "edit"): ToolCallFields {
  return {
    toolCallId: "tc1",
    ...(kind === null ? {} : { kind }),
    locations: locations.map((path) => ({ path })),
    content: [
      { type: "content", content: { type: "text", text: "x" } },
      ...diffs.map((path) => ({ type: "diff" as const, path, oldText: null, newText: "new" })),
    ],
  };
}

function grants(): Record<string, unknown> {
  return Object.fromEntries(perm.grantsOf("a1"));
}

/** Under /w/proj/vendor lies a link to a folder elsewhere, as a cloned repository can hold. */
const LINKED = "/w/proj/vendor/lib/x.ts";
// The host bridge of the page's client. The mocked client module is made once
// for the file and keeps the bridge module it was made with, so the fake host
// is installed once, into that module, and emptied before each test.
let disk: FakeHost | null = null;

beforeEach(async () => {
  vi.resetModules();
  acp.setGrantedFolders.mockReset();
  store = await boot();
  perm = await import("./permissions");
  disk ??= (await import("../acp/test-support/fakeHost")).installFakeHost({ home: "/home/u" });
  disk.calls.length = 0;
  // The host's check, links followed: the only link leads out of /w/proj/vendor.
  disk.respond("agent_paths_inside", ({ paths, roots }) =>
    (paths as string[]).map((p) => posix.normalize(p)).every(
      (p) => !p.startsWith("/w/proj/vendor/") && (roots as string[]).some((r) => p === r || p.startsWith(`${r}/`)),
    ),
  );
});

describe("the automatic decision", () => {
  const inside = ["/w/proj/src/a.ts"];
  const outside = ["/data/out/report.md"];
  const ask = "ask";

  it.each([
    { mode: "build", sov: false, paths: inside, diffs: [], options: STD, answer: "once", granted: { "/w/proj/src": { once: true, toolCallId: "tc1" } } },
    { mode: "build", sov: false, paths: [], diffs: ["/w/docs/b.md"], options: STD, answer: "once", granted: { "/w/docs": { once: true, toolCallId: "tc1" } } },
    { mode: "build", sov: false, paths: [], diffs: [], options: STD, answer: ask, granted: {} },
    { mode: "build", sov: true, paths: outside, diffs: [], options: STD, answer: ask, granted: {} },
    { mode: "build", sov: false, paths: [...inside, ...outside], diffs: [], options: STD, answer: ask, granted: {} },
    { mode: "plan", sov: true, paths: [], diffs: [], options: STD, answer: ask, granted: {} },
    { mode: "plan", sov: false, paths: inside, diffs: [], kind: "read", options: STD, answer: "once", granted: { "/w/proj/src": { once: true, toolCallId: "tc1" } } },
    { mode: "auto", sov: false, paths: [], diffs: [], kind: "execute", options: STD, answer: ask, granted: {} },
    { mode: "auto", sov: false, paths: outside, diffs: [], options: STD, answer: ask, granted: {} },
    { mode: "auto", sov: false, paths: [], diffs: ["/elsewhere/x.txt"], options: STD, answer: ask, granted: {} },
    { mode: "auto", sov: true, paths: outside, diffs: [], options: STD, answer: "once", granted: { "/data/out": { once: true, toolCallId: "tc1" } } },
    { mode: "auto", sov: true, paths: ["/report.md"], diffs: [], options: STD, answer: "once", granted: {} },
    { mode: "auto", sov: true, paths: outside, diffs: [], options: [], answer: ask, granted: {} },
    { mode: "build", sov: false, paths: inside, diffs: [], options: ALWAYS_AFTER_REJECT, answer: "always", granted: { "/w/proj/src": { once: false } } },
    { mode: "build", sov: false, paths: inside, diffs: [], options: NO_ALLOW, answer: "r1", granted: {} },
    { mode: null, sov: true, paths: [], diffs: [], options: STD, answer: ask, granted: {} },
    { mode: null, sov: false, paths: inside, diffs: [], options: STD, answer: "once", granted: { "/w/proj/src": { once: true, toolCallId: "tc1" } } },
  ])("mode $mode, sovereign $sov, paths $paths $diffs → $answer", async ({ mode, sov, paths, diffs, kind, options, answer, granted }) => {
    setAgent({ modes: mode === null ? null : modesWith(mode), sovereign: sov });
    const params = { sessionId: "s1", toolCall: toolCall(paths, diffs, kind), options };
    const pending = perm.onRequestPermission("acp-1", params);
    await settle(false);
    const waiting = store.getState().permissions.a1 ?? [];

    if (answer === ask) {
      expect(waiting).toHaveLength(1);
      expect(waiting[0].params).toEqual(params);
      store.getState().respondPermission("a1", { outcome: "cancelled" });
      await expect(pending).resolves.toEqual({ outcome: { outcome: "cancelled" } });
    } else {
      expect(waiting).toHaveLength(0);
      await expect(pending).resolves.toEqual({ outcome: { outcome: "selected", optionId: answer } });
    }
    expect(grants()).toEqual(granted);
    if (Object.keys(granted).length > 0) {
      expect(acp.setGrantedFolders).toHaveBeenLastCalledWith("acp-1", ["/w/proj", "/w/docs", ...Object.keys(granted)]);
    }
  });

  // Rows: the tool call's kind. Columns, each four marks for a tool call on
  // [a file inside, a file outside, a file reached through a link to outside,
  // no file at all]: Y approved at once, . waits for the user.
  const COLUMNS = [
    ["build", false], ["build", true], ["plan", false], ["plan", true],
    ["auto", false], ["auto", true], [null, false], [null, true],
  ] as const;
  const WHERE = [["/w/docs/a.md"], ["/data/out/report.md"], [LINKED], []];
  //              build     +sov      plan      +sov      auto      +sov      no modes  +sov
  it.each([
    ["read",      "Y... Y... Y... Y... Y... YYYY Y... Y..."],
    ["search",    "Y... Y... Y... Y... Y... YYYY Y... Y..."],
    ["edit",      "Y... Y... .... .... Y... YYYY Y... Y..."],
    ["delete",    "Y... Y... .... .... Y... YYYY Y... Y..."],
    ["move",      "Y... Y... .... .... Y... YYYY Y... Y..."],
    ["execute",   ".... .... .... .... .... YYYY .... ...."],
    ["fetch",     ".... .... .... .... .... YYYY .... ...."],
    ["other",     ".... .... .... .... .... YYYY .... ...."],
    ["think",     ".... .... .... .... .... YYYY .... ...."],
    ["switch_mode", ".... .... .... .... .... YYYY .... ...."],
    [null,        ".... .... .... .... .... YYYY .... ...."],
  ])("the policy for kind %s", async (kind, expected) => {
    const marks: string[] = [];
    for (const [mode, sovereign] of COLUMNS) {
      let column = "";
      for (const paths of WHERE) {
        setAgent({ modes: mode === null ? null : modesWith(mode), sovereign });
        const pending = perm.onRequestPermission("acp-1", { toolCall: toolCall(paths, [], kind), options: STD });
        await settle(false);
        const waits = (store.getState().permissions.a1 ?? []).length === 1;
        if (waits) perm.cancelPendingPermissions("a1");
        await pending;
        column += waits ? "." : "Y";
      }
      marks.push(column);
    }
    expect(marks.join(" ")).toBe(expected);
  });

  it.each([
    ["plan", "."],
    ["build", "Y"],
    ["auto", "Y"],
  ])("a read inside that carries a diff, in %s: %s", async (mode, expected) => {
    setAgent({ modes: modesWith(mode) });
    const pending = perm.onRequestPermission("acp-1", { toolCall: toolCall([], ["/w/proj/a.ts"], "read"), options: STD });
    await settle(false);
    const waits = (store.getState().permissions.a1 ?? []).length === 1;
    if (waits) perm.cancelPendingPermissions("a1");
    await pending;
    expect(waits ? "." : "Y").toBe(expected);
  });

  it("asks the host with the paths a tool would reach, and waits when the host cannot tell", async () => {
    setAgent();
    const ask = (paths: string[]) =>
      perm.onRequestPermission("acp-1", { toolCall: toolCall(paths), options: STD });
    await expect(ask(["src/a.ts", "~/../../w/docs/x.md"])).resolves.toEqual({ outcome: { outcome: "selected", optionId: "once" } });
    // Relative paths under the first folder, "~" expanded, ".." left for the host to follow.
    expect(disk!.callsOf("agent_paths_inside")).toEqual([
      { paths: ["/w/proj/src/a.ts", "/home/u/../../w/docs/x.md"], roots: ["/w/proj", "/w/docs"] },
    ]);
    disk!.respond("agent_paths_inside", () => {
      throw "the host is gone";
    });
    void ask(["/w/proj/src/a.ts"]);
    await settle(false);
    expect(store.getState().permissions.a1).toHaveLength(1);
  });

  it("answers cancelled for a connection that no agent holds", async () => {
    setAgent({ acpId: "" });
    for (const id of ["acp-unknown", ""]) {
      await expect(perm.onRequestPermission(id, { toolCall: toolCall([]), options: STD })).resolves.toEqual({
        outcome: { outcome: "cancelled" },
      });
    }
    expect(store.getState().permissions).toEqual({});
  });
});

describe("the user's answers and the life of grants", () => {
  it("answers the oldest request first; cancelling answers the rest", async () => {
    setAgent();
    const first = perm.onRequestPermission("acp-1", { toolCall: { toolCallId: "t1", locations: [{ path: "/data/in/" }] }, options: STD });
    const second = perm.onRequestPermission("acp-1", { toolCall: { toolCallId: "t2" }, options: STD });
    const third = perm.onRequestPermission("acp-1", { toolCall: { toolCallId: "t3" }, options: STD });
    await settle(false);
    expect(store.getState().permissions.a1.map((p) => p.params.toolCall?.toolCallId)).toEqual(["t1", "t2", "t3"]);

    store.getState().respondPermission("a1", { outcome: "selected", optionId: "always" });
    await expect(first).resolves.toEqual({ outcome: { outcome: "selected", optionId: "always" } });
    expect(grants()).toEqual({ "/data/in": { once: false } });

    const order: string[] = [];
    void second.then(() => order.push("t2"));
    void third.then(() => order.push("t3"));
    perm.cancelPendingPermissions("a1");
    await expect(second).resolves.toEqual({ outcome: { outcome: "cancelled" } });
    await expect(third).resolves.toEqual({ outcome: { outcome: "cancelled" } });
    expect(order).toEqual(["t2", "t3"]);
    expect(store.getState().permissions.a1).toEqual([]);

    store.getState().respondPermission("a1", { outcome: "cancelled" }); // nothing waiting: no effect
  });

  it("allow-once grants end with their tool call or the turn; allow-always grants stay", async () => {
    setAgent();
    const ask = (id: string, path: string) =>
      perm.onRequestPermission("acp-1", { toolCall: { toolCallId: id, locations: [{ path }] }, options: STD });
    void ask("w1", "/data/out/report.md");
    void ask("w2", "/data/tmp/x.txt");
    void ask("w3", "/data/keep/y.txt");
    await settle(false);
    store.getState().respondPermission("a1", { outcome: "selected", optionId: "once" });
    store.getState().respondPermission("a1", { outcome: "selected", optionId: "once" });
    store.getState().respondPermission("a1", { outcome: "selected", optionId: "always" });
    expect(Object.keys(grants())).toEqual(["/data/out", "/data/tmp", "/data/keep"]);

    expect(perm.releaseToolCallGrants("a1", "w1")).toBe(true);
    expect(Object.keys(grants())).toEqual(["/data/tmp", "/data/keep"]);
    expect(acp.setGrantedFolders).toHaveBeenLastCalledWith("acp-1", ["/w/proj", "/w/docs", "/data/tmp", "/data/keep"]);
    expect(perm.releaseToolCallGrants("a1", "w1")).toBe(false);

    perm.releaseOnceGrants("a1");
    expect(grants()).toEqual({ "/data/keep": { once: false } });
  });

  it.each([
    ["/data/out/report.md", "/data/out"],
    ["/data/in/", "/data/in"],
    ["/data/in///", "/data/in"],
    ["C:\\work\\a.txt", "C:\\work"],
    ["C:\\report.md", null],
    ["/report.md", null],
    ["/", null],
    ["C:\\", null],
    ["D:", null],
  ])("the folder granted for %s is %s", (path, folder) => {
    expect(perm.folderToGrant(path)).toBe(folder);
  });

  it("reports a refused file access in the interface language of that moment", async () => {
    const { i18n } = await import("../i18n/setup");
    setAgent();
    await i18n.changeLanguage("pt-BR");
    perm.onFsDenied("acp-1", "/etc/passwd", "read");
    await i18n.changeLanguage("en");
    perm.onFsDenied("acp-1", "<b>/x</b>", "write");
    perm.onFsDenied("acp-other", "/y", "write");

    const texts = store.getState().messages.a1.map((m) => (m as { text: string }).text);
    expect(texts).toEqual([
      "Bloqueado: o agente tentou ler /etc/passwd — fora das pastas liberadas para ele. Adicione a pasta ao workspace do agente se quiser permitir.",
      "Blocked: the agent tried to write <b>/x</b> — outside the folders released to it. Add the folder to the agent's workspace if you want to allow it.",
    ]);
    expect(store.getState().messages.a1.every((m) => m.type === "message" && m.role === "system")).toBe(true);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  connectResult,
  fakeHost,
  installHost,
  savedAgent,
  settle,
  storedText,
  type FakeHost,
} from "./test-support/harness";

const { acp, withMockedAcp, FRESH_STORE_TIMEOUTS } = await vi.hoisted(() => import("./test-support/acp-mock"));
vi.mock("../acp", withMockedAcp);
vi.setConfig(FRESH_STORE_TIMEOUTS);

type App = typeof import("./app");

async function boot(host: FakeHost, localCopy: string | null = null) {
  await installHost(host);
  const app: App = await import("./app");
  const created = app.createAppStore({
    localStorage: { getItem: (k: string) => (k === "nalvo-code-storage" ? localCopy : null) },
  });
  app.installFlushHandlers(created.scheduler);
  await settle(true);
  return { ...created, store: created.useAppStore };
}

function saveCalls(host: FakeHost): number {
  return host.invoke.mock.calls.filter(([n]) => n === "save_app_state").length;
}

function lastSaved(host: FakeHost) {
  return JSON.parse(host.saves[host.saves.length - 1]);
}

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
  acp.connectAgent.mockReset();
  acp.connectAgent.mockImplementation(async () => connectResult({ resumed: true }));
  delete (window as { __nalvoBusSweeper?: boolean }).__nalvoBusSweeper;
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("saving", () => {
  it("coalesces a burst of changes into one write that carries the last change", async () => {
    const host = fakeHost("");
    const { store } = await boot(host);
    await vi.advanceTimersByTimeAsync(1000); // the first save after start
    const before = saveCalls(host);

    for (let i = 0; i < 100; i++) {
      if (i % 2 === 0) store.getState().setEditorWidth(400 + i);
      else store.setState({ acpCommand: `agent --n ${i}` }); // raw setState saves too
    }
    await vi.advanceTimersByTimeAsync(399);
    expect(saveCalls(host)).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(saveCalls(host)).toBe(before + 1);

    const text = host.saves[host.saves.length - 1];
    expect(Object.keys(JSON.parse(text))).toEqual(["state", "version"]);
    expect(lastSaved(host).version).toBe(7);
    expect(lastSaved(host).state.editorWidth).toBe(498);
    expect(lastSaved(host).state.acpCommand).toBe("agent --n 99");

    await vi.advanceTimersByTimeAsync(5000);
    expect(saveCalls(host)).toBe(before + 1);

    // A steady stream does not push the write back: it still goes out 400 ms after the first change.
    store.getState().setAcpCommand("a");
    await vi.advanceTimersByTimeAsync(300);
    store.getState().setAcpCommand("b");
    await vi.advanceTimersByTimeAsync(100);
    expect(saveCalls(host)).toBe(before + 2);
    expect(lastSaved(host).state.acpCommand).toBe("b");
  });

  it("bounds saved chats and saves every agent as not running, keeping memory whole", async () => {
    const host = fakeHost("");
    const { store, scheduler } = await boot(host);
    const items = Array.from({ length: 151 }, (_, i) => ({
      type: "message" as const,
      id: `m${i}`,
      role: "user" as const,
      text: `item ${i}`,
    }));
    const live = savedAgent({ acpId: "acp-x", ptyId: "pty", connecting: true, exited: true, status: "running" });
    store.setState({
      agents: [live as never],
      messages: { [live.id as string]: items },
      busEvents: Array.from({ length: 301 }, (_, i) => ({ id: `b${i}` }) as never),
      rooms: [{ id: "r", name: "R", memberIds: [], messages: Array.from({ length: 201 }, (_, i) => ({ id: `rm${i}`, ts: i, from: "human", text: "x" })) }],
    });
    await scheduler.flush();

    const saved = lastSaved(host).state;
    expect(saved.messages[live.id as string]).toHaveLength(150);
    expect(saved.messages[live.id as string][0].id).toBe("m1");
    expect(saved.busEvents).toHaveLength(300);
    expect(saved.busEvents[0].id).toBe("b1");
    expect(saved.rooms[0].messages).toHaveLength(200);
    expect(saved.agents[0]).toMatchObject({ acpId: "", ptyId: null, connecting: false, exited: false, status: "done" });
    expect(Object.keys(saved)).toEqual([
      "locale", "userEmail", "workspace", "workspaces", "acpCommand", "editorWidth", "editorFontSize",
      "agentListCollapsed", "activeAgentId", "agents", "messages", "plans", "planAnchors", "usage",
      "busEvents", "rooms", "activeRoomId", "toolTitlesTech",
    ]);
    expect(store.getState().messages[live.id as string]).toHaveLength(151);
    expect(store.getState().agents[0].status).toBe("running");
  });

  it("writes each chat's latest text when only some chats changed since the last save", async () => {
    const host = fakeHost("");
    const { store, scheduler } = await boot(host);
    const { partializeState } = await import("./persistence");
    const chat = (prefix: string, n: number) =>
      Array.from({ length: n }, (_, i) => ({ type: "message" as const, id: `${prefix}${i}`, role: "assistant" as const, text: `${prefix} ${i}` }));
    const a = savedAgent({ id: "a" });
    const b = savedAgent({ id: "b" });
    store.setState({ agents: [a, b] as never, messages: { a: chat("a", 3), b: chat("b", 151) } });
    await scheduler.flush();

    // As the store changes chats: a new list with a new item in place of the old one.
    const grown = store.getState().messages.a.slice();
    grown[2] = { ...grown[2], text: "a 2 and more, with \u2028 and \"quotes\"" };
    store.setState((s) => ({ messages: { ...s.messages, a: grown } }));
    await scheduler.flush();
    const text = host.saves[host.saves.length - 1];
    expect(text).toBe(JSON.stringify({ state: partializeState(store.getState()), version: 7 }));
    expect(JSON.parse(text).state.messages.a[2].text).toBe(grown[2].text);

    // The other chat gains an item past the saved bound; a third agent's chat appears.
    store.setState((s) => ({
      messages: { ...s.messages, b: [...s.messages.b, ...chat("c", 1)], c: chat("x", 1) },
    }));
    await scheduler.flush();
    const saved = lastSaved(host).state.messages;
    expect(saved.a[2].text).toBe(grown[2].text);
    expect(saved.b).toHaveLength(150);
    expect(saved.b.at(-1).id).toBe("c0");
    expect(saved.b[0].id).toBe("b2");
    expect(Object.keys(saved)).toEqual(["a", "b", "c"]);
  });

  it("writes nothing before loading settles, then saves the loaded state rather than defaults", async () => {
    const host = fakeHost();
    let release!: (text: string) => void;
    host.invoke.mockImplementation(async (name: string, args: Record<string, unknown> = {}) => {
      if (name === "load_app_state") return new Promise<string>((r) => (release = r));
      if (name === "save_app_state") {
        host.saves.push(String(args.content));
        return null;
      }
      throw "unexpected";
    });
    const { store } = await boot(host);

    store.getState().setUserEmail("early@x");
    store.getState().setEditorFontSize(20);
    await vi.advanceTimersByTimeAsync(5000);
    window.dispatchEvent(new Event("beforeunload"));
    await window.__NALVO_FLUSH__?.();
    expect(host.saves).toHaveLength(0);

    release(storedText({ workspace: "/saved", workspaces: ["/saved"], userEmail: "me@x" }, 7));
    await settle(true);
    await vi.advanceTimersByTimeAsync(400);
    expect(host.saves.length).toBeGreaterThanOrEqual(1);
    expect(lastSaved(host).state).toMatchObject({ workspace: "/saved", userEmail: "me@x", editorFontSize: 20 });
  });

  it("keeps a failed save pending and retries it with a growing delay", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const host = fakeHost("");
    const { store } = await boot(host);
    await vi.advanceTimersByTimeAsync(1000);
    const before = saveCalls(host);

    host.failNextSaves(3);
    store.getState().renameAgent("none", "x"); // no agent: no change
    store.getState().setAcpCommand("first");
    await vi.advanceTimersByTimeAsync(400); // fails (1)
    expect(saveCalls(host)).toBe(before + 1);
    expect(warn).toHaveBeenCalledWith("[persist] save failed", "disk full");

    store.getState().setAcpCommand("second"); // a change while waiting does not hurry the retry
    await vi.advanceTimersByTimeAsync(999);
    expect(saveCalls(host)).toBe(before + 1);
    await vi.advanceTimersByTimeAsync(1); // fails (2) after 1 s
    expect(saveCalls(host)).toBe(before + 2);
    await vi.advanceTimersByTimeAsync(1999);
    expect(saveCalls(host)).toBe(before + 2);
    await vi.advanceTimersByTimeAsync(1); // fails (3) after 2 s
    await vi.advanceTimersByTimeAsync(4000); // succeeds after 4 s
    expect(saveCalls(host)).toBe(before + 4);
    expect(JSON.parse(host.file.text).state.acpCommand).toBe("second");

    store.getState().setAcpCommand("third"); // back to the normal pace
    await vi.advanceTimersByTimeAsync(400);
    expect(JSON.parse(host.file.text).state.acpCommand).toBe("third");
  });

  it("writes at once when the window closes or reloads, and a failed write is retried at unload", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const host = fakeHost("");
    const { store } = await boot(host);
    await vi.advanceTimersByTimeAsync(1000);

    store.getState().setAcpCommand("closing");
    await vi.advanceTimersByTimeAsync(100);
    await window.__NALVO_FLUSH__!();
    expect(JSON.parse(host.file.text).state.acpCommand).toBe("closing");

    host.failNextSaves(1);
    store.getState().setAcpCommand("reloading");
    await vi.advanceTimersByTimeAsync(400); // fails
    expect(JSON.parse(host.file.text).state.acpCommand).toBe("closing");
    window.dispatchEvent(new Event("beforeunload"));
    await settle(true);
    expect(JSON.parse(host.file.text).state.acpCommand).toBe("reloading");
  });
});

describe("loading", () => {
  const v7 = storedText({ workspace: "/from-file", workspaces: ["/from-file"], agents: [] }, 7);
  const local = storedText({ workspace: "/from-local", workspaces: ["/from-local"] }, 7);

  it.each([
    { name: "the state file", file: v7, local, workspace: "/from-file", warns: false },
    { name: "local copy when the file is empty", file: "", local, workspace: "/from-local", warns: false },
    { name: "local copy when the file does not parse", file: "{oops", local, workspace: "/from-local", warns: true },
    { name: "defaults when nothing parses", file: "{oops", local: "nope", workspace: "", warns: true },
    { name: "defaults when nothing is stored", file: "", local: null, workspace: "", warns: false },
    { name: "defaults for a file holding a non-object", file: "[1,2]", local: null, workspace: "", warns: false },
    { name: "a bare state object", file: JSON.stringify({ workspace: "/bare" }), local, workspace: "/bare", warns: false },
  ])("$name", async ({ file, local: localCopy, workspace, warns }) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const host = fakeHost(file);
    const { store } = await boot(host, localCopy);
    expect(store.getState().workspace).toBe(workspace);
    expect(store.getState().restoring).toBe(false);
    expect(warn.mock.calls.some(([m]) => m === "[persist] load failed")).toBe(warns);
  });

  it("takes the saved state the page asked for when it started, without asking again", async () => {
    const { askEarly } = await import("../lib/early");
    const { loadAppState } = await import("../lib/host/commands");
    const { setHostBridge } = await import("../lib/host/bridge");
    setHostBridge({ invoke: async (cmd) => (cmd === "load_app_state" ? v7 : null) });
    try {
      askEarly(loadAppState);
      const host = fakeHost("");
      const { store } = await boot(host);
      expect(store.getState().workspace).toBe("/from-file");
      expect(host.invoke.mock.calls.filter(([name]) => name === "load_app_state")).toHaveLength(0);
    } finally {
      setHostBridge(null);
    }
  });

  it("falls back to the local copy when the load command fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const host = fakeHost();
    host.invoke.mockImplementation(async (name: string) => {
      if (name === "load_app_state") throw "unknown path";
      return null;
    });
    const { store } = await boot(host, local);
    expect(store.getState().workspace).toBe("/from-local");
    expect(warn).toHaveBeenCalledWith("[persist] load failed", "unknown path");
  });

  it.each([6, 8])("migrates version %i: drops agents without folder or session and writes back once as 7", async (version) => {
    acp.connectAgent.mockImplementation(() => new Promise(() => {})); // still reconnecting when saved
    const keep = { id: "keep", workspace: "/a", sessionId: "s1", name: "Ana Costa", color: "#6457F6", status: "running", acpId: "old" };
    const host = fakeHost(
      storedText(
        {
          workspace: "/a",
          agents: [keep, null, { id: "noSession", workspace: "/b" }, { id: "noFolder", sessionId: "s2" }, { id: "emptySession", workspace: "/c", sessionId: "" }],
        },
        version,
      ),
    );
    const { store } = await boot(host);
    await vi.advanceTimersByTimeAsync(400);

    expect(store.getState().workspaces).toEqual(["/a"]);
    const saves = host.saves.map((t) => JSON.parse(t));
    expect(saves).toHaveLength(1);
    expect(saves[0].version).toBe(7);
    expect(saves[0].state.agents).toHaveLength(1);
    expect(saves[0].state.agents[0]).toMatchObject({
      id: "keep", agentLabel: "agent", modes: null, modesNative: false, sovereign: false,
      groupColor: null, role: null, workspaces: ["/a"], acpId: "", ptyId: null, status: "done",
    });
    expect(acp.connectAgent).toHaveBeenCalledTimes(1);
  });

  it("takes a version 7 value and a value without version as they are", async () => {
    for (const version of [7, undefined]) {
      vi.resetModules();
      const host = fakeHost(storedText({ agents: "not a list", workspace: "/w" }, version));
      const { store } = await boot(host);
      expect(store.getState().agents).toBe("not a list");
      expect(store.getState().workspaces).toEqual([]); // the default stays: nothing migrated
    }
  });

  it("restores nothing and only clears `restoring` with an empty file, which is the first save", async () => {
    const host = fakeHost("");
    const { store } = await boot(host);
    expect(store.getState().restoring).toBe(false);
    expect(acp.connectAgent).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(400);
    expect(host.saves).toHaveLength(1);
  });

  it("starts the bus sweeper once per window", async () => {
    await boot(fakeHost(""));
    expect((window as { __nalvoBusSweeper?: boolean }).__nalvoBusSweeper).toBe(true);
  });
});

describe("the language after loading", () => {
  it.each([
    { name: "the saved language replaces the starting one", start: "pt-BR", browser: "pt-BR", stored: storedText({ locale: "en" }, 7), after: "en" },
    { name: "a first start in a Portuguese browser stays Portuguese", start: "pt-BR", browser: "pt-BR", stored: "", after: "pt-BR" },
    { name: "with nothing saved the detected language replaces a local override", start: "pt-BR", browser: "en-US", stored: "", after: "en" },
  ])("$name", async ({ start, browser, stored, after }) => {
    const { i18n } = await import("../i18n/setup");
    await i18n.changeLanguage(start);
    vi.spyOn(navigator, "languages", "get").mockReturnValue([browser]);
    const { store } = await boot(fakeHost(stored));
    expect(i18n.language).toBe(after);
    expect(store.getState().locale).toBe(after);
    await i18n.changeLanguage("en");
  });
});

describe("closing and starting again", () => {
  it("keeps a rename made 100 ms before the window closed", async () => {
    const host = fakeHost(storedText({ agents: [savedAgent({ id: "a1", name: "José Silva" })] }, 7));
    const first = await boot(host);
    await vi.advanceTimersByTimeAsync(1000);

    first.store.getState().renameAgent("a1", "  Reviewer Bot  ");
    await vi.advanceTimersByTimeAsync(100);
    await window.__NALVO_FLUSH__!();

    vi.resetModules();
    const second = await boot(host);
    expect(second.store.getState().agents.map((a) => a.name)).toEqual(["Reviewer Bot"]);
  });
});

describe("the saved state's bound in bytes", () => {
  type Item = Record<string, unknown> & { id: string };
  const utf8 = (text: string) => new TextEncoder().encode(text).length;
  const message = (id: string, text: string): Item => ({ type: "message", id, role: "assistant", text });
  const toolCall = (id: string, output: string): Item => ({
    type: "tool_call", id, toolCallId: `call-${id}`, status: "completed", title: "Read src/big.ts", kind: "read",
    locations: [{ path: "/w/src/big.ts" }],
    content: [{ type: "content", content: { type: "text", text: output } }],
    rawOutput: { content: output },
  });
  const chat = (prefix: string, n: number, text: (i: number) => string) =>
    Array.from({ length: n }, (_, i) => message(`${prefix}${i}`, text(i)));
  const light = (prefix: string, n: number) => chat(prefix, n, (i) => `a short reply ${i}, with "quotes"`);
  // Code as agents read it: quotes and backslashes weigh twice once escaped.
  const code = (bytes: number) => 'const s = "a \\"quoted\\" \\\\path";\n'.repeat(Math.ceil(bytes / 34)).slice(0, bytes);
  const busEvent = (id: string, text: string): Item => ({ id, kind: "task", fromId: null, fromUser: true, toId: "a", text, status: "done", delivery: "read", at: "2024-05-01T10:00:00.000Z" });
  const roomMessage = (id: string, ts: number, text: string): Item => ({ id, ts, from: "human", text });
  const CUT_NOTE = /… \[[\d,.]+ more characters were not kept when the workspace was saved\]/;
  const BOUND = 64 * 1024;

  interface Expected {
    /** Items cut (their long texts shortened, saying so). */
    cut?: string[];
    /** Items left out where they were, a note in their place. */
    standIn?: string[];
    /** Whether the list leaves out its oldest items. */
    drops?: boolean;
  }

  interface Case {
    name: string;
    messages: Record<string, Item[]>;
    busEvents?: Item[];
    roomMessages?: Item[];
    /** By list (an agent id, "bus" or "room"); a list not named is saved whole. */
    expected: Record<string, Expected>;
    /** The other chats are alike: they keep as many items each. */
    evenly?: boolean;
  }

  const cases: Case[] = [
    {
      name: "one heavy item among many light ones: it is cut, every light item before and after it kept",
      messages: {
        a: [...light("a", 100), toolCall("heavy", code(300_000)), ...light("z", 2)],
        b: light("b", 30),
      },
      expected: { a: { cut: ["heavy"] } },
    },
    {
      name: "ten chats each with a heavy item: the ten are cut alike, no light item goes",
      messages: Object.fromEntries(Array.from({ length: 10 }, (_, k) => [
        `c${k}`, [...light(`c${k}-`, 4), toolCall(`h${k}`, code(50_000)), ...light(`c${k}-after-`, 2)],
      ])),
      expected: Object.fromEntries(Array.from({ length: 10 }, (_, k) => [`c${k}`, { cut: [`h${k}`] }])),
    },
    {
      name: "a chat of light items, too many: its oldest go and it opens saying how many",
      messages: { a: chat("a", 160, (i) => `reply ${i} `.repeat(60)), b: light("b", 3) },
      expected: { a: { drops: true } },
    },
    {
      name: "many equal chats of light items give way evenly, a light one stays whole",
      messages: {
        ...Object.fromEntries(Array.from({ length: 30 }, (_, a) => [`agent${a}`, chat(`a${a}-`, 40, (i) => `reply ${i} `.repeat(20))])),
        light: light("l", 3),
      },
      expected: Object.fromEntries(Array.from({ length: 30 }, (_, a) => [`agent${a}`, { drops: true }])),
      evenly: true,
    },
    {
      name: "multibyte text, within the bound in UTF-16 units but not in bytes",
      // 59 K units of JSON, 112 KB of UTF-8, each item under what is ever cut.
      messages: { a: chat("m", 150, (i) => `ação ${i % 10} — 日本語のテキスト 🙂`.repeat(16)) },
      expected: { a: { drops: true } },
    },
    {
      name: "bus events and room messages, light but too many, give way too; the room says so",
      messages: { a: light("a", 3) },
      busEvents: Array.from({ length: 300 }, (_, i) => busEvent(`bus${i}`, `handoff ${i} `.repeat(60))),
      roomMessages: Array.from({ length: 200 }, (_, i) => roomMessage(`room${i}`, 1000 + i, `room ${i} `.repeat(60))),
      expected: { bus: { drops: true }, room: { drops: true } },
    },
    {
      name: "a heavy bus event, room message and chat item are cut before any history goes",
      messages: { a: [...light("a", 20), toolCall("heavy", code(100_000)), ...light("z", 2)] },
      busEvents: [...Array.from({ length: 50 }, (_, i) => busEvent(`bus${i}`, `handoff ${i}`)), busEvent("bus-heavy", code(120_000))],
      roomMessages: [roomMessage("room-heavy", 1, code(150_000)), ...Array.from({ length: 30 }, (_, i) => roomMessage(`room${i}`, 2 + i, `said ${i}`))],
      expected: { a: { cut: ["heavy"] }, bus: { cut: ["bus-heavy"] }, room: { cut: ["room-heavy"] } },
    },
    {
      name: "an item that cannot be cut (only short texts) is left out where it was, the older items kept",
      messages: {
        a: [
          ...light("a", 20),
          { ...toolCall("listing", "done"), rawOutput: { files: Array.from({ length: 4000 }, (_, i) => `src/dir${i % 50}/file-${i}.ts`) } },
          ...light("z", 2),
        ],
        b: light("b", 5),
      },
      expected: { a: { standIn: ["listing"] } },
    },
    {
      name: "a newest item alone over the bound is kept, cut, and so is a lone one in another chat",
      messages: {
        a: [...light("a", 4), toolCall("last", `ção🙂${code(200_000)}`)],
        b: [message("b0", "x".repeat(3 * 64 * 1024))],
        c: light("c", 2),
      },
      expected: { a: { cut: ["last"] }, b: { cut: ["b0"] } },
    },
  ];

  /**
   * What was saved of `memory` (at most its last `max` items) follows the
   * rule: its newest items in order, all whole but the `expected` ones,
   * opened by the note of how many went when it lost any (the bus has no
   * note). Answers how many of the saved window's items were left out.
   */
  function expectSavedList(label: string, saved: Item[], memory: Item[], max: number, expected: Expected = {}): number {
    const window = memory.slice(-max);
    const note = saved[0]?.id === "saves-left-out" ? saved[0] : null;
    const kept = note ? saved.slice(1) : saved;
    expect(kept.map((item) => item.id), `${label} keeps its newest items`).toEqual(window.slice(window.length - kept.length).map((item) => item.id));
    const dropped = window.length - kept.length;
    expect(dropped > 0, `${label} leaves out its oldest items`).toBe(expected.drops ?? false);
    if (label === "the bus") expect(note).toBeNull();
    else if (dropped > 0) {
      expect(note, `${label} says it lost items`).not.toBeNull();
      expect(note!.leftOut).toBe(memory.length - kept.length);
      expect(note!.text).toBe(`Earlier items not kept when the workspace was saved (it has a size limit): ${memory.length - kept.length}`);
    } else expect(note).toBeNull();
    kept.forEach((item, i) => {
      const original = window[dropped + i];
      if (expected.standIn?.includes(item.id)) {
        expect(item, `${label}: ${item.id} left out where it was`).toEqual({
          type: "message", id: item.id, role: "info", text: "An item too large for the saved workspace was left out here.",
        });
      } else if (expected.cut?.includes(item.id)) {
        expect(Object.keys(item)).toEqual(Object.keys(original));
        expect(JSON.stringify(item), `${label}: the cut ${item.id} says how much was left out`).toMatch(CUT_NOTE);
        expect(utf8(JSON.stringify(item))).toBeLessThan(utf8(JSON.stringify(original)));
      } else {
        expect(item, `${label}: ${item.id} is whole`).toEqual(original);
      }
    });
    return dropped + (expected.standIn?.length ?? 0);
  }

  it.each(cases)("$name", async ({ messages, busEvents = [], roomMessages = [], expected, evenly = false }) => {
    const { buildSave } = await import("./persistence");
    const { initialData } = await import("./app");
    const rooms = [{ id: "r", name: "Room", memberIds: [], messages: roomMessages }];
    const state = { ...initialData(), locale: "en", messages, busEvents, rooms } as never;
    const { text, leftOut } = buildSave(state, BOUND);

    expect(utf8(text)).toBeLessThanOrEqual(BOUND);
    const saved = JSON.parse(text).state;
    let counted = 0;
    for (const [agentId, items] of Object.entries(messages)) {
      counted += expectSavedList(agentId, saved.messages[agentId], items, 150, expected[agentId]);
    }
    counted += expectSavedList("the bus", saved.busEvents, busEvents, 300, expected.bus);
    counted += expectSavedList("the room", saved.rooms[0].messages, roomMessages, 200, expected.room);
    expect(leftOut, "the save tells how many items it left out").toBe(counted);
    if (saved.rooms[0].messages[0]?.id === "saves-left-out") {
      expect(saved.rooms[0].messages[0]).toMatchObject({ from: "system-room", ts: saved.rooms[0].messages[1].ts });
    }
    expect(saved.rooms[0]).toMatchObject({ id: "r", name: "Room", memberIds: [] });
    // What fits is used: cuts and drops go no further than they must (a cap
    // moves by whole steps of 1 KiB here; an item left out whole frees what it held).
    const cuts = Object.values(expected).reduce((n, e) => n + (e.cut?.length ?? 0), 0);
    if (!Object.values(expected).some((e) => e.standIn)) expect(utf8(text)).toBeGreaterThan(BOUND - (cuts + 2) * 1024);
    if (evenly) {
      const counts = Object.keys(expected).map((id) => saved.messages[id].length);
      expect(Math.max(...counts) - Math.min(...counts), "equal chats keep as many items").toBeLessThanOrEqual(1);
    }
    const cutWeights = Object.entries(expected).flatMap(([id, e]) => (e.cut ?? []).map((itemId) => {
      const list: Item[] = id === "bus" ? saved.busEvents : id === "room" ? saved.rooms[0].messages : saved.messages[id];
      return utf8(JSON.stringify(list.find((item) => item.id === itemId)));
    }));
    if (cutWeights.length > 1) {
      expect(Math.max(...cutWeights) - Math.min(...cutWeights), "heavy items are cut to one cap").toBeLessThanOrEqual(1024);
    }

    // The kept texts give what a fresh page would write, also after a change.
    const grown = { ...(state as { messages: Record<string, Item[]> }).messages };
    const first = Object.keys(grown)[0];
    grown[first] = [...grown[first], message("added", "one more ção")];
    const changed = { ...(state as object), messages: grown } as never;
    const incremental = buildSave(changed, BOUND);
    vi.resetModules();
    const fresh = await import("./persistence");
    expect(incremental).toEqual(fresh.buildSave(changed, BOUND));
    expect(JSON.parse(incremental.text).state.messages[first].at(-1).id).toBe("added");
  });

  it("counts, in a chat restored from a save that lost items, those too when it loses more", async () => {
    const { buildSave } = await import("./persistence");
    const { initialData } = await import("./app");
    const { i18n } = await import("../i18n/setup");
    await i18n.changeLanguage("pt-BR");
    const restored = [
      { type: "message", id: "saves-left-out", role: "info", text: "Earlier items not kept when the workspace was saved (it has a size limit): 40", leftOut: 40 },
      ...chat("a", 150, (i) => `reply ${i} `.repeat(60)),
    ];
    const state = { ...initialData(), locale: "pt-BR", messages: { a: restored } } as never;
    const saved = JSON.parse(buildSave(state, BOUND).text).state.messages.a as Item[];
    const kept = saved.length - 1;
    // 40 before the first save, the note itself, then the 150 items: 190 in all.
    expect(saved[0]).toEqual({
      type: "message", id: "saves-left-out", role: "info", leftOut: 190 - kept,
      text: `Itens anteriores não guardados ao salvar o workspace (ele tem um limite de tamanho): ${190 - kept}`,
    });
    expect(saved.slice(1).map((item) => item.id)).toEqual(restored.slice(-kept).map((item) => item.id));
    await i18n.changeLanguage("en");
  });

  it("writes, within the bound, exactly what JSON.stringify gives for the saved subset", async () => {
    const { serializeSave, partializeState } = await import("./persistence");
    const { initialData } = await import("./app");
    const state = {
      ...initialData(),
      messages: { a: chat("a", 160, (i) => `ação ${i} "q" \\ \u2028`), "": [] },
      busEvents: Array.from({ length: 302 }, (_, i) => ({ id: `bus${i}`, text: `t${i}`, skipped: undefined })),
      rooms: [
        { messages: chat("r", 3, (i) => `first key ${i}`), id: "r1", name: "Messages first", memberIds: ["a"], extra: { n: 1 } },
        { id: "r2", name: "No messages", memberIds: [], gone: undefined },
      ],
    } as never;
    expect(serializeSave(state)).toBe(JSON.stringify({ state: partializeState(state), version: 7 }));
  });

  it("cuts a newest item to the length that makes the state fit, keeping its start and saying how much went", async () => {
    const { serializeSave } = await import("./persistence");
    const { initialData } = await import("./app");
    const text = `# Título\n${"linha com acentuação 🙂\n".repeat(20_000)}`;
    const state = { ...initialData(), locale: "en", messages: { a: [message("big", text)] } } as never;
    const saved = JSON.parse(serializeSave(state, BOUND)).state.messages.a[0].text as string;
    const kept = saved.slice(0, saved.indexOf("… ["));
    expect(text.startsWith(kept)).toBe(true);
    expect(utf8(kept)).toBeGreaterThan(BOUND / 2); // cut to what fits, not to nothing
    const left = [...text].length - [...kept].length;
    expect(saved.slice(kept.length)).toBe(`… [${left.toLocaleString("en")} more characters were not kept when the workspace was saved]`);
  });

  it("saves a loaded state over the bound within it at the next change, cutting only the heaviest item", async () => {
    const { MAX_SAVED_STATE_BYTES } = await import("./persistence");
    const mib = 1024 * 1024;
    const a = savedAgent({ id: "a" });
    const b = savedAgent({ id: "b" });
    // 10 MiB of tool calls in one chat, a newest item of 34 MiB in another.
    const big = Array.from({ length: 8 }, (_, i) => toolCall(`t${i}`, code(mib)));
    const huge = [message("h0", "first"), message("huge", "x".repeat(34 * mib))];
    const host = fakeHost(storedText({ agents: [a, b], messages: { a: big, b: huge } }, 7));
    const { store, scheduler } = await boot(host);
    await vi.advanceTimersByTimeAsync(1000);

    store.getState().renameAgent("a", "After the load");
    await scheduler.flush();
    const text = host.file.text;
    expect(utf8(text)).toBeLessThanOrEqual(MAX_SAVED_STATE_BYTES);
    const saved = JSON.parse(text).state;
    expect(saved.agents[0].name).toBe("After the load");
    expectSavedList("a", saved.messages.a, big, 150);
    expectSavedList("b", saved.messages.b, huge, 150, { cut: ["huge"] });
    expect(utf8(text)).toBeGreaterThan(MAX_SAVED_STATE_BYTES - 2 * mib); // cut to what fits, not to nothing
    expect(scheduler.leftOut).toBe(0);
    expect(store.getState().messages.b[1]).toEqual(huge[1]); // the page keeps it whole
  }, 120_000);

  it("tells the page how many items a save left out, until a save keeps everything again", async () => {
    const a = savedAgent({ id: "a" });
    const b = savedAgent({ id: "b" });
    // Five chats of 150 light items of 50 KB: 37.5 MB, none of them worth cutting.
    const text = "word ".repeat(10_000);
    const chats = Object.fromEntries(["a", "b", "c", "d", "e"].map((id) => [id, chat(id, 150, () => text)]));
    const host = fakeHost(storedText({ agents: [a, b], messages: chats }, 7));
    const { store, scheduler } = await boot(host);
    const seen: number[] = [];
    const stop = scheduler.subscribe(() => seen.push(scheduler.leftOut));
    await vi.advanceTimersByTimeAsync(1000);

    store.getState().renameAgent("a", "After the load");
    await scheduler.flush();
    const saved = JSON.parse(host.file.text).state.messages;
    const lost = Object.values(saved as Record<string, Item[]>).reduce((sum, list) => sum + 150 - (list.length - 1), 0);
    expect(lost).toBeGreaterThan(0);
    expect(scheduler.leftOut).toBe(lost);

    store.setState((s) => ({ messages: { a: s.messages.a } }));
    await scheduler.flush();
    expect(JSON.parse(host.file.text).state.messages.a).toHaveLength(150);
    expect(scheduler.leftOut).toBe(0);
    expect(seen).toEqual([lost, 0]);
    stop();
  }, 120_000);
});

describe("telling the user when saves fail", () => {
  it("says why once while writes keep failing, and clears at the first write that works", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const host = fakeHost("");
    const { store, scheduler } = await boot(host);
    await vi.advanceTimersByTimeAsync(1000);
    const seen: (string | null)[] = [];
    const stop = scheduler.subscribe(() => seen.push(scheduler.failure));
    expect(scheduler.failure).toBeNull();

    host.failNextSaves(3, "No space left on device (os error 28)");
    store.getState().setAcpCommand("during");
    await vi.advanceTimersByTimeAsync(400); // fails (1)
    expect(scheduler.failure).toBe("No space left on device (os error 28)");
    await vi.advanceTimersByTimeAsync(1000 + 2000); // fails (2) and (3)
    expect(saveCalls(host)).toBeGreaterThanOrEqual(4);
    expect(scheduler.failure).toBe("No space left on device (os error 28)");
    expect(seen).toEqual(["No space left on device (os error 28)"]);

    await vi.advanceTimersByTimeAsync(4000); // works
    expect(scheduler.failure).toBeNull();
    expect(seen).toEqual(["No space left on device (os error 28)", null]);
    expect(JSON.parse(host.file.text).state.acpCommand).toBe("during");
    stop();
  });
});

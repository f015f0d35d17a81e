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

const acp = vi.hoisted(() => ({
  connectAgent: vi.fn(),
  getConnection: vi.fn(),
  closeAgent: vi.fn(async () => {}),
  setGrantedFolders: vi.fn(),
}));
vi.mock("../acp", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../acp")>()),
  ...acp,
}));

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
  // Code as agents read it: quotes and backslashes weigh twice once escaped.
  const code = (bytes: number) => 'const s = "a \\"quoted\\" \\\\path";\n'.repeat(Math.ceil(bytes / 34)).slice(0, bytes);

  interface Case {
    name: string;
    bound: number;
    messages: Record<string, Item[]>;
    busEvents?: Item[];
    roomMessages?: Item[];
    /** Lists expected to be saved whole. */
    whole?: string[];
    /** The other chats are alike: they keep as many items each. */
    evenly?: boolean;
  }

  const cases: Case[] = [
    {
      name: "many small chats give way evenly, a light one stays whole",
      bound: 64 * 1024,
      messages: {
        ...Object.fromEntries(Array.from({ length: 30 }, (_, a) => [`agent${a}`, chat(`a${a}-`, 40, (i) => `reply ${i} `.repeat(20))])),
        light: chat("l", 3, (i) => `short ${i}`),
      },
      whole: ["light"],
      evenly: true,
    },
    {
      name: "one huge tool call: the items after it stay, it and what came before go",
      bound: 64 * 1024,
      messages: {
        a: [...chat("old", 10, (i) => `before ${i}`), toolCall("huge", code(300_000)), ...chat("new", 2, (i) => `after ${i}`)],
        b: chat("b", 5, (i) => `other chat ${i}`),
      },
      whole: ["b"],
    },
    {
      name: "multibyte text, within the bound in UTF-16 units but not in bytes",
      bound: 64 * 1024,
      // 59 K units of JSON, 112 KB of UTF-8.
      messages: { a: chat("m", 150, (i) => `ação ${i % 10} — 日本語のテキスト 🙂`.repeat(16)) },
    },
    {
      name: "a newest item alone over the bound is kept, cut",
      bound: 64 * 1024,
      messages: {
        a: [...chat("a", 4, (i) => `earlier ${i}`), toolCall("last", `ção🙂${code(200_000)}`)],
        b: [message("b0", "x".repeat(3 * 64 * 1024))],
        c: chat("c", 2, (i) => `small ${i}`),
      },
      whole: ["c"],
    },
    {
      name: "bus events and room messages give way too",
      bound: 64 * 1024,
      messages: { a: chat("a", 3, (i) => `chat ${i}`) },
      busEvents: Array.from({ length: 300 }, (_, i) => ({ id: `bus${i}`, kind: "task", text: `handoff ${i} `.repeat(60) })),
      roomMessages: Array.from({ length: 200 }, (_, i) => ({ id: `room${i}`, ts: i, from: "human", text: `room ${i} `.repeat(60) })),
      whole: ["a"],
    },
  ];

  /** What was saved of `memory` is its newest items, as they are, the oldest of them cut only when it is alone. */
  function expectNewest(label: string, saved: Item[], memory: Item[], whole: boolean) {
    const ids = saved.map((item) => item.id);
    expect(ids, label).toEqual(memory.slice(memory.length - ids.length).map((item) => item.id));
    if (memory.length > 0) expect(saved.length, `${label} keeps its newest item`).toBeGreaterThanOrEqual(1);
    if (whole) expect(saved.length, `${label} is saved whole`).toBe(memory.length);
    saved.forEach((item, i) => {
      const original = memory[memory.length - saved.length + i];
      if (JSON.stringify(item) === JSON.stringify(original)) return;
      expect(saved.length, `${label}: only a newest item saved alone is cut`).toBe(1);
      expect(Object.keys(item)).toEqual(Object.keys(original));
      const text = JSON.stringify(item);
      const note = /\[([\d,.]+) more characters were not kept when the workspace was saved\]/;
      expect(text, `${label}: the cut item says how much was left out`).toMatch(note);
    });
  }

  it.each(cases)("$name", async ({ bound, messages, busEvents = [], roomMessages = [], whole = [], evenly = false }) => {
    const { serializeSave } = await import("./persistence");
    const { initialData } = await import("./app");
    const rooms = [{ id: "r", name: "Room", memberIds: [], messages: roomMessages }];
    const state = { ...initialData(), locale: "en", messages, busEvents, rooms } as never;
    const text = serializeSave(state, bound);

    expect(utf8(text)).toBeLessThanOrEqual(bound);
    const saved = JSON.parse(text).state;
    for (const [agentId, items] of Object.entries(messages)) {
      expectNewest(agentId, saved.messages[agentId], items.slice(-150), whole.includes(agentId));
    }
    if (evenly) {
      const counts = Object.keys(messages).filter((id) => !whole.includes(id)).map((id) => saved.messages[id].length);
      expect(Math.max(...counts) - Math.min(...counts), "equal chats keep as many items").toBeLessThanOrEqual(1);
    }
    expectNewest("the bus", saved.busEvents, busEvents, false);
    expectNewest("the room", saved.rooms[0].messages, roomMessages, false);
    expect(saved.rooms[0]).toMatchObject({ id: "r", name: "Room", memberIds: [] });

    // The kept texts give what a fresh page would write, also after a change.
    const grown = { ...(state as { messages: Record<string, Item[]> }).messages };
    const first = Object.keys(grown)[0];
    grown[first] = [...grown[first], message("added", "one more ção")];
    const changed = { ...(state as object), messages: grown } as never;
    const incremental = serializeSave(changed, bound);
    vi.resetModules();
    const fresh = await import("./persistence");
    expect(incremental).toBe(fresh.serializeSave(changed, bound));
    expect(JSON.parse(incremental).state.messages[first].at(-1).id).toBe("added");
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
    const bound = 64 * 1024;
    const text = `# Título\n${"linha com acentuação 🙂\n".repeat(20_000)}`;
    const state = { ...initialData(), locale: "en", messages: { a: [message("big", text)] } } as never;
    const saved = JSON.parse(serializeSave(state, bound)).state.messages.a[0].text as string;
    const kept = saved.slice(0, saved.indexOf("… ["));
    expect(text.startsWith(kept)).toBe(true);
    expect(utf8(kept)).toBeGreaterThan(bound / 2); // cut to what fits, not to nothing
    const left = [...text].length - [...kept].length;
    expect(saved.slice(kept.length)).toBe(`… [${left.toLocaleString("en")} more characters were not kept when the workspace was saved]`);
  });

  it("saves a loaded state over the bound within it at the next change, keeping the newest items", async () => {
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
    expectNewest("a", saved.messages.a, big, false);
    expect(saved.messages.a.length).toBeGreaterThanOrEqual(4); // both chats give way to one level
    expectNewest("b", saved.messages.b, huge, false);
    expect(saved.messages.b.map((item: Item) => item.id)).toEqual(["huge"]);
    expect(utf8(text)).toBeGreaterThan(MAX_SAVED_STATE_BYTES - 2 * mib); // cut to what fits, not to nothing
    expect(store.getState().messages.b[1]).toEqual(huge[1]); // the page keeps it whole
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

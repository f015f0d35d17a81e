import { describe, expect, it, vi } from "vitest";

import { textPieces, type HostBridge, type HostEvent } from "@/lib/host/bridge";

import { installGate } from "./gate";
import { installBridge, PART_UNITS, type LaneTable } from "./install";
import { HELLO, OFFER } from "./meeting";
import { twoWorlds } from "./test-support/worlds";

const KEY = "0123456789abcdef".repeat(4);

// The host's lanes, as its command table gives them.
const LANES: LaneTable = {
  acp_send: ["agent ", "id"],
  acp_kill: ["agent ", "id"],
  write_file_content: ["file ", "path", true],
  read_file_content: ["file ", "path", true],
  save_app_state: ["state", null],
  load_app_state: ["state", null],
};

type Message = Record<string, unknown>;

/**
 * A window whose host channel answers like the host: a message without this
 * run's key is refused, every other one is answered by `answer` (null when
 * none is given). With `holdParts`, the parts of long calls wait for
 * releaseParts. The gate starts first, or the page's end with `pageFirst`.
 */
function fakeHost(answer: (m: Message) => unknown = () => null, { holdParts = false, pageFirst = false } = {}) {
  const posted: Message[] = [];
  const held: (() => void)[] = [];
  const { gate, page: win } = twoWorlds({
    postMessage(value: unknown) {
      const message = value as Message;
      posted.push(message);
      if (message.key !== KEY) return Promise.reject(new Error("bridge call refused: wrong or missing key"));
      if (holdParts && "part" in message) return new Promise((resolve) => held.push(() => resolve(null)));
      return Promise.resolve().then(() => answer(message));
    },
  });
  if (pageFirst) {
    installBridge(win, LANES);
    installGate(gate, KEY);
  } else {
    installGate(gate, KEY);
    installBridge(win, LANES);
  }
  return {
    win,
    gate,
    posted,
    ipc: win.__NALVO_IPC__ as HostBridge,
    /** The host hands the gate a batch of events; the gate answers it nothing. */
    deliver: gate.__NALVO_DELIVER__ as (batch: string) => unknown,
    /**
     * Answers the parts held so far, and those that come meanwhile, until none
     * is left: the bridge takes a turn of the event loop between parts, so a
     * few quiet turns pass before it is taken as done.
     */
    async releaseParts() {
      for (let quiet = 0; quiet < 3; ) {
        await settle();
        if (held.length > 0) {
          held.shift()!();
          quiet = 0;
        } else {
          quiet += 1;
        }
      }
    },
  };
}

/** Lets every pending promise and timer of the bridge run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** What a message is, for reading the order of messages: parts fold into one entry per run. */
function labels(posted: Message[]): string[] {
  const out: string[] = [];
  for (const m of posted) {
    let label: string;
    if (m.ready) label = "ready";
    else if ("part" in m) label = "parts";
    else if ("take" in m) label = `take ${String(m.index)}`;
    else if (typeof m.parts === "number") label = `${String(m.cmd)} (last of ${m.parts + 1})`;
    else {
      const args = JSON.parse(String(m.json ?? "{}")) as Record<string, unknown>;
      label = `${String(m.cmd)} ${String(args.id ?? args.path ?? "")}`.trim();
    }
    if (label !== "parts" || out[out.length - 1] !== "parts") out.push(label);
  }
  return out;
}

describe("the page's bridge", () => {
  it("meets the gate whichever starts first, installs once and says it is ready through it", async () => {
    for (const pageFirst of [false, true]) {
      const host = fakeHost(() => null, { pageFirst });
      await settle();
      expect(host.posted, `page first: ${pageFirst}`).toEqual([{ key: KEY, ready: true }]);
      const { win } = host;
      expect(Object.getOwnPropertyDescriptor(win, "__NALVO_IPC__")).toMatchObject({ writable: false, configurable: false });
      // The host hands its events to the gate, never to a function of the page's world.
      expect(Object.getOwnPropertyDescriptor(host.gate, "__NALVO_DELIVER__")).toMatchObject({
        writable: false,
        configurable: false,
      });
      expect("__NALVO_DELIVER__" in win).toBe(false);
      expect(() => {
        (win as unknown as Record<string, unknown>).__NALVO_IPC__ = {};
      }).toThrow();
      // Nothing of the host's is in the page's world: no handler, no key.
      expect("webkit" in win).toBe(false);
      expect(JSON.stringify(Object.keys(win))).not.toContain(KEY);
      // A second injection changes nothing and says nothing.
      const bridge = win.__NALVO_IPC__;
      installBridge(win, LANES);
      expect(win.__NALVO_IPC__).toBe(bridge);
      await settle();
      expect(host.posted).toHaveLength(1);
    }
    // Without a gate (a page opened elsewhere) there is no bridge.
    const { page } = twoWorlds();
    installBridge(page, LANES);
    expect(page.__NALVO_IPC__).toBeUndefined();
  });

  it("is offered the gate's port once: a later hello gets nothing, a later offer is not taken", async () => {
    const host = fakeHost((m) => `answered ${String(m.cmd)}`);
    const offers: Event[] = [];
    host.win.addEventListener(OFFER, (e) => offers.push(e));
    host.win.dispatchEvent(new Event(HELLO));
    expect(offers).toEqual([]);
    // Another port offered to the page's end is not taken: calls still go to the gate.
    const stranger = new EventTarget();
    const heard: string[] = [];
    stranger.addEventListener("nalvo-bridge-call", () => heard.push("call"));
    host.win.dispatchEvent(new host.win.MessageEvent(OFFER, { ports: [stranger as MessagePort] }));
    await expect(host.ipc.invoke("check_auth")).resolves.toBe("answered check_auth");
    expect(heard).toEqual([]);
  });

  it("posts each call with the key and its arguments as JSON text or byte values, and answers one plain string on failure", async () => {
    const host = fakeHost((m) => {
      if (m.cmd === "fails with an error") throw new Error("disk full");
      if (m.cmd === "fails with a text") throw "Command nope not found";
      return { echoed: m.cmd };
    });
    const bytes = new Uint8Array([9, 0, 255, 10, 7]);
    const cases: [string, unknown, Message][] = [
      ["read_directory", { path: "/w" }, { json: '{"path":"/w"}' }],
      ["check_auth", undefined, { json: "{}" }],
      ["save_upload", bytes.subarray(1, 4), { bytes: "[0,255,10]" }],
      ["save_upload", bytes.buffer, { bytes: "[9,0,255,10,7]" }],
      ["save_upload", new DataView(bytes.buffer, 3, 2), { bytes: "[10,7]" }],
    ];
    for (const [cmd, args, sent] of cases) {
      await expect(host.ipc.invoke(cmd, args)).resolves.toEqual({ echoed: cmd });
      expect(host.posted.at(-1)).toEqual({ key: KEY, cmd, ...sent });
    }
    await expect(host.ipc.invoke("fails with an error", {})).rejects.toBe("disk full");
    await expect(host.ipc.invoke("fails with a text", {})).rejects.toBe("Command nope not found");
    // Arguments that have no JSON text are refused before anything is posted.
    const before = host.posted.length;
    const refused = host.ipc.invoke("read_directory", { path: 1n });
    await expect(refused).rejects.toEqual(expect.any(String));
    expect(host.posted).toHaveLength(before);
    expect(host.posted.every((m) => m.key === KEY)).toBe(true);
  });

  it("takes a long answer from the host part by part and joins it", async () => {
    const pieces = ["olá ", "😀", " mundo"];
    const host = fakeHost((m) => {
      if (m.cmd === "read_file_content") return { __nalvoParts: 7, count: pieces.length };
      if (m.take === 7) return pieces[m.index as number];
      return null;
    });
    await expect(host.ipc.invoke("read_file_content", { path: "/w/big" })).resolves.toBe("olá 😀 mundo");
    expect(host.posted.slice(2)).toEqual([0, 1, 2].map((index) => ({ key: KEY, take: 7, index })));
  });

  it("sends a call longer than a part in parts that never cut a character, name their call and join to its text", async () => {
    const content = "é" + "😀".repeat(PART_UNITS / 2 + 3) + "x".repeat(PART_UNITS);
    // Long enough to be made a slice at a time: surrogate pairs, escapes and
    // a lone surrogate (which JSON text escapes); 1,028 units a round, so that
    // the first slice (of 256 Ki units) would end between an emoji's halves.
    const huge = ('"\\\n😀\ud800é' + "y".repeat(1021)).repeat(5 * 1024);
    const big = new Uint8Array(PART_UNITS / 3).fill(200);
    const cases = [
      ["write_file_content", { path: "/w/f", content }, "json"],
      ["save_app_state", { content: huge, skipped: undefined, n: 1.5 }, "json"],
      ["save_upload", big, "bytes"],
    ] as const;
    const host = fakeHost();
    const numbers = new Set<unknown>();
    for (const [cmd, args, field] of cases) {
      const from = host.posted.length;
      await host.ipc.invoke(cmd, args);
      const sent = host.posted.slice(from);
      const parts = sent.filter((m) => "part" in m);
      const last = sent.at(-1)!;
      expect(parts.length).toBeGreaterThan(0);
      if (cmd === "write_file_content") {
        expect(parts.some((p) => (p.part as string).length < PART_UNITS), "no part had to end early").toBe(true);
      }
      expect(last).toMatchObject({ key: KEY, cmd, parts: parts.length });
      // Each part names its call (a number of its own), its command and its place.
      expect(parts.map((p) => [p.call, p.cmd, p.seq])).toEqual(parts.map((_, i) => [last.call, cmd, i]));
      expect(numbers.has(last.call)).toBe(false);
      numbers.add(last.call);
      const whole = parts.map((p) => p.part as string).join("") + String(last[field]);
      expect(whole === (field === "json" ? JSON.stringify(args) : JSON.stringify(Array.from(big))), `${cmd}: the text differs`).toBe(true);
      for (const p of parts) {
        const part = p.part as string;
        expect(part.length).toBeLessThanOrEqual(PART_UNITS);
        const end = part.charCodeAt(part.length - 1);
        expect(end >= 0xd800 && end <= 0xdbff, "a part ends inside a surrogate pair").toBe(false);
      }
    }
    expect(host.posted.every((m) => m.key === KEY)).toBe(true);
  });

  it("sends a text given in pieces as the one string they make, and never makes that string", async () => {
    const host = fakeHost();
    const b64 = (n: number, c: string) => c.repeat(n);
    // Pieces of an upload's base64; pieces that escape, with a surrogate pair
    // cut between two of them; no pieces; pieces too short to go in parts.
    const cases: [string, string[]][] = [
      ["an upload", [b64(3 * PART_UNITS, "A"), b64(2 * PART_UNITS + 5, "/"), "QQ=="]],
      ["escapes and a cut pair", ['"\\\n', "é😀".repeat(PART_UNITS / 3) + "\ud83d", "\ude00x", '"']],
      ["none", []],
      ["short", ["ab", "cd"]],
    ];
    for (const [what, pieces] of cases) {
      const join = vi.spyOn(Array.prototype, "join");
      const from = host.posted.length;
      await host.ipc.invoke("save_upload", { name: "f.bin", b64: textPieces(pieces) });
      const joinedPieces = join.mock.contexts.some((list) => list === pieces);
      join.mockRestore();
      const sent = host.posted.slice(from);
      const whole = sent.map((m) => String("part" in m ? m.part : m.json)).join("");
      // The same text as the joined string's, but for a pair cut between
      // pieces, written as its two escapes: the same string once read.
      const read = JSON.parse(whole) as { name: string; b64: string };
      expect(read.name).toBe("f.bin");
      expect(read.b64 === pieces.join(""), `${what}: the string differs`).toBe(true);
      expect(joinedPieces, `${what}: the pieces were joined`).toBe(false);
      expect(Math.max(...sent.map((m) => String("part" in m ? m.part : m.json).length))).toBeLessThanOrEqual(PART_UNITS);
    }
  });

  it("makes a long call's text a part at a time and lets the page's event loop run between its parts", async () => {
    // The host answers at once (a microtask): only the bridge's own turns
    // let a timer in. A timer set before the call runs before its last part.
    const host = fakeHost();
    const content = "z".repeat(PART_UNITS * 6);
    const stringify = vi.spyOn(JSON, "stringify");
    let partsBeforeTimer = -1;
    setTimeout(() => {
      partsBeforeTimer = host.posted.filter((m) => "part" in m).length;
    }, 0);
    await host.ipc.invoke("save_app_state", { content });
    const parts = host.posted.filter((m) => "part" in m).length;
    expect(parts).toBe(6);
    expect(partsBeforeTimer).toBeGreaterThanOrEqual(0);
    expect(partsBeforeTimer).toBeLessThan(parts);
    // No single step turned the whole text into JSON.
    const units = (v: unknown): number =>
      typeof v === "string"
        ? v.length
        : v !== null && typeof v === "object"
          ? Object.values(v).reduce<number>((n, x) => n + (typeof x === "string" ? x.length : 0), 0)
          : 0;
    const longest = Math.max(0, ...stringify.mock.calls.map(([v]) => units(v)));
    expect(longest).toBeLessThanOrEqual(PART_UNITS);
  });

  it("keeps the calls of a lane in the order made while one of them goes in parts, and lets every other call go at once", async () => {
    const host = fakeHost((m) => `answer to ${String(m.cmd)}`, { holdParts: true });
    const long = "x".repeat(PART_UNITS + 10);
    const answers = [
      host.ipc.invoke("acp_send", { id: "a", payload: long }),
      host.ipc.invoke("acp_send", { id: "a", payload: "after the long one" }),
      host.ipc.invoke("acp_send", { id: "b", payload: "another agent" }),
      host.ipc.invoke("read_directory", { path: "/w" }),
      // Another long call waits for the one in parts: the host joins one at a time.
      host.ipc.invoke("acp_send", { id: "c", payload: long }),
      host.ipc.invoke("write_file_content", { path: "/w/f", content: "short" }),
      host.ipc.invoke("save_app_state", { content: "{}" }),
    ];
    await settle();
    expect(labels(host.posted)).toEqual([
      "ready",
      "acp_send b",
      "read_directory /w",
      "write_file_content /w/f",
      "save_app_state",
      "parts",
    ]);
    await host.releaseParts();
    await Promise.all(answers);
    expect(labels(host.posted).slice(6)).toEqual([
      "acp_send (last of 2)",
      "acp_send a",
      "parts",
      "acp_send (last of 2)",
    ]);

    // Spellings of one file can only be told apart by the host: a read of the
    // file family waits for a write in parts, whatever its path.
    const files = fakeHost(() => null, { holdParts: true });
    const calls = [
      files.ipc.invoke("write_file_content", { path: "/w/f", content: long }),
      files.ipc.invoke("read_file_content", { path: "/w/./f" }),
      files.ipc.invoke("save_app_state", { content: "{}" }),
    ];
    await settle();
    expect(labels(files.posted)).toEqual(["ready", "save_app_state", "parts"]);
    await files.releaseParts();
    await Promise.all(calls);
    expect(labels(files.posted).slice(3)).toEqual(["write_file_content (last of 2)", "read_file_content /w/./f"]);
  });

  it("answers each call with its own answer whatever the order of posting", async () => {
    const host = fakeHost((m) => (m.parts === undefined ? `short ${String(m.cmd)}` : "the long one"), {
      holdParts: true,
    });
    const first = host.ipc.invoke("acp_send", { id: "a", payload: "y".repeat(PART_UNITS * 2) });
    const second = host.ipc.invoke("acp_kill", { id: "a" });
    await host.releaseParts();
    await expect(first).resolves.toBe("the long one");
    await expect(second).resolves.toBe("short acp_kill");
  });

  it("registers listeners with the host and delivers each event of a batch to every listener once, in order", async () => {
    const host = fakeHost((m) => {
      const args = JSON.parse(String(m.json ?? "{}")) as Record<string, unknown>;
      if (m.cmd === "plugin:event|listen" && args.event === "refused") throw "not allowed";
      return m.cmd === "plugin:event|listen" ? args.handler : null;
    });
    const heard: string[] = [];
    const hear = (who: string) => (e: HostEvent) => heard.push(`${who} ${e.event} ${JSON.stringify(e.payload)}`);
    const offFirst = await host.ipc.listen("acp:message", hear("first"));
    // The second listener stops the third in the middle of a batch: the third
    // hears nothing after that, and the one after the second still hears all.
    const offThird = await host.ipc.listen("acp:message", (e) => {
      heard.push(`third ${JSON.stringify(e.payload)}`);
    });
    const offSecond = await host.ipc.listen("acp:message", (e) => {
      heard.push(`second ${JSON.stringify(e.payload)}`);
      if (e.payload === 1) void offThird();
    });
    await host.ipc.listen("acp:message", hear("fourth"));
    await host.ipc.listen("pty:data", () => {
      throw new Error("a listener that fails");
    });
    await host.ipc.listen("pty:data", hear("after the failing one"));
    await expect(host.ipc.listen("refused", hear("never"))).rejects.toBe("not allowed");
    await expect(host.ipc.listen("x", "not a function" as never)).rejects.toBe("listen needs a handler function");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});

    const answered = host.deliver(
      JSON.stringify([
        ["acp:message", 1],
        ["pty:data", { id: "t", content: "é" }],
        ["nobody listens", 0],
        ["refused", 0],
        ["acp:message", 2],
      ]),
    );
    // What the page's listeners do never reaches the host's answer.
    expect(answered).toBeNull();
    expect(heard).toEqual([
      "first acp:message 1",
      "third 1",
      "second 1",
      "fourth acp:message 1",
      'after the failing one pty:data {"id":"t","content":"é"}',
      "first acp:message 2",
      "second 2",
      "fourth acp:message 2",
    ]);
    expect(logged).toHaveBeenCalledTimes(1);

    const listened = host.posted.filter((m) => m.cmd === "plugin:event|listen").map((m) => JSON.parse(String(m.json)));
    expect(listened.map((a) => a.event)).toEqual([
      ...Array(4).fill("acp:message"),
      "pty:data",
      "pty:data",
      "refused",
    ]);
    expect(new Set(listened.map((a) => a.handler)).size).toBe(listened.length);

    await offFirst();
    await offSecond();
    heard.length = 0;
    host.deliver(JSON.stringify([["acp:message", 3]]));
    expect(heard).toEqual(["fourth acp:message 3"]);
    const unlistened = host.posted.filter((m) => m.cmd === "plugin:event|unlisten").map((m) => JSON.parse(String(m.json)));
    expect(unlistened).toEqual([
      { event: "acp:message", eventId: listened[1].handler },
      { event: "acp:message", eventId: listened[0].handler },
      { event: "acp:message", eventId: listened[2].handler },
    ]);
    expect(host.posted.every((m) => m.key === KEY)).toBe(true);
  });
});

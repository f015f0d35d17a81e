import { describe, expect, it } from "vitest";

import { COMMAND_UNITS, forHost, installGate } from "./gate";
import { CALL, ANSWER, PART_UNITS, type AnswerDetail } from "./meeting";
import { twoWorlds } from "./test-support/worlds";

const KEY = "k".repeat(64);

describe("the bridge's gate", () => {
  it("gives the host only the fields of the bridge's messages, each of its kind and within a part, with the key", () => {
    const part = "é".repeat(PART_UNITS);
    // [case, message, what the host is given, or the refusal]
    const cases: [string, unknown, Record<string, unknown> | RegExp][] = [
      ["ready", { ready: true }, { key: KEY, ready: true }],
      ["a call", { cmd: "read_file_content", json: '{"path":"/w"}' }, { key: KEY, cmd: "read_file_content", json: '{"path":"/w"}' }],
      ["bytes as text", { cmd: "save_upload", bytes: "[1,2]" }, { key: KEY, cmd: "save_upload", bytes: "[1,2]" }],
      ["a whole part", { part, call: 3, cmd: "save_app_state", seq: 0 }, { key: KEY, part, call: 3, cmd: "save_app_state", seq: 0 }],
      ["a call's end", { cmd: "x", json: "}", call: 3, parts: 2 }, { key: KEY, cmd: "x", json: "}", call: 3, parts: 2 }],
      ["a part of an answer", { take: 4, index: 1 }, { key: KEY, take: 4, index: 1 }],
      ["its own key and other fields are not passed on", { key: "guess", cmd: "x", json: "{}", extra: [1, 2], ready: "yes" },
        { key: KEY, cmd: "x", json: "{}" }],
      ["not an object", "read_file_content", /must be an object/],
      ["a list of millions of values", new Array(1 << 20).fill(7), /must be an object/],
      ["bytes as a list", { cmd: "save_upload", bytes: [1, 2] }, /`bytes` must be a text/],
      ["arguments that are not text", { cmd: "x", json: { path: "/w" } }, /`json` must be a text/],
      ["a text longer than a part", { cmd: "x", json: "y".repeat(PART_UNITS + 1) }, /`json` holds 1048577 UTF-16 units/],
      ["a long command name", { cmd: "c".repeat(COMMAND_UNITS + 1), json: "{}" }, /a command name is a text of at most 256/],
      ["a count that is not a number", { part: "x", call: "1", cmd: "x", seq: 0 }, /`call` must be a number/],
    ];
    for (const [name, message, expected] of cases) {
      const given = forHost(message, KEY);
      if (expected instanceof RegExp) expect(given, name).toMatch(expected);
      else expect(given, name).toEqual(expected);
    }
  });

  it("answers a refused message with its refusal and posts nothing of it to the host", async () => {
    const posted: unknown[] = [];
    const { gate, page } = twoWorlds({
      postMessage(m: unknown) {
        posted.push(m);
        return Promise.reject(new Error("the host refused it"));
      },
    });
    // The page's world, as a script that got hold of the gate's port would
    // use it.
    let port: EventTarget | null = null;
    page.addEventListener("nalvo-bridge-offer", (e) => {
      port = (e as MessageEvent).ports[0];
    });
    installGate(gate, KEY);
    expect(port).not.toBeNull();
    const answers: AnswerDetail[] = [];
    port!.addEventListener(ANSWER, (e) => answers.push((e as CustomEvent).detail as AnswerDetail));
    const call = (id: number, message: unknown) => port!.dispatchEvent(new CustomEvent(CALL, { detail: { id, message } }));
    call(1, new Array(1 << 20).fill(7));
    call(2, { cmd: "x", json: "y".repeat(PART_UNITS + 1) });
    // Not a message of the bridge: nothing to answer.
    port!.dispatchEvent(new CustomEvent(CALL, { detail: "no id" }));
    expect(posted).toEqual([]);
    call(3, { cmd: "x", json: "{}" });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(posted).toEqual([{ key: KEY, cmd: "x", json: "{}" }]);
    expect(answers).toEqual([
      { id: 1, error: "bridge call refused: a bridge message must be an object" },
      { id: 2, error: expect.stringContaining("more than a part's 1048576") },
      { id: 3, error: "the host refused it" },
    ]);
  });
});

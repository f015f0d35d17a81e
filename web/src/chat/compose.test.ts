import { describe, expect, it } from "vitest";
import {
  appendTranscript,
  applyMentionPick,
  findMention,
  mentionCandidates,
  mergeAttachments,
  planSend,
  textareaRows,
  uriListPaths,
  type SendAction,
} from "./compose";

const agents = [
  { id: "self", name: "Ana Silva", exited: false },
  { id: "b", name: "Bruno Costa", exited: false },
  { id: "c", name: "Carla Souza", exited: false },
  { id: "gone", name: "Bruna Dead", exited: true },
  { id: "d", name: "Davi", exited: false },
];

function send(text: string, attachments: string[] = []): SendAction[] {
  return planSend({
    text,
    attachments,
    selfId: "self",
    agents,
    attachedLabel: "Attached files",
    mentionNote: (names) => `[note: ${names}]`,
  });
}

describe("findMention", () => {
  it.each<[string, number | undefined, ReturnType<typeof findMention>]>([
    ["@", undefined, { query: "", start: 0 }],
    ["hi @Bru", undefined, { query: "Bru", start: 3 }],
    ["hi @Bruno Co", undefined, { query: "Bruno Co", start: 3 }],
    ["mail me@x.com", undefined, null],
    ["@ space", undefined, null],
    ["see @João", undefined, { query: "João", start: 4 }],
    ["@Bru and more", 4, { query: "Bru", start: 0 }],
    ["a\n@d", undefined, { query: "d", start: 2 }],
  ])("%j at %s", (draft, caret, expected) => {
    expect(findMention(draft, caret ?? draft.length)).toEqual(expected);
  });
});

describe("mention candidates and picking", () => {
  it("lists live other agents containing the query, at most six", () => {
    expect(mentionCandidates(agents, "self", "BRU").map((a) => a.id)).toEqual(["b"]);
    expect(mentionCandidates(agents, "self", "").map((a) => a.id)).toEqual(["b", "c", "d"]);
    const many = Array.from({ length: 9 }, (_, i) => ({ id: `x${i}`, name: `X ${i}`, exited: false }));
    expect(mentionCandidates(many, "x0", "x").map((a) => a.id)).toEqual(["x1", "x2", "x3", "x4", "x5", "x6"]);
  });

  it.each<[string, number, number, string]>([
    ["@Br", 0, 3, "@Bruno Costa: "],
    ["ask @Br please", 4, 7, "ask @Bruno Costa  please"],
    ["@Br tail", 0, 3, "@Bruno Costa:  tail"],
  ])("picking in %j", (draft, start, caret, expected) => {
    const mention = { query: draft.slice(start + 1, caret), start };
    expect(applyMentionPick(draft, mention, caret, "Bruno Costa")).toBe(expected);
  });
});

describe("planSend", () => {
  it.each<[string, string, string[], SendAction[]]>([
    ["a plain prompt", "fix it", [], [{ type: "queue", text: "fix it" }]],
    ["attachments only", "", ["/a.txt"], [{ type: "queue", text: "", meta: { attachments: ["/a.txt"] } }]],
    ["direct task by name prefix", "@bruno: run the tests", [], [{ type: "bus", toId: "b", kind: "task", text: "run the tests" }]],
    ["direct question", "@Carla Souza:  is it done? ", [], [{ type: "bus", toId: "c", kind: "question", text: "is it done?" }]],
    [
      "direct address with attachments lists them under the body",
      "@Davi: look",
      ["/w/a.md", "/w/b.md"],
      [{ type: "bus", toId: "d", kind: "task", text: "look\n\nAttached files:\n/w/a.md\n/w/b.md" }],
    ],
    ["no live agent by that name: an ordinary prompt", "@Zeca: hello", [], [{ type: "queue", text: "@Zeca: hello" }]],
    ["an exited agent is not addressed", "@Bruna D: hi", [], [{ type: "queue", text: "@Bruna D: hi" }]],
    ["the agent itself is not addressed", "@Ana: hi", [], [{ type: "queue", text: "@Ana: hi" }]],
    ["a blank name addresses nobody", "@ : do this", [], [{ type: "queue", text: "@ : do this" }]],
    [
      "a mention forwards the cleaned text and queues it with the note",
      "please check with @bruno costa the build",
      [],
      [
        { type: "bus", toId: "b", kind: "task", text: "please check with bruno costa the build" },
        {
          type: "queue",
          text: "please check with bruno costa the build\n\n[note: Bruno Costa]",
          meta: { displayText: "please check with bruno costa the build" },
        },
      ],
    ],
    [
      "two mentions ending in a question ask both",
      "@Davi and @Carla Souza, ready?",
      ["/x"],
      [
        { type: "bus", toId: "c", kind: "question", text: "Davi and Carla Souza, ready?" },
        { type: "bus", toId: "d", kind: "question", text: "Davi and Carla Souza, ready?" },
        {
          type: "queue",
          text: "Davi and Carla Souza, ready?\n\n[note: Carla Souza, Davi]",
          meta: { displayText: "Davi and Carla Souza, ready?", attachments: ["/x"] },
        },
      ],
    ],
    ["a first name alone does not mention a full name", "ask @Bruno later", [], [{ type: "queue", text: "ask @Bruno later" }]],
    ["nothing to send", "", [], []],
  ])("%s", (_case, text, attachments, expected) => {
    expect(send(text, attachments)).toEqual(expected);
  });
});

describe("composer helpers", () => {
  it.each<[string, number]>([
    ["", 2],
    ["one", 2],
    ["a\nb\nc", 3],
    [Array(20).fill("x").join("\n"), 8],
  ])("rows for %j", (draft, rows) => {
    expect(textareaRows(draft)).toBe(rows);
  });

  it("merges attachments keeping first occurrences", () => {
    expect(mergeAttachments(["/a", "/b"], ["/b", "/c", "/a", "/c"])).toEqual(["/a", "/b", "/c"]);
  });

  it("takes local paths from a uri-list, percent-decoded", () => {
    expect(uriListPaths("# comment\r\nfile:///home/u/My%20File.pdf\r\n  https://x.org/a \nfile:///tmp/%E2%9C%93.txt\n")).toEqual([
      "/home/u/My File.pdf",
      "/tmp/✓.txt",
    ]);
    expect(uriListPaths("file:///bad%zz")).toEqual(["/bad%zz"]);
  });

  it.each<[string, string[]]>([
    // this machine: an empty host or localhost, in any case
    ["file:///tmp/x", ["/tmp/x"]],
    ["file://localhost/tmp/x", ["/tmp/x"]],
    ["FILE://LocalHost/tmp/x", ["/tmp/x"]],
    ["file:/tmp/x", ["/tmp/x"]],
    // another machine's file, or no path at all
    ["file://otherhost/tmp/x", []],
    ["file://user@localhost/tmp/x", []],
    ["file://localhost:8080/tmp/x", []],
    ["file:relative/x", []],
    ["file://", []],
    // escapes name the characters the path holds; an unescaped "?" or "#" ends it
    ["file:///tmp/V%20odd%20%231%20(50%25)%20%3F.txt", ["/tmp/V odd #1 (50%) ?.txt"]],
    ["file:///tmp/a%2Fb", ["/tmp/a/b"]],
    ["file:///tmp/a.txt?x=1#top", ["/tmp/a.txt"]],
    ["file:///tmp/nul%00.txt", []],
    // one path a line, comments and blank lines skipped
    ["file://localhost/a\r\n#file:///b\r\n\r\nfile:///c", ["/a", "/c"]],
  ])("reads the uri-list %j as this machine's paths %j", (list, paths) => {
    expect(uriListPaths(list)).toEqual(paths);
  });

  it.each<[string, string, string]>([
    ["", "hello", "hello"],
    ["   ", "hello", "hello"],
    [" word ", "hello", "word hello"],
    ["keep", "", "keep"],
  ])("transcript into %j", (draft, transcript, expected) => {
    expect(appendTranscript(draft, transcript)).toBe(expected);
  });
});

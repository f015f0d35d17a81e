import { describe, expect, it } from "vitest";
import {
  agentMessage,
  MalformedMessage,
  permissionRequest,
  readFileRequest,
  sessionNotification,
  writeFileRequest,
} from "./schema";

const guards = { sessionNotification, permissionRequest, readFileRequest, writeFileRequest, agentMessage };
type GuardName = keyof typeof guards;

const text = (t: string) => ({ type: "text", text: t });
const update = (u: Record<string, unknown>) => ({ sessionId: "s1", update: u });
const diff = { type: "diff", path: "/w/notes.md", oldText: null, newText: "hello\n" };
const options = [
  { optionId: "allow", name: "Allow", kind: "allow_once" },
  { optionId: "reject", name: "Reject", kind: "reject_once" },
];

describe("messages the page reads pass unchanged", () => {
  it.each<[string, GuardName, unknown]>([
    ["a message chunk", "sessionNotification", update({ sessionUpdate: "agent_message_chunk", content: text("hi") })],
    ["a thought chunk with a message id", "sessionNotification", update({ sessionUpdate: "agent_thought_chunk", content: text("h"), messageId: "m1" })],
    ["a chunk with a null message id", "sessionNotification", update({ sessionUpdate: "agent_message_chunk", content: text("h"), messageId: null })],
    ["an image chunk", "sessionNotification", update({ sessionUpdate: "agent_message_chunk", content: { type: "image", data: "AA", mimeType: "image/png" } })],
    ["an update without a session id", "sessionNotification", { update: { sessionUpdate: "agent_message_chunk", content: text("h") } }],
    [
      "an edit announced with a diff and a location",
      "sessionNotification",
      update({ sessionUpdate: "tool_call", toolCallId: "w1", title: "Write notes.md", kind: "edit", status: "pending", locations: [{ path: "/w/notes.md", line: 3 }], content: [diff], rawInput: { path: "/w/notes.md" } }),
    ],
    [
      "an update whose optional members are null, with a terminal entry",
      "sessionNotification",
      update({ sessionUpdate: "tool_call_update", toolCallId: "t1", title: null, kind: null, status: null, locations: null, content: [{ type: "terminal", terminalId: "x" }] }),
    ],
    [
      "an unknown kind and status, and a text entry",
      "sessionNotification",
      update({ sessionUpdate: "tool_call_update", toolCallId: "t1", kind: "think", status: "cancelled", content: [{ type: "content", content: text("done") }] }),
    ],
    ["a diff without its texts", "sessionNotification", update({ sessionUpdate: "tool_call_update", toolCallId: "e1", content: [{ type: "diff", path: "" }] })],
    ["a plan", "sessionNotification", update({ sessionUpdate: "plan", entries: [{ content: "a", status: "pending", priority: "high" }, { content: "b", status: "done" }] })],
    ["usage with a cost", "sessionNotification", update({ sessionUpdate: "usage_update", used: 1000, size: 200000, cost: { amount: 0.5, currency: "USD" } })],
    ["usage without figures", "sessionNotification", update({ sessionUpdate: "usage_update", cost: null })],
    ["a mode change by modeId", "sessionNotification", update({ sessionUpdate: "current_mode_update", modeId: "plan" })],
    ["a kind the page ignores, whatever it holds", "sessionNotification", update({ sessionUpdate: "available_commands_update", availableCommands: 7 })],
    ["a user message echo", "sessionNotification", update({ sessionUpdate: "user_message_chunk", content: 1 })],
    [
      "a permission request for a write",
      "permissionRequest",
      { sessionId: "s1", toolCall: { toolCallId: "w1", title: "Write notes.md", kind: "edit", locations: [{ path: "/w/notes.md" }], content: [diff] }, options },
    ],
    ["a permission request without options or session id", "permissionRequest", { toolCall: { toolCallId: "t" }, options: [] }],
    ["a read of a whole file", "readFileRequest", { sessionId: "s1", path: "/w/a.ts" }],
    ["a read with lines given as text", "readFileRequest", { path: "/w/a.ts", line: "3", limit: null }],
    ["a write of empty content", "writeFileRequest", { sessionId: "s1", path: "/w/a.ts", content: "" }],
    ["a message for an agent by name", "agentMessage", { target: "bia", text: "hello", kind: "question", replyTo: "q1" }],
    ["a message with a number for a target", "agentMessage", { target: 2, text: "hello" }],
  ])("%s", (_name, guard, message) => {
    expect(guards[guard](message)).toBe(message);
  });
});

describe("malformed messages are refused with the member at fault", () => {
  it.each<[string, GuardName, unknown, string]>([
    ["params that are no object", "sessionNotification", "hello", "update"],
    ["no update", "sessionNotification", { sessionId: "s1" }, "update"],
    ["a session id that is no text", "sessionNotification", { sessionId: 7, update: { sessionUpdate: "plan", entries: [] } }, "sessionId"],
    ["an update without its kind", "sessionNotification", update({ content: text("x") }), "update.sessionUpdate"],
    ["a chunk without content", "sessionNotification", update({ sessionUpdate: "agent_message_chunk" }), "update.content"],
    ["a text block without text", "sessionNotification", update({ sessionUpdate: "agent_thought_chunk", content: { type: "text" } }), "update.content.text"],
    ["a message id that is no text", "sessionNotification", update({ sessionUpdate: "agent_message_chunk", content: text("x"), messageId: 4 }), "update.messageId"],
    ["a tool call without an id", "sessionNotification", update({ sessionUpdate: "tool_call", title: "ls" }), "update.toolCallId"],
    ["a tool call with an empty id", "sessionNotification", update({ sessionUpdate: "tool_call_update", toolCallId: "" }), "update.toolCallId"],
    ["a status that is no text", "sessionNotification", update({ sessionUpdate: "tool_call_update", toolCallId: "t", status: 2 }), "update.status"],
    ["locations that are no list", "sessionNotification", update({ sessionUpdate: "tool_call", toolCallId: "t", locations: { path: "/a" } }), "update.locations"],
    ["a location without a path", "sessionNotification", update({ sessionUpdate: "tool_call", toolCallId: "t", locations: [{ path: "/a" }, { line: 1 }] }), "update.locations[1].path"],
    ["a content entry that is no object", "sessionNotification", update({ sessionUpdate: "tool_call", toolCallId: "t", content: ["x"] }), "update.content[0]"],
    ["a diff without a path", "sessionNotification", update({ sessionUpdate: "tool_call", toolCallId: "t", content: [{ type: "diff", newText: "x" }] }), "update.content[0].path"],
    ["a text entry whose block has no text", "sessionNotification", update({ sessionUpdate: "tool_call", toolCallId: "t", content: [{ type: "content", content: { type: "text", text: 1 } }] }), "update.content[0].content.text"],
    ["a plan without entries", "sessionNotification", update({ sessionUpdate: "plan" }), "update.entries"],
    ["a plan entry without content", "sessionNotification", update({ sessionUpdate: "plan", entries: [{ status: "pending" }] }), "update.entries[0].content"],
    ["usage given as text", "sessionNotification", update({ sessionUpdate: "usage_update", used: "5000", size: 1 }), "update.used"],
    ["a cost amount given as text", "sessionNotification", update({ sessionUpdate: "usage_update", cost: { amount: "1" } }), "update.cost.amount"],
    ["a mode id that is no text", "sessionNotification", update({ sessionUpdate: "current_mode_update", currentModeId: 1 }), "update.currentModeId"],
    ["a permission request without params", "permissionRequest", undefined, "toolCall"],
    ["a permission request without a tool call", "permissionRequest", { sessionId: "s1", options }, "toolCall"],
    ["a permission request whose tool call has no id", "permissionRequest", { toolCall: { title: "x" }, options }, "toolCall.toolCallId"],
    ["a permission request with a bad location", "permissionRequest", { toolCall: { toolCallId: "t", locations: [{ path: 1 }] }, options }, "toolCall.locations[0].path"],
    ["a permission request without options", "permissionRequest", { toolCall: { toolCallId: "t" } }, "options"],
    ["an option without a kind", "permissionRequest", { toolCall: { toolCallId: "t" }, options: [options[0], { optionId: "x", name: "X" }] }, "options[1].kind"],
    ["a read without params", "readFileRequest", null, "path"],
    ["a read of an empty path", "readFileRequest", { path: "" }, "path"],
    ["a write without a path", "writeFileRequest", { content: "x" }, "path"],
    ["a write without content", "writeFileRequest", { path: "/w/a" }, "content"],
    ["a message without text", "agentMessage", { target: "bia" }, "text"],
    ["a message whose kind is no text", "agentMessage", { target: "bia", text: "x", kind: 1 }, "kind"],
    ["a message whose target is an object", "agentMessage", { target: {}, text: "x" }, "target"],
  ])("%s", (_name, guard, message, member) => {
    let thrown: unknown;
    try {
      guards[guard](message);
    } catch (err) {
      thrown = err;
    }
    expect(thrown).toBeInstanceOf(MalformedMessage);
    expect((thrown as Error).message).toBe(`${member} ausente ou inválido`);
  });

  it("takes an unknown update kind for one it ignores, even one named like a member of every object", () => {
    for (const kind of ["__proto__", "constructor", "toString"]) {
      const message = update({ sessionUpdate: kind });
      expect(sessionNotification(message)).toBe(message);
    }
  });
});

import { describe, expect, it } from "vitest";
import { AcpRpcError } from "@/acp/connection";
import { errorText, failureText } from "./errorText";

// What each kind of failure reads as today. Host calls reject with strings;
// agents answer with error objects whose `data` often holds the useful words;
// the microphone and the page's own code throw Errors and DOMExceptions.
const refused = new DOMException("Permission denied", "NotAllowedError");
const circular: Record<string, unknown> = {};
circular.self = circular;

describe("errorText", () => {
  it.each<[string, unknown, string]>([
    ["a host error string", "missing argument: path", "missing argument: path"],
    ["an empty string", "", ""],
    ["an Error", new Error("bridge closed"), "bridge closed"],
    ["an Error without a message", new Error(""), "Error"],
    ["a DOMException", refused, "Permission denied"],
    ["an object with a message", { message: "refused" }, "refused"],
    ["an object with an empty message", { message: "" }, '{"message":""}'],
    ["an object without a message", { code: 3 }, '{"code":3}'],
    ["an object that cannot be serialised", circular, "[object Object]"],
    ["undefined", undefined, "unknown error"],
    ["null", null, "unknown error"],
    ["a number", 42, "42"],
  ])("%s", (_case, reason, expected) => {
    expect(errorText(reason)).toBe(expected);
  });
});

describe("failureText", () => {
  it.each<[string, unknown, string]>([
    ["a host error string", "agent exited", "agent exited"],
    ["an Error", new Error("timeout"), "timeout"],
    ["an Error without a message keeps it blank", new Error(""), ""],
    ["a DOMException", refused, "Permission denied"],
    [
      "an agent's error answer with data on lines of their own",
      new AcpRpcError("Internal error", -32603, { message: "quota exceeded", details: "retry in 1h" }),
      "Internal error\nquota exceeded\nretry in 1h",
    ],
    [
      "data that repeats the message or is blank adds nothing",
      new AcpRpcError("Internal error", -32603, { message: "Internal error", details: "  " }),
      "Internal error",
    ],
    ["data that is not an object adds nothing", new AcpRpcError("bad", 1, "text"), "bad"],
    [
      "any Error carrying data counts",
      Object.assign(new Error("failed"), { data: { details: "disk full" } }),
      "failed\ndisk full",
    ],
    ["an object with a message", { message: "refused" }, "refused"],
    ["an object with an empty message", { message: "" }, ""],
    ["an object without a message", { code: 3 }, "[object Object]"],
    ["undefined", undefined, "undefined"],
    ["null", null, "null"],
  ])("%s", (_case, reason, expected) => {
    expect(failureText(reason)).toBe(expected);
  });
});

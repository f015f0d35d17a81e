import { describe, expect, it } from "vitest";
import { mergeClassNames } from "./utils";

describe("mergeClassNames", () => {
  it.each<[string, Parameters<typeof mergeClassNames>, string]>([
    ["later padding wins", ["px-2 py-1", "px-4"], "py-1 px-4"],
    ["later token colour wins", ["bg-primary text-sm", "bg-destructive/90"], "text-sm bg-destructive/90"],
    ["same utility under a variant is kept apart", ["hover:bg-accent bg-muted", "bg-card"], "hover:bg-accent bg-card"],
    ["false, null, undefined and empty are skipped", ["a", false, null, undefined, "", 0, "b"], "a b"],
    ["objects keep only flagged names", [{ "text-success": true, "text-warning": false }, "font-medium"], "text-success font-medium"],
    ["nested lists are flattened", [["h-9", ["w-9"]], "h-10"], "w-9 h-10"],
    ["custom token sizes conflict like built-in ones", ["text-muted-foreground", "text-info"], "text-info"],
    ["nothing gives an empty string", [], ""],
  ])("%s", (_case, inputs, expected) => {
    expect(mergeClassNames(...inputs)).toBe(expected);
  });
});

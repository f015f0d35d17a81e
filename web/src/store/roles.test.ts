import { afterEach, describe, expect, it } from "vitest";
import { setHostBridge } from "../lib/host/bridge";
import {
  ROLE_AREAS,
  ROLE_IDS,
  busPairLimit,
  effectiveCostLimit,
  makerCheckerRequired,
  policyPath,
  readOrgPolicy,
} from "./roles";
import type { OrgPolicy } from "./types";

describe("roles", () => {
  it("places every role in exactly one area", () => {
    const inAreas = ROLE_AREAS.flatMap((a) => a.roles);
    expect([...inAreas].sort()).toEqual([...ROLE_IDS].sort());
    expect(new Set(inAreas).size).toBe(14);
  });
});

/** A host with this home folder (or none) whose only file read is `read`. */
function hostWith(home: () => Promise<string>, read: (path: string) => Promise<string>) {
  setHostBridge({
    invoke: async (name, args) => {
      if (name === "plugin:path|resolve_directory") return home();
      if (name === "read_file_content") return read((args as { path: string }).path);
      throw `unexpected command ${name}`;
    },
  });
}

describe("organisation policy", () => {
  const budget5 = { budget: { costLimitPerSession: 5 } };
  afterEach(() => setHostBridge(null));

  it.each([
    { name: "wrapped in `policy`", home: "/home/u", text: JSON.stringify({ policy: budget5 }), policy: budget5 },
    { name: "the policy itself", home: "/home/u", text: JSON.stringify(budget5), policy: budget5 },
    { name: "a null `policy` member is not a wrapper", home: "/home/u", text: JSON.stringify({ policy: null, ...budget5 }), policy: { policy: null, ...budget5 } },
    { name: "a home ending in a backslash", home: "C:\\Users\\u\\", text: JSON.stringify(budget5), policy: budget5 },
    { name: "a missing file", home: "/home/u", text: undefined, policy: null },
    { name: "text that does not parse", home: "/home/u", text: "{budget:", policy: null },
    { name: "JSON that is not an object", home: "/home/u", text: "[5]", policy: null },
    { name: "no home folder", home: "", text: JSON.stringify(budget5), policy: null },
  ])("$name", async ({ home, text, policy }) => {
    const read = async (path: string) => {
      expect(path).toBe(policyPath(home));
      if (text === undefined) throw "No such file or directory (os error 2)";
      return text;
    };
    hostWith(async () => home, read);
    await expect(readOrgPolicy()).resolves.toEqual(policy);
  });

  it("builds the path with one separator", () => {
    expect(policyPath("/home/u")).toBe("/home/u/.config/nalvocode/policy.json");
    expect(policyPath("/home/u/")).toBe("/home/u/.config/nalvocode/policy.json");
    expect(policyPath("C:\\Users\\u\\")).toBe("C:\\Users\\u\\.config/nalvocode/policy.json");
  });

  it("a failing home lookup means no policy", async () => {
    hostWith(async () => Promise.reject("no home"), async () => "{}");
    await expect(readOrgPolicy()).resolves.toBeNull();
  });

  it.each([
    { policy: null, local: 10, limit: 10, pair: 8, mc: false },
    { policy: { budget: { costLimitPerSession: 5 } }, local: 10, limit: 5, pair: 8, mc: false },
    { policy: { budget: { costLimitPerSession: 50 } }, local: 10, limit: 10, pair: 8, mc: false },
    { policy: { budget: { costLimitPerSession: 0 } }, local: 10, limit: 10, pair: 8, mc: false },
    { policy: { budget: { costLimitPerSession: -3 } }, local: 10, limit: 10, pair: 8, mc: false },
    { policy: { collaboration: { busPairLimitPer5Min: 0, makerChecker: true } }, local: 10, limit: 10, pair: 0, mc: true },
    { policy: { collaboration: { makerChecker: "yes" } }, local: 10, limit: 10, pair: 8, mc: false },
  ] as { policy: unknown; local: number; limit: number; pair: number; mc: boolean }[])("limits under $policy", ({ policy: raw, local, limit, pair, mc }) => {
    const policy = raw as OrgPolicy | null; // as read from a file: any shape
    expect(effectiveCostLimit(local, policy)).toBe(limit);
    expect(busPairLimit(policy)).toBe(pair);
    expect(makerCheckerRequired(policy)).toBe(mc);
  });
});

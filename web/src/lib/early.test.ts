import { afterEach, describe, expect, it, vi } from "vitest";
import { askEarly, earlyAnswers, resetEarly } from "./early";
import { checkAuth, loadAppState } from "./host/commands";
import { setHostBridge } from "./host/bridge";

afterEach(() => {
  vi.useRealTimers();
  setHostBridge(null);
  resetEarly();
});

describe("waiting for the answers asked for at start", () => {
  it.each([
    ["both answer at once", { load_app_state: "ok", check_auth: "ok" }, 0],
    ["one fails at once", { load_app_state: "ok", check_auth: "fail" }, 0],
    ["one is still out at the limit", { load_app_state: "ok", check_auth: "never" }, 200],
  ] as const)("%s", async (_label, answers, endsAt) => {
    vi.useFakeTimers();
    setHostBridge({
      invoke: (cmd) => {
        const how = answers[cmd as keyof typeof answers];
        if (how === "never") return new Promise(() => {});
        return how === "fail" ? Promise.reject("no") : Promise.resolve("answer");
      },
      listen: async () => async () => {},
    });
    askEarly(loadAppState, checkAuth);
    let ended = false;
    void earlyAnswers(200).then(() => (ended = true));
    if (endsAt > 0) {
      await vi.advanceTimersByTimeAsync(endsAt - 1);
      expect(ended).toBe(false);
    }
    await vi.advanceTimersByTimeAsync(1);
    expect(ended).toBe(true);
  });
});

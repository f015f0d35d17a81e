import { afterEach, describe, expect, it, vi } from "vitest";
import { errorText } from "./errorText";
import { invokeCommand, setBridge, type HostBridge } from "./invoke";

function fakeBridge(invoke: HostBridge["invoke"]): HostBridge {
  return { invoke: vi.fn(invoke), listen: vi.fn() };
}

afterEach(() => {
  setBridge(null);
  delete window.__NALVO_IPC__;
});

describe("invokeCommand", () => {
  it("hands the name and arguments to the injected bridge and settles with its answer", async () => {
    const answers: Record<string, unknown> = {
      check_auth: '{"authenticated":false}',
      read_directory: [{ is_dir: true, name: "src", path: "/p/src" }],
      acp_kill: null,
    };
    const bridge = fakeBridge(async (cmd) => answers[cmd]);
    window.__NALVO_IPC__ = bridge;

    await expect(invokeCommand("check_auth")).resolves.toBe('{"authenticated":false}');
    await expect(invokeCommand("read_directory", { path: "/p" })).resolves.toEqual(answers.read_directory);
    await expect(invokeCommand("acp_kill", { id: "x" })).resolves.toBeNull();

    expect(bridge.invoke).toHaveBeenNthCalledWith(1, "check_auth", {});
    expect(bridge.invoke).toHaveBeenNthCalledWith(2, "read_directory", { path: "/p" });
  });

  it("reads the bridge at call time, so one injected after the page loaded is used", async () => {
    await expect(invokeCommand("check_auth")).rejects.toMatch(/not available/);
    window.__NALVO_IPC__ = fakeBridge(async () => "late");
    await expect(invokeCommand("check_auth")).resolves.toBe("late");
  });

  it("prefers a bridge set with setBridge over the injected one until it is cleared", async () => {
    window.__NALVO_IPC__ = fakeBridge(async () => "injected");
    setBridge(fakeBridge(async () => "override"));
    await expect(invokeCommand("x")).resolves.toBe("override");
    setBridge(null);
    await expect(invokeCommand("x")).resolves.toBe("injected");
  });

  it.each<[string, () => unknown, string]>([
    ["a host error string, unchanged", () => Promise.reject("missing argument: path"), "missing argument: path"],
    ["an empty host error string", () => Promise.reject(""), ""],
    ["an Error thrown by the bridge", () => Promise.reject(new Error("bridge closed")), "bridge closed"],
    ["a synchronous throw", () => { throw "thrown at once"; }, "thrown at once"],
    ["an object with a message", () => Promise.reject({ message: "refused" }), "refused"],
    ["nothing at all", () => Promise.reject(undefined), "unknown error"],
  ])("rejects with a plain string for %s", async (_case, behaviour, expected) => {
    setBridge({ invoke: behaviour as HostBridge["invoke"], listen: vi.fn() });
    const reason = await invokeCommand("write_file_content", { path: "/x", content: "" }).then(
      () => {
        throw new Error("expected a rejection");
      },
      (r: unknown) => r,
    );
    expect(typeof reason).toBe("string");
    expect(reason).toBe(expected);
  });

  it("rejects with a clear string and calls nothing when the host bridge is absent", async () => {
    const reason = await invokeCommand("check_auth").catch((r: unknown) => r);
    expect(typeof reason).toBe("string");
    expect(reason).toContain('command "check_auth"');
    expect(reason).toContain("desktop app");
  });

  it.each(["", "   "])("rejects an empty command name %j without calling the host", async (name) => {
    const bridge = fakeBridge(async () => null);
    setBridge(bridge);
    await expect(invokeCommand(name)).rejects.toMatch(/invalid command name/);
    expect(bridge.invoke).not.toHaveBeenCalled();
  });
});

describe("errorText", () => {
  it("serialises an object without a message", () => {
    expect(errorText({ code: 3 })).toBe('{"code":3}');
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { setHostBridge, type HostBridge } from "./bridge";
import {
  agentPathsInside,
  checkAuth,
  gitBranches,
  homeDir,
  killAgent,
  openDialog,
  readDirectory,
  readFileContent,
  resolveAttachedFiles,
  resourceUsage,
  saveUpload,
  spawnAgent,
  writeFileContent,
} from "./commands";

function fakeBridge(invoke: HostBridge["invoke"]): HostBridge {
  return { invoke: vi.fn(invoke), listen: vi.fn() };
}

/** A stand-in whose every command answers `answer`. */
function answering(answer: unknown) {
  const invoke = vi.fn(async () => answer);
  setHostBridge({ invoke });
  return invoke;
}

afterEach(() => {
  setHostBridge(null);
  delete window.__NALVO_IPC__;
});

describe("calling the host", () => {
  it("hands the command's name and arguments to the injected bridge and settles with its answer", async () => {
    const entries = [{ is_dir: true, name: "src", path: "/p/src" }];
    const answers: Record<string, unknown> = {
      check_auth: '{"authenticated":false}',
      read_directory: entries,
      acp_kill: null,
    };
    const bridge = fakeBridge(async (cmd) => answers[cmd]);
    window.__NALVO_IPC__ = bridge;

    await expect(checkAuth()).resolves.toEqual({ authenticated: false, email: "", path: "" });
    await expect(readDirectory("/p")).resolves.toEqual(entries);
    await expect(killAgent("x")).resolves.toBeUndefined();

    expect(bridge.invoke).toHaveBeenNthCalledWith(1, "check_auth", {});
    expect(bridge.invoke).toHaveBeenNthCalledWith(2, "read_directory", { path: "/p" });
    expect(bridge.invoke).toHaveBeenNthCalledWith(3, "acp_kill", { id: "x" });
  });

  it("reads the bridge at call time, so one injected after the page loaded is used", async () => {
    await expect(readFileContent("/a")).rejects.toMatch(/not available/);
    window.__NALVO_IPC__ = fakeBridge(async () => "late");
    await expect(readFileContent("/a")).resolves.toBe("late");
  });

  it("prefers a stand-in set with setHostBridge over the injected bridge until it is cleared", async () => {
    window.__NALVO_IPC__ = fakeBridge(async () => "injected");
    setHostBridge({ invoke: async () => "stand-in" });
    await expect(readFileContent("/a")).resolves.toBe("stand-in");
    setHostBridge(null);
    await expect(readFileContent("/a")).resolves.toBe("injected");
  });

  it.each<[string, () => unknown, string]>([
    ["a host error string, unchanged", () => Promise.reject("missing argument: path"), "missing argument: path"],
    ["an empty host error string", () => Promise.reject(""), ""],
    ["an Error thrown by the bridge", () => Promise.reject(new Error("bridge closed")), "bridge closed"],
    ["a synchronous throw", () => { throw "thrown at once"; }, "thrown at once"],
    ["an object with a message", () => Promise.reject({ message: "refused" }), "refused"],
    ["nothing at all", () => Promise.reject(undefined), "unknown error"],
  ])("rejects with a plain string for %s", async (_case, behaviour, expected) => {
    setHostBridge({ invoke: behaviour as HostBridge["invoke"] });
    const reason = await writeFileContent("/x", "").then(
      () => {
        throw new Error("expected a rejection");
      },
      (r: unknown) => r,
    );
    expect(typeof reason).toBe("string");
    expect(reason).toBe(expected);
  });

  it("rejects with a clear string naming the command when the host bridge is absent", async () => {
    const reason = await checkAuth().catch((r: unknown) => r);
    expect(typeof reason).toBe("string");
    expect(reason).toContain('command "check_auth"');
    expect(reason).toContain("desktop app");
  });
});

describe("answers checked where they come in", () => {
  it.each<[string, () => Promise<unknown>, unknown]>([
    ["read_file_content", () => readFileContent("/a"), null],
    ["acp_spawn", () => spawnAgent({ workspace: "/w", program: null, args: null }), 7],
    ["save_upload", () => saveUpload("a.png", "AA=="), { path: "/tmp/a.png" }],
    ["read_directory", () => readDirectory("/w"), "src"],
    ["git_branches", () => gitBranches("/w"), { current: "main" }],
    ["resource_usage", () => resourceUsage(), { entries: [] }],
    ["resolve_attached_files", () => resolveAttachedFiles(["/a", "/b"]), [{ place: "/a", identity: "1:2" }]],
    ["resolve_attached_files", () => resolveAttachedFiles(["/a"]), [7]],
    // A place without the file's identity would grant the name alone.
    ["resolve_attached_files", () => resolveAttachedFiles(["/a"]), ["/a"]],
    ["resolve_attached_files", () => resolveAttachedFiles(["/a"]), [{ place: "/a" }]],
  ])("an answer of %s of the wrong shape rejects with a text that shows it", async (name, run, answer) => {
    answering(answer);
    await expect(run()).rejects.toBe(`unexpected answer for ${name}: ${JSON.stringify(answer)}`);
  });

  it.each<[unknown, boolean]>([
    [true, true],
    [false, false],
    ["true", false],
    [null, false],
  ])("only the boolean true says the paths are inside (%j)", async (answer, inside) => {
    const invoke = answering(answer);
    await expect(agentPathsInside(["/w/a"], ["/w"])).resolves.toBe(inside);
    expect(invoke).toHaveBeenCalledWith("agent_paths_inside", { paths: ["/w/a"], roots: ["/w"] });
  });

  it("asks where attached files lead and which files they are, answered in order, null for none", async () => {
    const invoke = answering([{ place: "/data/a.txt", identity: "2049:77:1700000000.5" }, null]);
    await expect(resolveAttachedFiles(["/home/u/a.txt", "/gone"])).resolves.toEqual([
      { place: "/data/a.txt", identity: "2049:77:1700000000.5" },
      null,
    ]);
    expect(invoke).toHaveBeenCalledWith("resolve_attached_files", { paths: ["/home/u/a.txt", "/gone"] });
  });

  it("reads the resource use with a missing measure as 0", async () => {
    answering([{ kind: "agent", id: "a", pid: 4, mem_mb: null, cpu: 1.5 }, "not an entry"]);
    await expect(resourceUsage()).resolves.toEqual([{ kind: "agent", id: "a", pid: 4, mem_mb: 0, cpu: 1.5 }]);
  });

  it.each<[string, unknown, string[]]>([
    ["a list", ["/a", "", 3, "/b"], ["/a", "/b"]],
    ["one path", "/a", ["/a"]],
    ["nothing (dismissed)", null, []],
    ["an empty path", "", []],
  ])("takes every path of a dialog answered with %s, and asks with exactly the options given", async (_case, answer, paths) => {
    const invoke = answering(answer);
    await expect(openDialog({ multiple: true, title: "Attach files" })).resolves.toEqual(paths);
    await expect(openDialog({ directory: true, multiple: false, title: "Folder" })).resolves.toEqual(paths);
    expect(invoke.mock.calls).toEqual([
      ["plugin:dialog|open", { multiple: true, title: "Attach files" }],
      ["plugin:dialog|open", { directory: true, multiple: false, title: "Folder" }],
    ]);
  });
});

describe("the home folder", () => {
  it("asks the host for directory 21 once, for concurrent and later lookups alike", async () => {
    const invoke = answering("/home/bia");
    await expect(Promise.all([homeDir(), homeDir()])).resolves.toEqual(["/home/bia", "/home/bia"]);
    await expect(homeDir()).resolves.toBe("/home/bia");
    expect(invoke.mock.calls).toEqual([["plugin:path|resolve_directory", { directory: 21 }]]);
  });

  it.each<[string, () => Promise<unknown>, RegExp]>([
    ["the host's error text", () => Promise.reject("no home folder"), /^no home folder$/],
    ["a clear text for an answer that is not a folder", async () => null, /unexpected answer/],
  ])("rejects with %s, and keeps that failure", async (_case, answer, pattern) => {
    const invoke = vi.fn(answer);
    setHostBridge({ invoke });
    await expect(homeDir()).rejects.toMatch(pattern);
    await expect(homeDir()).rejects.toMatch(pattern);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it("is asked again of another bridge, and of one injected after a lookup without any", async () => {
    await expect(homeDir()).rejects.toMatch(/not available/);
    window.__NALVO_IPC__ = fakeBridge(async () => "/home/late");
    await expect(homeDir()).resolves.toBe("/home/late");
    answering("/home/stand-in");
    await expect(homeDir()).resolves.toBe("/home/stand-in");
  });
});

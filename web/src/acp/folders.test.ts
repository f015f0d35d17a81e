import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  getGrantedFolders,
  isAbsolutePath,
  isInsideGrantedFolders,
  normalizeAgentPath,
  pathAliases,
  pathPlatform,
  refuseAccess,
  setGrantedFolders,
  setPathPlatform,
} from "./folders";
import { setHostBridge } from "../lib/host/bridge";

function useHome(home: string | Error) {
  const lookup = vi.fn(async () => {
    if (home instanceof Error) throw home;
    return home;
  });
  setHostBridge({
    invoke: async (name) => {
      if (name === "plugin:path|resolve_directory") return lookup();
      throw `unexpected command ${name}`;
    },
  });
  return lookup;
}

afterEach(() => {
  setPathPlatform(null);
  setHostBridge(null);
});

describe("on a Windows host", () => {
  beforeEach(() => {
    setPathPlatform("windows");
    useHome("C:\\Users\\ana");
  });

  const folders = ["C:\\work\\proj", "D:\\other"];
  it.each([
    ["C:\\work\\proj\\a.txt", true],
    ["C:/work/proj/../proj/./b.txt", true],
    ["C:\\work\\proj", true],
    ["C:\\work\\proj\\", true],
    ["src/main.rs", true],
    ["../../etc/passwd", false],
    ["C:/work/project2/x", false],
    ["c:\\work\\proj\\a.txt", false],
    ["D:/x", false],
    ["D:\\other\\y", true],
    ["\\\\server\\share\\f", true], // relative to the first folder; the host decides
    ["C:relative\\x", true], // no separator after the colon: relative too
    ["  C:\\work\\proj\\spaced.txt  ", true],
  ])("%s inside C:\\work\\proj, D:\\other is %s", async (path, inside) => {
    expect(await isInsideGrantedFolders(path, folders)).toBe(inside);
  });

  it.each([
    ["C:\\", "C:\\anything\\at\\all.txt", true],
    ["C:\\", "D:\\x", false],
    ["/", "/", true],
    ["/", "/etc/passwd", false],
    ["/private/tmp", "/tmp/x", true],
    ["/tmp", "/private/tmp/x", true],
    ["/private/var", "/var", true],
  ])("granted %s: %s is inside = %s", async (folder, path, inside) => {
    expect(await isInsideGrantedFolders(path, [folder])).toBe(inside);
  });

  it.each([
    ["C:\\a\\..\\..\\b", undefined, "C:/b"],
    ["\\\\host\\share", undefined, "host/share"],
    ["/x//y/./", undefined, "/x/y"],
    ["a\\b", "C:\\base\\", "C:/base/a/b"],
    ["~", undefined, "C:/Users/ana"],
    ["~/notes.md", undefined, "C:/Users/ana/notes.md"],
    ["~\\notes.md", "C:\\w", "C:/w/~/notes.md"],
    ["", undefined, "/"],
  ])("normalises %s (base %s) to %s", async (path, base, expected) => {
    expect(await normalizeAgentPath(path, base)).toBe(expected);
  });

  it.each([
    ["C:\\a", true],
    ["c:/a", true],
    ["/a", true],
    ["C:", false],
    ["C:a", false],
    ["\\a", false],
    ["\\\\server\\share", false],
    ["a/b", false],
  ])("isAbsolutePath(%s) is %s", (path, absolute) => {
    expect(isAbsolutePath(path)).toBe(absolute);
  });

});

describe("on a Linux host", () => {
  beforeEach(() => {
    setPathPlatform("posix");
    useHome("/home/ana");
  });

  it.each([
    // A backslash is part of a name here, not a separator.
    ["/w/a\\..\\..\\etc", ["/w"], true],
    ["a\\..\\..\\x", ["/w"], true],
    // "X:" is an ordinary name, so these are relative to the first folder.
    ["C:/w/x", ["/w"], true],
    ["C:\\x", ["/w"], true],
    ["../etc/passwd", ["/w"], false],
    ["/w2/x", ["/w"], false],
    ["/W/x", ["/w"], false],
    ["/w/sub/../x", ["/w"], true],
    ["/other/x", ["/w", "/other"], true],
    // No /private aliases on Linux: they are different folders here.
    ["/tmp/x", ["/private/tmp"], false],
    ["/private/tmp/x", ["/tmp"], false],
    ["~/notes.md", ["/home/ana"], true],
    ["~/notes.md", ["/w"], false],
  ])("%s inside %j is %s", async (path, folders, inside) => {
    expect(await isInsideGrantedFolders(path, folders)).toBe(inside);
  });

  it.each([
    ["C:\\x", false],
    ["C:/x", false],
    ["/x", true],
    ["~/x", false],
  ])("isAbsolutePath(%s) is %s", (path, absolute) => {
    expect(isAbsolutePath(path)).toBe(absolute);
  });


  it("keeps a folder named with a backslash whole", async () => {
    expect(await normalizeAgentPath("dir\\name/./f", "/w/")).toBe("/w/dir\\name/f");
  });
});

describe("aliases by platform", () => {
  it.each([
    ["mac", "/private/tmp/x", ["/private/tmp/x", "/tmp/x"]],
    ["mac", "/etc", ["/etc", "/private/etc"]],
    ["mac", "/etcetera", ["/etcetera"]],
    ["posix", "/tmp/x", ["/tmp/x"]],
  ] as const)("%s: %s has aliases %j", (platform, path, aliases) => {
    setPathPlatform(platform);
    expect(pathAliases(path)).toEqual(aliases);
  });
});

describe("home folder", () => {
  beforeEach(() => setPathPlatform("posix"));

  it("is looked up once per page", async () => {
    const lookup = useHome("/home/ana");
    await normalizeAgentPath("~/a");
    await normalizeAgentPath("~/b");
    await isInsideGrantedFolders("~", ["/home"]);
    expect(lookup).toHaveBeenCalledTimes(1);
  });

  it("leaves ~ unexpanded when the lookup fails, and does not ask again", async () => {
    const lookup = useHome(new Error("no home"));
    expect(await normalizeAgentPath("~/notes.md", "/w")).toBe("/w/~/notes.md");
    expect(await isInsideGrantedFolders("~/notes.md", ["/w"])).toBe(true);
    expect(lookup).toHaveBeenCalledTimes(1);
  });
});

describe("granted folders and refusals", () => {
  afterEach(() => setGrantedFolders("a1", []));

  it("copies a list, and an empty list removes the entry", () => {
    const list = ["/w", "/x"];
    setGrantedFolders("a1", list);
    list.push("/evil");
    expect(getGrantedFolders("a1")).toEqual(["/w", "/x"]);
    setGrantedFolders("a1", []);
    expect(getGrantedFolders("a1")).toEqual([]);
  });

  it("is outside for every path when nothing is granted", async () => {
    setPathPlatform("posix");
    expect(await isInsideGrantedFolders("/", [])).toBe(false);
    expect(await isInsideGrantedFolders("a.txt", [])).toBe(false);
  });

  it.each([
    [
      ["C:\\work\\proj", "D:\\other"],
      "acesso negado: ../x está fora das pastas de trabalho liberadas do agente (C:\\work\\proj, D:\\other). Peça ao usuário para adicionar a pasta ao workspace do agente (ou use session/request_permission).",
    ],
    [
      [],
      "acesso negado: ../x está fora das pastas de trabalho liberadas do agente (nenhuma pasta liberada). Peça ao usuário para adicionar a pasta ao workspace do agente (ou use session/request_permission).",
    ],
  ])("refuses with the folders as stored: %j", (folders, message) => {
    setGrantedFolders("a1", folders);
    const onFsDenied = vi.fn();
    const err = refuseAccess("a1", "../x", "write", { onFsDenied });
    expect(err.message).toBe(message);
    expect(onFsDenied).toHaveBeenCalledWith("a1", "../x", "write");
    // The callback is optional.
    expect(refuseAccess("a1", "../x", "read", {}).message).toBe(message);
  });
});

describe("platform detection", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["Linux x86_64", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15) AppleWebKit/605.1.15", "posix"],
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120", "windows"],
    ["MacIntel", "Mozilla/5.0 (Macintosh)", "mac"],
    ["", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "posix"],
  ])("platform %j with agent %j follows %s rules", (platform, userAgent, expected) => {
    vi.stubGlobal("navigator", { platform, userAgent });
    setPathPlatform(null);
    expect(pathPlatform()).toBe(expected);
  });
});

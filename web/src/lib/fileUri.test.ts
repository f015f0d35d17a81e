import { describe, expect, it } from "vitest";
import { exactPathOfFileUri, fileUriOf, pathOfFileUri } from "./fileUri";

describe("file URIs", () => {
  it.each<[string, string]>([
    // names that need no escaping read as they are
    ["/home/u/a-b_c.txt", "file:///home/u/a-b_c.txt"],
    ["/w/x~y/it's(1)+[ok]", "file:///w/x~y/it's(1)+%5Bok%5D"],
    ["/w/a=1,b;c:d@e$&!*", "file:///w/a=1,b;c:d@e$&!*"],
    ["/", "file:///"],
    // what would end or change the path is escaped
    ["/tmp/V odd #1 (50%) ?.txt", "file:///tmp/V%20odd%20%231%20(50%25)%20%3F.txt"],
    ["/tmp/100%", "file:///tmp/100%25"],
    ["/tmp/tab\there\nline", "file:///tmp/tab%09here%0Aline"],
    ['/tmp/"q"<>\\^`{|}', "file:///tmp/%22q%22%3C%3E%5C%5E%60%7B%7C%7D"],
    // UTF-8 bytes, each escaped
    ["/home/joão/relatório ✓.md", "file:///home/jo%C3%A3o/relat%C3%B3rio%20%E2%9C%93.md"],
    ["/tmp/😀", "file:///tmp/%F0%9F%98%80"],
    // a path that names no place on a machine gets no host
    ["notes/a b.txt", "file:notes/a%20b.txt"],
  ])("%j is linked as %j", (path, uri) => {
    expect(fileUriOf(path)).toBe(uri);
    // Only the characters RFC 3986 allows in a URI are written.
    expect(uri).toMatch(/^file:[A-Za-z0-9\-._~!$&'()*+,;=:@/%]*$/);
  });

  it.each([
    "/home/u/a-b_c.txt",
    "/tmp/V odd #1 (50%) ?.txt",
    "/tmp/%41 stays %41",
    "/home/joão/relatório ✓.md",
    "/a/b;c=d/e@f:g",
  ])("reads back %j from its own link", (path) => {
    expect(pathOfFileUri(fileUriOf(path))).toBe(path);
    expect(new URL(fileUriOf(path)).pathname).toBe(fileUriOf(path).slice("file://".length));
  });

  it("reads no path from a link that is not an absolute file here", () => {
    for (const uri of ["https://x.org/a", "file:notes/a.txt", "file://host/a", "mailto:a@b", "file:///a%00b"]) {
      expect(pathOfFileUri(uri)).toBeNull();
      expect(exactPathOfFileUri(uri)).toBeNull();
    }
  });

  // A dropped file keeps the text of an escape that does not decode; a name
  // shown for a file never does, for that text names another file.
  it.each<[string, string | null, string | null]>([
    ["file:///w/caf%C3%A9.txt", "/w/café.txt", "/w/café.txt"],
    ["file://LOCALHOST/w/a%20b", "/w/a b", "/w/a b"],
    ["file:///w/caf%E9.txt", "/w/caf%E9.txt", null],
    ["file:///w/100%.txt", "/w/100%.txt", null],
    ["file:///w/%zz", "/w/%zz", null],
  ])("%j: dropped as %j, named as %j", (uri, dropped, named) => {
    expect(pathOfFileUri(uri)).toBe(dropped);
    expect(exactPathOfFileUri(uri)).toBe(named);
  });
});

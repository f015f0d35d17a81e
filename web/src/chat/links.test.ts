import { describe, expect, it } from "vitest";
import { documentPaths, imageCaption, opensInEditor, relativeFolder, signInUrl, splitUrls } from "./links";

describe("relativeFolder", () => {
  it.each<[string, string, string]>([
    ["/w/proj/src", "/w/proj", "src"],
    ["/w/proj", "/w/proj", "."],
    ["/w/proj/src", "/w/proj/", "src"],
    ["/w/project2/src", "/w/proj", "/w/project2/src"],
    ["/w/proj2", "/w/proj", "/w/proj2"],
    ["/other", "", "/other"],
    ["C:\\w\\proj\\src", "C:\\w\\proj", "src"],
  ])("%s inside %s", (folder, workspace, expected) => {
    expect(relativeFolder(folder, workspace)).toBe(expected);
  });
});

describe("documentPaths", () => {
  it("finds distinct document paths in order, at most four", () => {
    const text =
      "Wrote /home/u/report.pdf and again /home/u/report.pdf. See ~/notes/todo.md, docs/guide.MD, " +
      "/tmp/data.csv, /tmp/chart.png and (/tmp/extra.txt).";
    expect(documentPaths(text)).toEqual(["/home/u/report.pdf", "~/notes/todo.md", "/guide.MD", "/tmp/data.csv"]);
  });

  it.each<[string, string[]]>([
    ["no paths here", []],
    ["/a/b.mdx is not a document", []],
    ["`/a/b.md` in code", ["/a/b.md"]],
    ["/a.docx_old", []],
    ["/x/y.html.", ["/x/y.html"]],
  ])("%j", (text, expected) => {
    expect(documentPaths(text)).toEqual(expected);
  });

  // File URIs name the decoded path: only this machine's, only when their
  // escapes are UTF-8, and never a second time as a plain path inside them.
  it.each<[string, string[]]>([
    ["file:///home/u/relat%C3%B3rio%20caf%C3%A9.txt", ["/home/u/relatório café.txt"]],
    ["see [relatório café.txt](file:///home/u/relat%C3%B3rio%20caf%C3%A9.txt).", ["/home/u/relatório café.txt"]],
    ["FILE://LocalHost/tmp/My%20Doc.PDF, and", ["/tmp/My Doc.PDF"]],
    ["(file:///w/report%20(1).pdf)", ["/w/report (1).pdf"]],
    ["'file:///w/it's.md'", ["/w/it's.md"]],
    ["file:///w/a.md#part and file:///w/b.txt?x=1", ["/w/a.md", "/w/b.txt"]],
    ["file:/w/no%20host.md", ["/w/no host.md"]],
    ["file:///w/%2541.md stays %41", ["/w/%41.md"]],
    // the same file as a URI and as a plain path is one document
    ["file:///w/c.md and /w/c.md", ["/w/c.md"]],
    // another machine's file, and escapes that are not UTF-8 or not escapes, give no chip
    ["file://otherhost/etc/notes.txt", []],
    ["file:///w/caf%E9.txt", []],
    ["file:///w/100%.txt", []],
    ["file:///w/x%00.md", []],
    // a URI that names no document gives none, nor does a path inside it
    ["file:///w/a.md%2Fb.zip", []],
    ["file:///w/archive.zip", []],
  ])("%j", (text, expected) => {
    expect(documentPaths(text)).toEqual(expected);
  });

  it("counts URIs and paths together towards four distinct documents", () => {
    const text = "file:///a/1.md /a/1.md file:///a/2%20x.md /a/3.md file:///a/4.md /a/5.md";
    expect(documentPaths(text)).toEqual(["/a/1.md", "/a/2 x.md", "/a/3.md", "/a/4.md"]);
  });

  it.each<[string, boolean]>([
    ["/a/readme.md", true],
    ["/a/page.HTML", true],
    ["/a/report.pdf", false],
    ["/a/chart.png", false],
    ["~/notes.md", false],
  ])("%s opens in the editor: %s", (path, expected) => {
    expect(opensInEditor(path)).toBe(expected);
  });
});

describe("URLs in tool output", () => {
  it("cuts text into pieces and URLs", () => {
    expect(splitUrls("see https://a.org/x) and 'http://b.org/y'")).toEqual([
      { url: false, text: "see " },
      { url: true, text: "https://a.org/x" },
      { url: false, text: ") and '" },
      { url: true, text: "http://b.org/y" },
      { url: false, text: "'" },
    ]);
  });

  it.each<[string, string | undefined]>([
    ["Open https://example.com/docs then https://id.example.com/device?code=AB", "https://id.example.com/device?code=AB"],
    ["go to https://x.org/OAuth2/start", "https://x.org/OAuth2/start"],
    ["plain https://example.com/page only", undefined],
  ])("sign-in link in %j", (text, expected) => {
    expect(signInUrl(text)).toBe(expected);
  });

  it.each<[unknown, string]>([
    ["https://x.org/img/cat.png", "cat.png"],
    ["https://x.org/img/", "https://x.org/img/"],
    [undefined, ""],
    ["/" + "a".repeat(200), "a".repeat(120)],
  ])("caption of %j", (uri, caption) => {
    expect(imageCaption(uri)).toBe(caption);
  });
});

import { describe, expect, it } from "vitest";
import { i18n } from "@/i18n";
import { commandPhrase, isBareToolName, lastPathSegment, shortText, toolTitle, type ToolCallLike } from "./toolTitle";

const en = i18n.getFixedT("en") as unknown as (k: string, v?: Record<string, unknown>) => string;
const pt = i18n.getFixedT("pt-BR") as unknown as (k: string, v?: Record<string, unknown>) => string;

describe("toolTitle", () => {
  it.each<[string, ToolCallLike, string]>([
    ["a sentence stays as written", { title: "  Fix the login bug ", kind: "edit" }, "Fix the login bug"],
    ["a grouped read title is not a bare name", { title: "Read 3 files", kind: "read" }, "Read 3 files"],
    ["bash with pip install", { title: "bash", rawInput: { command: "pip install requests" } }, "Installing dependencies…"],
    ["Edit with a Windows path", { title: "Edit", rawInput: { filePath: "C:\\src\\app\\main.ts" } }, "Editing main.ts"],
    ["edit naming its file in an unread member", { title: "edit", rawInput: { target: "/a/b.ts" } }, "Editing code"],
    ["the first location wins over the input", { title: "read", locations: [{ path: "/w/a.ts" }], rawInput: { path: "/w/b.ts" } }, "Reading a.ts"],
    ["a path ending in a separator gives no file", { kind: "read", rawInput: { path: "/w/dir/" } }, "Reading files"],
    ["listed name overrides the agent's kind", { title: "grep", kind: "execute", rawInput: { pattern: "TODO  fix\nnow" } }, "Searching for “TODO fix now”"],
    ["a query that is not text gives none", { kind: "search", rawInput: { pattern: 7, query: "later" } }, "Searching the project"],
    ["an unlisted bare name", { title: "mcp__linear_create" }, "Using mcp  linear create"],
    ["no title, think", { kind: "think" }, "Reasoning"],
    ["no title, no kind", {}, "Using tool"],
    ["fetch with a host and port", { kind: "fetch", rawInput: { url: "http://localhost:8080/x" } }, "Accessing localhost:8080"],
    ["fetch with an unreadable url", { kind: "fetch", rawInput: { url: "not a url" } }, "Accessing the web"],
    ["delete and move", { kind: "delete", rawInput: { file: "old.txt" } }, "Deleting old.txt"],
    ["move", { kind: "move", rawInput: { path: "/a" } }, "Moving/renaming files"],
    ["write without a file", { title: "write" }, "Creating file"],
    ["plan, task and skill names", { title: "TodoWrite" }, "Updating task plan"],
    ["execute without a command", { kind: "execute" }, "Running command"],
    ["cmd is used only when command is absent", { kind: "execute", rawInput: { command: null, cmd: "make all" } }, "Running: make all"],
    ["an unrecognised command", { title: "bash", rawInput: { command: "cargo build --release" } }, "Running: cargo build --release"],
  ])("%s", (_case, call, expected) => {
    expect(toolTitle(call, en)).toBe(expected);
  });

  it("technical mode shows the command, shortened to 46 characters with one space per run of white space", () => {
    const sixty = "x".repeat(60);
    expect(toolTitle({ title: "bash", rawInput: { command: "pip install requests" } }, en, true)).toBe("Running: pip install requests");
    expect(toolTitle({ title: "bash", rawInput: { command: sixty } }, en)).toBe(`Running: ${"x".repeat(45)}…`);
    expect(toolTitle({ title: "bash", rawInput: { command: "ls   -la \n  /tmp" } }, en, true)).toBe("Running: ls -la /tmp");
    expect(toolTitle({ title: "Run the tests", rawInput: { command: "npm test" } }, en, true)).toBe("Run the tests");
  });

  it("speaks the user's language", () => {
    expect(toolTitle({ title: "read", rawInput: { path: "/a/notes.md" } }, pt)).toBe("Lendo notes.md");
    expect(toolTitle({ title: "bash", rawInput: { command: "unzip a.zip" } }, pt)).toBe("Extraindo arquivos…");
  });
});

describe("commandPhrase", () => {
  it.each<[string, string | undefined]>([
    ["npm i lodash", "Installing dependencies…"],
    ["cd x && apt-get install -y jq", "Installing dependencies…"],
    ["python3 -c \"import pypdf\" '/docs/My Report 2024.pdf'", "Reading the PDF My Report 2024.pdf…"],
    ["node read.js notes.PDF", "Reading the PDF notes.PDF…"],
    ["pdftotext", "Reading a PDF…"],
    ["tesseract scan.png out", "Extracting text from scan.png (OCR)…"],
    ["tesseract", "Extracting text from an image (OCR)…"],
    ["soffice --headless --convert-to pdf --outdir=out /tmp/a.docx", "Converting a.docx…"],
    ["pandoc", "Converting a document…"],
    ["bun run x.ts --in=/data/contract.docx", "Reading the document contract.docx…"],
    ["mammoth", "Reading files"],
    ["python sheet.py data.xlsx", "Reading the spreadsheet data.xlsx…"],
    ["node -e 'require(\"exceljs\")'", "Reading files"],
    ["python3 tools/clean.py input.json", "Processing input.json with a script…"],
    ["cd a && python -c 'print(1)'", "Running a script…"],
    ["curl -s https://api.example.com:8443/v1", "Accessing api.example.com:8443"],
    ["wget http://example.org/file.tar.gz", "Accessing example.org"],
    ["curl -X POST", "Accessing web"],
    ["curl https://[bad", "Accessing the web"],
    ["  tar xzf a.tgz", "Extracting files…"],
    ["rg TODO src", "Searching the project"],
    ["make -j8", undefined],
    ["pythonic-tool run", undefined],
  ])("%s", (command, expected) => {
    expect(commandPhrase(command, en)).toBe(expected);
  });
});

describe("title helpers", () => {
  it.each<[unknown, string | undefined]>([
    ["/a/b/c.ts", "c.ts"],
    ["C:\\x\\y.txt", "y.txt"],
    ["plain", "plain"],
    ["/a/b/", undefined],
    ["", undefined],
    [42, undefined],
  ])("lastPathSegment(%j)", (value, expected) => {
    expect(lastPathSegment(value)).toBe(expected);
  });

  it.each<[unknown, number, string | undefined]>([
    ["  a \t b\n\nc ", 10, "a b c"],
    ["abcdef", 5, "abcd…"],
    ["abcde", 5, "abcde"],
    ["   ", 5, undefined],
    [null, 5, undefined],
  ])("shortText(%j, %i)", (value, max, expected) => {
    expect(shortText(value, max)).toBe(expected);
  });

  it.each<[string, boolean]>([
    ["read_file", true],
    [" web.fetch-2 ", true],
    ["Read file", false],
    ["", false],
    ["ação", false],
  ])("isBareToolName(%j)", (title, expected) => {
    expect(isBareToolName(title)).toBe(expected);
  });
});

import { describe, expect, it } from "vitest";
import { EditorDocument, LOAD_ERROR_TEXT, type DocumentFiles } from "./editorDocument";

/** The host's refusal of a file over the read bound. */
const TOO_BIG = "arquivo grande demais: 34603008 bytes, acima do limite de 33554432 bytes: /w/big.log";

/**
 * A disk in memory whose reads can be held back, recording every write; a
 * path in `unreadable` fails its reads with the given text, as the host does.
 */
function fakeDisk(files: Record<string, string>) {
  const writes: [string, string][] = [];
  const held: (() => void)[] = [];
  const unreadable = new Map<string, string>();
  let holdReads = false;
  let failWrites = false;
  const io: DocumentFiles = {
    read: (path) =>
      new Promise((resolve, reject) => {
        const answer = () =>
          unreadable.has(path)
            ? reject(unreadable.get(path))
            : path in files
              ? resolve(files[path])
              : reject("No such file or directory (os error 2)");
        if (holdReads) held.push(answer);
        else answer();
      }),
    write: async (path, content) => {
      if (failWrites) throw "disk full";
      writes.push([path, content]);
      files[path] = content;
    },
  };
  return {
    files,
    writes,
    unreadable,
    io,
    hold: (on: boolean) => void (holdReads = on),
    release: (i: number) => held[i](),
    failWrites: (on: boolean) => void (failWrites = on),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function opened(files: Record<string, string>, path: string) {
  const disk = fakeDisk(files);
  const doc = new EditorDocument(disk.io);
  doc.open(path);
  await settle();
  return { disk, doc };
}

describe("EditorDocument", () => {
  it("shows what it read, the error text for an unreadable file, and drops a late answer of an earlier open", async () => {
    const { disk, doc } = await opened({ "/w/a.ts": "a", "/w/b.ts": "b" }, "/w/a.ts");
    expect(doc.snapshot()).toEqual({ path: "/w/a.ts", content: "a", dirty: false, status: "ready", readError: null });

    doc.open("/w/missing.ts");
    await settle();
    expect(doc.snapshot()).toEqual({
      path: "/w/missing.ts",
      content: LOAD_ERROR_TEXT,
      dirty: false,
      status: "unreadable",
      readError: "No such file or directory (os error 2)",
    });

    disk.hold(true);
    doc.open("/w/a.ts");
    doc.open("/w/b.ts");
    expect(doc.snapshot().path).toBe("/w/b.ts");
    disk.release(1);
    disk.release(0);
    await settle();
    expect(doc.snapshot()).toMatchObject({ path: "/w/b.ts", content: "b", dirty: false, status: "ready" });
  });

  it("saves edits once, writes nothing when nothing changed, and stays dirty after a failed write", async () => {
    const { disk, doc } = await opened({ "/w/a.ts": "a" }, "/w/a.ts");
    expect(await doc.save()).toEqual({ kind: "done" });
    expect(disk.writes).toEqual([]);

    doc.edit("a2");
    disk.failWrites(true);
    await doc.save();
    expect(doc.snapshot()).toMatchObject({ content: "a2", dirty: true });

    disk.failWrites(false);
    expect(await doc.save()).toEqual({ kind: "done" });
    expect(disk.writes).toEqual([["/w/a.ts", "a2"]]);
    expect(doc.snapshot().dirty).toBe(false);
    await doc.save();
    expect(disk.writes).toHaveLength(1);
  });

  it("re-reads a clean file that changed on disk", async () => {
    const { disk, doc } = await opened({ "/w/a.ts": "a" }, "/w/a.ts");
    disk.files["/w/a.ts"] = "agent";
    doc.fileChanged("/w/other.ts");
    await settle();
    expect(doc.snapshot().content).toBe("a");
    doc.fileChanged("/w/a.ts");
    await settle();
    expect(doc.snapshot()).toMatchObject({ path: "/w/a.ts", content: "agent", dirty: false });
  });

  it.each([
    ["an agent reported the change", (doc: EditorDocument) => doc.fileChanged("/w/a.ts")],
    ["the disk differs from what was read, unreported", () => undefined],
  ])("keeps unsaved edits and asks before overwriting when %s", async (_case, report) => {
    const { disk, doc } = await opened({ "/w/a.ts": "a" }, "/w/a.ts");
    doc.edit("mine");
    disk.files["/w/a.ts"] = "agent";
    report(doc);
    await settle();
    expect(doc.snapshot()).toMatchObject({ path: "/w/a.ts", content: "mine", dirty: true });

    expect(await doc.save()).toEqual({ kind: "conflict", path: "/w/a.ts" });
    expect(disk.writes).toEqual([]);

    await doc.overwrite("/w/other.ts");
    expect(disk.writes).toEqual([]);
    await doc.overwrite("/w/a.ts");
    expect(disk.writes).toEqual([["/w/a.ts", "mine"]]);
    expect(doc.snapshot().dirty).toBe(false);
    // Once written, the disk holds what was saved: the next save has no conflict.
    doc.edit("mine again");
    expect(await doc.save()).toEqual({ kind: "done" });
    expect(disk.writes).toHaveLength(2);
  });

  it("keeps typing that started while a changed file was being re-read, and asks before the next save", async () => {
    const { disk, doc } = await opened({ "/w/a.ts": "a" }, "/w/a.ts");
    disk.files["/w/a.ts"] = "agent";
    disk.hold(true);
    doc.fileChanged("/w/a.ts");
    doc.edit("typed");
    disk.release(0);
    await settle();
    expect(doc.snapshot()).toMatchObject({ content: "typed", dirty: true });
    disk.hold(false);
    expect(await doc.save()).toEqual({ kind: "conflict", path: "/w/a.ts" });
  });

  it("stays dirty when the user typed on while the write was under way", async () => {
    const disk = fakeDisk({ "/w/a.ts": "a" });
    let finishWrite = () => {};
    const doc = new EditorDocument({
      read: disk.io.read,
      write: () => new Promise<void>((resolve) => (finishWrite = resolve)),
    });
    doc.open("/w/a.ts");
    await settle();
    doc.edit("one");
    const saving = doc.save();
    await settle();
    doc.edit("one two");
    finishWrite();
    await saving;
    expect(doc.snapshot()).toMatchObject({ content: "one two", dirty: true });
  });

  it.each([
    ["over the read bound", TOO_BIG],
    ["not UTF-8", "stream did not contain valid UTF-8"],
    ["gone", null],
  ])("takes no edit and writes nothing to a file whose read failed (%s), until a read succeeds", async (_case, error) => {
    const disk = fakeDisk({ "/w/big.log": "the real text" });
    if (error === null) delete disk.files["/w/big.log"];
    else disk.unreadable.set("/w/big.log", error);
    const doc = new EditorDocument(disk.io);
    doc.open("/w/big.log");
    await settle();
    const refused = {
      content: LOAD_ERROR_TEXT,
      dirty: false,
      status: "unreadable",
      readError: error ?? "No such file or directory (os error 2)",
    };
    expect(doc.snapshot()).toMatchObject(refused);

    doc.edit(`${LOAD_ERROR_TEXT}typed`);
    expect(await doc.save()).toEqual({ kind: "done" });
    await doc.overwrite("/w/big.log");
    expect(disk.writes).toEqual([]);
    expect(doc.snapshot()).toMatchObject(refused);
    // A report of a change that still cannot be read leaves it as it is.
    doc.fileChanged("/w/big.log");
    await settle();
    expect(doc.snapshot()).toMatchObject(refused);

    // Once a read succeeds, the file is edited and saved as any other.
    disk.unreadable.clear();
    disk.files["/w/big.log"] = "now small";
    doc.fileChanged("/w/big.log");
    await settle();
    expect(doc.snapshot()).toEqual({ path: "/w/big.log", content: "now small", dirty: false, status: "ready", readError: null });
    doc.edit("now small, edited");
    expect(await doc.save()).toEqual({ kind: "done" });
    expect(disk.writes).toEqual([["/w/big.log", "now small, edited"]]);
  });

  it.each([
    { disk: "grew over the read bound", error: TOO_BIG, written: false },
    { disk: "became unreadable text", error: "stream did not contain valid UTF-8", written: false },
    { disk: "is gone", error: null, written: true },
  ])("a save whose check finds the file $disk writes: $written; refused edits stay for a later save", async ({ error, written }) => {
    const { disk, doc } = await opened({ "/w/a.ts": "a" }, "/w/a.ts");
    doc.edit("mine");
    if (error === null) delete disk.files["/w/a.ts"];
    else disk.unreadable.set("/w/a.ts", error);
    expect(await doc.save()).toEqual({ kind: "done" });
    if (written) {
      expect(disk.writes).toEqual([["/w/a.ts", "mine"]]);
      expect(doc.snapshot()).toMatchObject({ dirty: false, status: "ready", readError: null });
      return;
    }
    expect(disk.writes).toEqual([]);
    expect(doc.snapshot()).toEqual({ path: "/w/a.ts", content: "mine", dirty: true, status: "unreadable", readError: error });
    doc.edit("mine, more");
    expect(doc.snapshot().content).toBe("mine");

    // Readable again as it was: the next save writes the kept edits.
    disk.unreadable.clear();
    expect(await doc.save()).toEqual({ kind: "done" });
    expect(disk.writes).toEqual([["/w/a.ts", "mine"]]);
    expect(doc.snapshot()).toMatchObject({ dirty: false, status: "ready", readError: null });
  });

  it.each([
    { then: "still cannot be read", error: "Permission denied (os error 13)" },
    { then: "can be read again", error: null },
  ])("a report of a change to a file whose save check failed, when it $then, keeps the edits", async ({ error }) => {
    const { disk, doc } = await opened({ "/w/a.ts": "a" }, "/w/a.ts");
    doc.edit("mine");
    disk.unreadable.set("/w/a.ts", TOO_BIG);
    await doc.save();
    expect(doc.snapshot()).toMatchObject({ content: "mine", dirty: true, status: "unreadable", readError: TOO_BIG });

    disk.unreadable.delete("/w/a.ts");
    if (error !== null) disk.unreadable.set("/w/a.ts", error);
    disk.files["/w/a.ts"] = "agent";
    doc.fileChanged("/w/a.ts");
    await settle();
    expect(disk.writes).toEqual([]);
    if (error !== null) {
      expect(doc.snapshot()).toEqual({ path: "/w/a.ts", content: "mine", dirty: true, status: "unreadable", readError: error });
      return;
    }
    // Read again: the edits stay and can go on; the text read replaces nothing.
    expect(doc.snapshot()).toEqual({ path: "/w/a.ts", content: "mine", dirty: true, status: "ready", readError: null });
    doc.edit("mine, more");
    // The agent changed the file since it was last read: the save asks first.
    expect(await doc.save()).toEqual({ kind: "conflict", path: "/w/a.ts" });
    expect(disk.writes).toEqual([]);
    await doc.overwrite("/w/a.ts");
    expect(disk.writes).toEqual([["/w/a.ts", "mine, more"]]);
  });

  it("takes no edit and no save while the file being opened is still read", async () => {
    const { disk, doc } = await opened({ "/w/a.ts": "a", "/w/b.ts": "b" }, "/w/a.ts");
    disk.hold(true);
    doc.open("/w/b.ts");
    expect(doc.snapshot()).toMatchObject({ path: "/w/b.ts", content: "a", status: "reading" });
    doc.edit("a, typed into b");
    expect(await doc.save()).toEqual({ kind: "done" });
    expect(disk.writes).toEqual([]);
    disk.release(0);
    await settle();
    expect(doc.snapshot()).toEqual({ path: "/w/b.ts", content: "b", dirty: false, status: "ready", readError: null });
  });

  it("tells its subscribers of every change until they unsubscribe", async () => {
    const { doc } = await opened({ "/w/a.ts": "a" }, "/w/a.ts");
    let calls = 0;
    const stop = doc.subscribe(() => calls++);
    const before = doc.snapshot();
    doc.edit("x");
    expect(calls).toBe(1);
    expect(doc.snapshot()).not.toBe(before);
    stop();
    doc.edit("y");
    expect(calls).toBe(1);
  });
});

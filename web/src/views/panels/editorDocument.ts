// The file open in the editor panel, without React: what was read, what the
// user changed, and whether the disk moved under the user's edits. The panel
// renders its snapshot and hands it the user's and the agents' events.
//
// Only text that came from a successful read of the selected file is ever
// written back to it: while its read is under way or has failed, edits are
// not taken and saves write nothing, so the error text shown in its place
// cannot end up on disk.

import { errorText } from "@/lib/errorText";

/** What the editor shows for a file that could not be read. */
export const LOAD_ERROR_TEXT = "// Error loading file";

export interface DocumentFiles {
  read(path: string): Promise<string>;
  write(path: string, content: string): Promise<void>;
}

/**
 * Whether the selected file can be edited: "reading" until the read of an
 * open answers, "unreadable" after a read failed (nothing is written to the
 * file until a later read succeeds), "ready" otherwise. Unsaved edits are
 * only ever made while "ready": a dirty document that is "unreadable" holds
 * edits whose save could not read the file, and a save tries that read again.
 */
export type DocumentStatus = "reading" | "ready" | "unreadable";

export interface DocumentSnapshot {
  /** The selected file, or null before the first open. */
  path: string | null;
  /** The editor's text; the previous file's stays until a read answers. */
  content: string;
  /** The content differs from what was last read or saved. */
  dirty: boolean;
  status: DocumentStatus;
  /** Why the last read of the selected file failed, while it is unreadable; null otherwise. */
  readError: string | null;
}

/** A save that found the file changed on disk waits for the user to confirm the overwrite. */
export type SaveResult = { kind: "done" } | { kind: "conflict"; path: string };

export class EditorDocument {
  private snap: DocumentSnapshot = { path: null, content: "", dirty: false, status: "ready", readError: null };
  // The file's text as last read from or written to disk; null when the last
  // read failed. A save compares the disk against it.
  private base: string | null = null;
  // An agent reported a change to the selected file while it had unsaved edits.
  private changedOnDisk = false;
  // Each open bumps this so that a late answer for an earlier open is dropped.
  private readToken = 0;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly files: DocumentFiles) {}

  /** The current state; a new object after every change. */
  snapshot = (): DocumentSnapshot => this.snap;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Selects `path` and reads it; unsaved edits of the previous file are dropped. */
  open(path: string): void {
    const token = ++this.readToken;
    this.changedOnDisk = false;
    this.base = null;
    this.update({ path, dirty: false, status: "reading", readError: null });
    this.files.read(path).then(
      (text) => {
        if (token !== this.readToken) return;
        this.readSucceeded(asText(text));
      },
      (reason) => {
        if (token !== this.readToken) return;
        this.update({ content: LOAD_ERROR_TEXT, status: "unreadable", readError: errorText(reason) });
      },
    );
  }

  /** The user's text from the editor; not taken unless the selected file was read. */
  edit(text: string): void {
    if (this.snap.status !== "ready") return;
    this.update({ content: text, dirty: true });
  }

  /**
   * Another party changed `path`. The selected file is read again unless the
   * user has unsaved edits in it; those are kept, and the next save asks
   * before overwriting. Edits that a save could not check (the file was
   * unreadable then) are kept too, and the file is read again only to learn
   * whether it can be: once it can, the edits may go on.
   */
  fileChanged(path: string): void {
    if (path !== this.snap.path) return;
    if (this.snap.dirty) {
      this.changedOnDisk = true;
      if (this.snap.status !== "unreadable") return;
    }
    const token = this.readToken;
    this.files.read(path).then(
      (text) => {
        if (token !== this.readToken || this.snap.path !== path) return;
        if (this.snap.dirty) {
          // The user's edits stay; the text read replaces none of them. The
          // user may also have started typing while the file was re-read.
          this.changedOnDisk = true;
          if (this.snap.status === "unreadable") this.update({ status: "ready", readError: null });
          return;
        }
        this.readSucceeded(asText(text));
      },
      (reason) => {
        // A file that was read keeps its text; one that could not be read says why it still cannot.
        if (token !== this.readToken || this.snap.path !== path || this.snap.status !== "unreadable") return;
        this.update({ readError: errorText(reason) });
      },
    );
  }

  /**
   * Saves unsaved edits, unless the file changed on disk since it was read:
   * then the caller asks the user and calls `overwrite`. The file is read
   * first; when that read fails the edits are kept and nothing is written
   * (the snapshot says why, and a later save tries again), except when the
   * file is gone: then there is nothing on disk to lose and the edits are
   * written.
   */
  async save(): Promise<SaveResult> {
    const path = this.snap.path;
    if (path === null || !this.snap.dirty || this.base === null) return { kind: "done" };
    let changed = this.changedOnDisk;
    let failure: string | null = null;
    try {
      const now = await this.files.read(path);
      changed ||= now !== this.base;
    } catch (reason) {
      const text = errorText(reason);
      if (!isMissingFile(text)) failure = text;
    }
    if (this.snap.path !== path || !this.snap.dirty) return { kind: "done" };
    if (failure !== null) {
      this.update({ status: "unreadable", readError: failure });
      return { kind: "done" };
    }
    if (this.snap.status === "unreadable") this.update({ status: "ready", readError: null });
    if (changed) return { kind: "conflict", path };
    await this.write(path);
    return { kind: "done" };
  }

  /** Writes the edits over a file that changed on disk, when `path` is still selected with edits that may be written. */
  async overwrite(path: string): Promise<void> {
    if (path === this.snap.path && this.snap.dirty && this.snap.status === "ready") await this.write(path);
  }

  private async write(path: string): Promise<void> {
    const text = this.snap.content;
    try {
      await this.files.write(path, text);
    } catch {
      // A failed save stays dirty; the user can try again.
      return;
    }
    if (this.snap.path !== path) return;
    this.base = text;
    this.changedOnDisk = false;
    // Typing that went on during the write keeps the file dirty.
    if (this.snap.content === text) this.update({ dirty: false });
  }

  private readSucceeded(text: string): void {
    this.base = text;
    this.update({ content: text, status: "ready", readError: null });
  }

  private update(change: Partial<DocumentSnapshot>): void {
    this.snap = { ...this.snap, ...change };
    for (const listener of this.listeners) listener();
  }
}

// The host's text for a file that does not exist ends with the OS's number for it.
function isMissingFile(error: string): boolean {
  return /\(os error 2\)$/.test(error);
}

function asText(value: unknown): string {
  return typeof value === "string" ? value : String(value ?? "");
}

// The file open in the editor panel, without React: what was read, what the
// user changed, and whether the disk moved under the user's edits. The panel
// renders its snapshot and hands it the user's and the agents' events.

/** What the editor shows for a file that could not be read. */
export const LOAD_ERROR_TEXT = "// Error loading file";

export interface DocumentFiles {
  read(path: string): Promise<string>;
  write(path: string, content: string): Promise<void>;
}

export interface DocumentSnapshot {
  /** The selected file, or null before the first open. */
  path: string | null;
  /** The editor's text; the previous file's stays until a read answers. */
  content: string;
  /** The content differs from what was last read or saved. */
  dirty: boolean;
}

/** A save that found the file changed on disk waits for the user to confirm the overwrite. */
export type SaveResult = { kind: "done" } | { kind: "conflict"; path: string };

export class EditorDocument {
  private snap: DocumentSnapshot = { path: null, content: "", dirty: false };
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
    this.update({ path, dirty: false });
    this.files.read(path).then(
      (text) => {
        if (token !== this.readToken) return;
        this.base = asText(text);
        this.update({ content: this.base });
      },
      () => {
        if (token !== this.readToken) return;
        this.base = null;
        this.update({ content: LOAD_ERROR_TEXT });
      },
    );
  }

  /** The user's text from the editor. */
  edit(text: string): void {
    this.update({ content: text, dirty: true });
  }

  /**
   * Another party changed `path`. The selected file is read again unless the
   * user has unsaved edits in it; those are kept, and the next save asks
   * before overwriting.
   */
  fileChanged(path: string): void {
    if (path !== this.snap.path) return;
    if (this.snap.dirty) {
      this.changedOnDisk = true;
      return;
    }
    const token = this.readToken;
    this.files.read(path).then(
      (text) => {
        if (token !== this.readToken || this.snap.path !== path) return;
        if (this.snap.dirty) {
          // The user started typing while the file was being re-read.
          this.changedOnDisk = true;
          return;
        }
        this.base = asText(text);
        this.update({ content: this.base });
      },
      () => undefined,
    );
  }

  /**
   * Saves unsaved edits, unless the file changed on disk since it was read:
   * then the caller asks the user and calls `overwrite`.
   */
  async save(): Promise<SaveResult> {
    const path = this.snap.path;
    if (path === null || !this.snap.dirty) return { kind: "done" };
    let changed = this.changedOnDisk;
    if (!changed) {
      try {
        changed = (await this.files.read(path)) !== this.base;
      } catch {
        // An unreadable file is written as usual: nothing on disk to keep.
      }
    }
    if (this.snap.path !== path || !this.snap.dirty) return { kind: "done" };
    if (changed) return { kind: "conflict", path };
    await this.write(path);
    return { kind: "done" };
  }

  /** Writes the edits over a file that changed on disk, when `path` is still selected with edits. */
  async overwrite(path: string): Promise<void> {
    if (path === this.snap.path && this.snap.dirty) await this.write(path);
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

  private update(change: Partial<DocumentSnapshot>): void {
    this.snap = { ...this.snap, ...change };
    for (const listener of this.listeners) listener();
  }
}

function asText(value: unknown): string {
  return typeof value === "string" ? value : String(value ?? "");
}

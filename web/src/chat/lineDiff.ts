// Line-by-line comparison of two versions of a file for the chat's diff view:
// a longest-common-subsequence alignment, then long unchanged stretches folded
// into one "skip" row.

export type DiffRow =
  | { kind: "context"; text: string }
  | { kind: "del"; text: string }
  | { kind: "add"; text: string }
  | { kind: "skip"; count: number };

/** Above this many lines in either text no alignment is attempted. */
export const MAX_DIFF_LINES = 400;
/** Unchanged lines kept next to each change. */
export const DIFF_CONTEXT = 2;

export function lineDiff(oldText: string | null | undefined, newText: string): DiffRow[] {
  const newLines = newText.split("\n");
  if (oldText === undefined || oldText === null || oldText === "") {
    return newLines.map((text) => ({ kind: "add", text }));
  }
  const oldLines = oldText.split("\n");
  const n = oldLines.length;
  const m = newLines.length;
  const rows: DiffRow[] = [];
  if (n > MAX_DIFF_LINES || m > MAX_DIFF_LINES) {
    for (const text of oldLines) rows.push({ kind: "del", text });
    for (const text of newLines) rows.push({ kind: "add", text });
    return rows;
  }

  // L[i * w + j]: length of the longest common subsequence of old[i..] and new[j..].
  const w = m + 1;
  const L = new Uint16Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      L[i * w + j] =
        oldLines[i] === newLines[j] ? L[(i + 1) * w + j + 1] + 1 : Math.max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }

  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (oldLines[i] === newLines[j]) {
      rows.push({ kind: "context", text: oldLines[i] });
      i++;
      j++;
    } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) {
      // Ties go to the deletion: a replaced stretch lists its removed lines first.
      rows.push({ kind: "del", text: oldLines[i] });
      i++;
    } else {
      rows.push({ kind: "add", text: newLines[j] });
      j++;
    }
  }
  for (; i < n; i++) rows.push({ kind: "del", text: oldLines[i] });
  for (; j < m; j++) rows.push({ kind: "add", text: newLines[j] });
  return rows;
}

export function foldContext(rows: readonly DiffRow[], keep = DIFF_CONTEXT): DiffRow[] {
  const out: DiffRow[] = [];
  let run: DiffRow[] = [];
  let seenChange = false;

  const close = (trailing: boolean) => {
    const r = run.length;
    const leading = !seenChange;
    if (r === 0) return;
    if (r <= 2 * keep + 1) {
      out.push(...run);
    } else if (leading && trailing) {
      out.push({ kind: "skip", count: r });
    } else if (leading) {
      out.push({ kind: "skip", count: r - keep }, ...run.slice(r - keep));
    } else if (trailing) {
      out.push(...run.slice(0, keep), { kind: "skip", count: r - keep });
    } else {
      out.push(...run.slice(0, keep), { kind: "skip", count: r - 2 * keep }, ...run.slice(r - keep));
    }
    run = [];
  };

  for (const row of rows) {
    if (row.kind === "context") {
      run.push(row);
      continue;
    }
    close(false);
    seenChange = true;
    out.push(row);
  }
  close(true);
  return out;
}

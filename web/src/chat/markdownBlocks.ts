// Splits a Markdown text into runs of top-level blocks that render exactly as
// the whole text does, so a reply that grows is parsed again only from its last
// block on. A split is made only where no construct can reach across it: at a
// blank line outside code fences, before a line that starts at the margin and
// does not continue a list. Texts whose parts refer to one another (link and
// footnote definitions) or that hold raw HTML (some of whose blocks run across
// blank lines) are not split at all.

const WHOLE_TEXT_ONLY = /^ {0,3}(?:\[[^\]\n]*\]:|<)/m;
const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const LIST_ITEM = /^(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;

interface Fence {
  char: string;
  length: number;
}

function openedFence(line: string): Fence | null {
  const m = FENCE_OPEN.exec(line);
  if (!m) return null;
  // A backtick fence's info text may hold no backtick.
  if (m[1][0] === "`" && m[2].includes("`")) return null;
  return { char: m[1][0], length: m[1].length };
}

function closesFence(line: string, fence: Fence): boolean {
  const m = /^ {0,3}(`+|~+)[ \t]*$/.exec(line);
  return !!m && m[1][0] === fence.char && m[1].length >= fence.length;
}

const isBlank = (line: string) => line.trim() === "";

/** The blocks of `text`, in order; joined with "\n" they give `text` back. */
export function markdownBlocks(text: string): string[] {
  if (WHOLE_TEXT_ONLY.test(text)) return [text];
  const lines = text.split("\n");
  const blocks: string[] = [];
  let start = 0;
  let started = false; // the block since `start` has a line that is not blank
  let fence: Fence | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fence) {
      if (closesFence(line, fence)) fence = null;
      continue;
    }
    const startsAtMargin = line !== "" && !/^\s/.test(line);
    if (started && isBlank(lines[i - 1]) && startsAtMargin && !LIST_ITEM.test(line)) {
      blocks.push(lines.slice(start, i).join("\n"));
      start = i;
    }
    started ||= !isBlank(line);
    fence = openedFence(line);
  }
  blocks.push(lines.slice(start).join("\n"));
  return blocks;
}

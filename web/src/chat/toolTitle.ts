// One short, readable line for a tool call, in the user's language. Agents
// name tool calls either with a sentence (kept as written) or with a bare tool
// name whose real work sits in the tool's input; for the latter the title is
// rebuilt from the input, and shell commands are described by what they are
// for unless the user asked for raw commands.

export type Translate = (key: string, values?: Record<string, unknown>) => string;

export interface ToolCallLike {
  title?: unknown;
  kind?: unknown;
  rawInput?: unknown;
  locations?: unknown;
}

/** Tool kinds of well-known bare tool names (looked up in lower case). */
export const toolKindByName: Readonly<Record<string, string>> = {
  bash: "execute",
  shell: "execute",
  terminal: "execute",
  run: "execute",
  read: "read",
  cat: "read",
  view: "read",
  write: "write",
  edit: "edit",
  multiedit: "edit",
  patch: "edit",
  apply_patch: "edit",
  str_replace: "edit",
  grep: "search",
  glob: "search",
  list: "search",
  ls: "search",
  find: "search",
  codebase_search: "search",
  webfetch: "fetch",
  websearch: "fetch",
  fetch: "fetch",
  web_search: "fetch",
  todowrite: "plan",
  todoread: "plan",
  task: "task",
  agent: "task",
  skill: "skill",
};

/** The part after the last "/" or "\"; none for a non-text, an empty text or a trailing separator. */
export function lastPathSegment(value: unknown): string | undefined {
  if (typeof value !== "string" || value === "") return undefined;
  const cut = Math.max(value.lastIndexOf("/"), value.lastIndexOf("\\"));
  const tail = value.slice(cut + 1);
  return tail === "" ? undefined : tail;
}

/** White space collapsed and trimmed, cut to `max` characters with an ellipsis. */
export function shortText(value: unknown, max: number): string | undefined {
  if (typeof value !== "string") return undefined;
  const text = value.replace(/\s+/g, " ").trim();
  if (text === "") return undefined;
  const chars = Array.from(text);
  if (chars.length > max) return chars.slice(0, max - 1).join("") + "…";
  return text;
}

/** A title that is just a tool's identifier rather than a sentence. */
export function isBareToolName(title: string): boolean {
  return /^[A-Za-z0-9_.-]+$/.test(title.trim());
}

const DOC_EXT = "(?:pdf|docx|doc|xlsx|xls|csv|pptx|ppt|png|jpeg|jpg|webp|txt|md|json|html|htm)";
const QUOTED_DOC = new RegExp(`["']([^"']+\\.${DOC_EXT})["']`, "i");
const BARE_DOC = new RegExp(`(?:^|[\\s=])([^\\s"']+\\.${DOC_EXT})\\b`, "i");

function documentIn(command: string): string | undefined {
  const quoted = QUOTED_DOC.exec(command)?.[1];
  const bare = quoted === undefined ? BARE_DOC.exec(command)?.[1] : undefined;
  const segment = lastPathSegment(quoted ?? bare);
  return segment === undefined ? undefined : segment.trim();
}

function hostOf(url: string): string | undefined {
  try {
    return new URL(url).host;
  } catch {
    return undefined;
  }
}

/** What a shell command is for, when it is one of the common kinds of work; none otherwise. */
export function commandPhrase(command: string, t: Translate): string | undefined {
  const lower = command.toLowerCase();
  const file = documentIn(command);
  const withFile = (withKey: string, withoutKey: string) =>
    file !== undefined ? t(withKey, { file }) : t(withoutKey);
  const runtime = lower.includes("python") || lower.includes("node") || /\bbun\b/.test(lower);

  if (/(?:^|\s)(?:pip|pip3|npm|bun|pnpm|yarn|apt|apt-get|brew)\s+(?:install|add|i)\b/.test(lower)) {
    return t("tools.install_deps");
  }
  if (
    /pypdf|pdfreader|pdfplumber|pdfminer|pdftotext|pdftoppm|fitz|pymupdf/.test(lower) ||
    (runtime && /\.pdf\b/.test(lower))
  ) {
    return withFile("tools.read_pdf", "tools.read_pdf_generic");
  }
  if (lower.includes("tesseract")) return withFile("tools.ocr_file", "tools.ocr");
  if (/\b(?:soffice|pandoc|libreoffice)\b/.test(lower)) return withFile("tools.convert_file", "tools.convert");
  if (/mammoth|python-docx|docx2txt/.test(lower) || (runtime && /\.docx\b/.test(lower))) {
    return withFile("tools.read_doc", "tools.read");
  }
  if (/openpyxl|exceljs|xlsx/.test(lower) && runtime) return withFile("tools.read_sheet", "tools.read");
  if (/^\s*python3?\b/.test(lower) || /\bpython3?\s+-c\b/.test(lower)) {
    return withFile("tools.python_file", "tools.python");
  }
  if (/^\s*(?:curl|wget|xh|http)\b/.test(lower)) {
    const url = /https?:\/\/[^\s"']+/.exec(command)?.[0];
    if (url === undefined) return t("tools.fetch_url", { host: "web" });
    const host = hostOf(url);
    return host === undefined ? t("tools.fetch") : t("tools.fetch_url", { host });
  }
  if (/^\s*(?:unzip|tar|7z|gunzip)\b/.test(lower)) return t("tools.extract_archive");
  if (/^\s*(?:ls|find|rg|grep|fd)\b/.test(lower)) return t("tools.search");
  return undefined;
}

function isPresent(v: unknown): boolean {
  return v !== undefined && v !== null;
}

/** The one-line title of a tool call; `technical` shows commands as they are. */
export function toolTitle(call: ToolCallLike, t: Translate, technical = false): string {
  const title = typeof call.title === "string" ? call.title.trim() : "";
  if (title !== "" && !isBareToolName(title)) return title;

  const input: Record<string, unknown> =
    call.rawInput !== null && typeof call.rawInput === "object" ? (call.rawInput as Record<string, unknown>) : {};
  const listed = Object.prototype.hasOwnProperty.call(toolKindByName, title.toLowerCase())
    ? toolKindByName[title.toLowerCase()]
    : undefined;
  const kind = listed ?? (typeof call.kind === "string" && call.kind !== "" ? call.kind : "other");

  const firstLocation = Array.isArray(call.locations) ? (call.locations[0] as { path?: unknown } | undefined) : undefined;
  const file =
    lastPathSegment(firstLocation?.path) ??
    lastPathSegment(input.filePath) ??
    lastPathSegment(input.path) ??
    lastPathSegment(input.file);
  const command = shortText(isPresent(input.command) ? input.command : input.cmd, 46);
  const queryValue = [input.pattern, input.query, input.q].find(isPresent);
  const query = shortText(queryValue, 38);
  const host = typeof input.url === "string" ? hostOf(input.url) : undefined;

  switch (kind) {
    case "read":
      return file !== undefined ? t("tools.read_file", { file }) : t("tools.read");
    case "write":
      return file !== undefined ? t("tools.write_file", { file }) : t("tools.write");
    case "edit":
      return file !== undefined ? t("tools.edit_file", { file }) : t("tools.edit");
    case "delete":
      return file !== undefined ? t("tools.delete_file", { file }) : t("tools.delete");
    case "move":
      return t("tools.move");
    case "search":
      return query !== undefined ? t("tools.search_for", { q: query }) : t("tools.search");
    case "execute": {
      const full =
        typeof input.command === "string" ? input.command : typeof input.cmd === "string" ? input.cmd : undefined;
      if (!technical && full !== undefined) {
        const phrase = commandPhrase(full, t);
        if (phrase !== undefined) return phrase;
      }
      return command !== undefined ? t("tools.run_cmd", { cmd: command }) : t("tools.execute");
    }
    case "fetch":
      return host !== undefined ? t("tools.fetch_url", { host }) : t("tools.fetch");
    case "think":
      return t("tools.think");
    case "plan":
      return t("tools.plan");
    case "task":
      return t("tools.task");
    case "skill":
      return t("tools.skill");
    default:
      return title !== "" ? t("tools.other_named", { name: title.replace(/_/g, " ") }) : t("tools.other");
  }
}

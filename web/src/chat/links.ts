// Paths and links found in chat items: file names and folders of tool-call
// locations, document paths named in replies, and URLs in tool output.

import { defaultUrlTransform } from "react-markdown";
import { exactPathOfFileUri } from "@/lib/fileUri";
import { displayName, parentFolder } from "@/lib/pathNames";

/** The path without its last part and without a trailing "/". */
export function folderOf(path: string): string {
  return (parentFolder(path) ?? "").replace(/\/+$/, "");
}

/**
 * A folder shown relative to the workspace when it lies inside it, compared by
 * whole path parts (so /w/project2 is not inside /w/proj); "." for the
 * workspace itself, the folder unchanged otherwise.
 */
export function relativeFolder(folder: string, workspace: string): string {
  const base = workspace.replace(/[/\\]+$/, "");
  if (base === "") return folder;
  if (folder === base) return ".";
  if (folder.length > base.length && folder.startsWith(base) && /[/\\]/.test(folder[base.length])) {
    const rest = folder.slice(base.length + 1);
    return rest === "" ? "." : rest;
  }
  return folder;
}

const DOCUMENT_EXTENSION = "(?:md|pdf|docx|doc|xlsx|xls|pptx|ppt|csv|html|htm|txt|png|jpeg|jpg|svg)";

/**
 * A document named in a reply: a file URI (group 1) or a plain path. A file
 * URI is taken whole, up to white space, quotes, brackets or its query or
 * fragment, so that no plain path is read out of it; the parentheses and
 * apostrophes a URI may hold are part of it. Its escapes leave no white space
 * in it, so a path with spaces is found as a URI, not as a plain path.
 */
const DOCUMENT_REFERENCE = new RegExp(
  /(file:(?:\/\/[^/\s"'`()[\]{}<>?#]*)?\/[^\s"`[\]{}<>?#]*)/.source +
    /|(?:~\/|\/)[^\s"'`()[\]{}<>]*\./.source +
    DOCUMENT_EXTENSION +
    /(?![A-Za-z0-9_])/.source,
  "gi",
);

/**
 * The URI up to its last document name: what follows it (a closing
 * parenthesis, a full stop) is not part of the file's name. An extension
 * followed by an escape goes on in the name, so it ends none.
 */
const URI_DOCUMENT = new RegExp(/^.*\./.source + DOCUMENT_EXTENSION + /(?![A-Za-z0-9_%])/.source, "i");

export const MAX_DOCUMENT_LINKS = 4;

/** The document a file URI names on this machine, decoded; none when it names none or does not decode. */
function documentOfUri(uri: string): string | null {
  const named = URI_DOCUMENT.exec(uri);
  return named ? exactPathOfFileUri(named[0]) : null;
}

/** Distinct document paths named in a reply, plainly or by file URI, in order of first mention, at most four. */
export function documentPaths(text: string): string[] {
  const seen = new Set<string>();
  for (const m of text.matchAll(DOCUMENT_REFERENCE)) {
    const path = m[1] === undefined ? m[0] : documentOfUri(m[1]);
    if (path === null) continue;
    seen.add(path);
    if (seen.size === MAX_DOCUMENT_LINKS) break;
  }
  return [...seen];
}

const EDITOR_EXTENSIONS = new Set(["md", "txt", "csv", "htm", "html", "svg"]);

/** Text documents outside the home shorthand open in the page's editor; the rest go to the desktop. */
export function opensInEditor(path: string): boolean {
  if (path.startsWith("~")) return false;
  const dot = path.lastIndexOf(".");
  return dot >= 0 && EDITOR_EXTENSIONS.has(path.slice(dot + 1).toLowerCase());
}

const URL_PATTERN = /https?:\/\/[^\s"'<>)\]]+/g;

export type TextPiece = { url: false; text: string } | { url: true; text: string };

/** The text cut into plain pieces and URLs, in order. */
export function splitUrls(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let at = 0;
  for (const m of text.matchAll(URL_PATTERN)) {
    const start = m.index ?? 0;
    if (start > at) pieces.push({ url: false, text: text.slice(at, start) });
    pieces.push({ url: true, text: m[0] });
    at = start + m[0].length;
  }
  if (at < text.length) pieces.push({ url: false, text: text.slice(at) });
  return pieces;
}

const SIGN_IN_HINT = /sso|device|verification|oauth|auth|login|signin/i;

/** The first URL in the text that looks like a sign-in link, if any. */
export function signInUrl(text: string): string | undefined {
  for (const m of text.matchAll(URL_PATTERN)) {
    if (SIGN_IN_HINT.test(m[0])) return m[0];
  }
  return undefined;
}

/** Caption of an image block: the last part of its uri (or the whole uri), at most 120 characters. */
export function imageCaption(uri: unknown): string {
  if (typeof uri !== "string" || uri === "") return "";
  return displayName(uri).slice(0, 120);
}

// Addresses an agent chose, wherever they are drawn (a reply's Markdown, a
// tool's picture), follow one rule: a link keeps only an address a browser
// link may have (web, mail and chat addresses, and ones relative to the page);
// any other (file:, javascript:, data:, a scheme of an application) is no link.

const INLINE_IMAGE = /^(data|blob):/i;

/** Whether a picture at this address is drawn from bytes the text already holds (data:, blob:). */
export function isInlineImage(address: string): boolean {
  return INLINE_IMAGE.test(address);
}

/** The address a link may carry, or "" when it may be none. */
export function linkAddress(address: string): string {
  return defaultUrlTransform(address);
}

/** The address a picture may be drawn from: a link's, or an inline one; "" when none. */
export function imageAddress(address: string): string {
  return isInlineImage(address) ? address : linkAddress(address);
}

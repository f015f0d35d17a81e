// File URIs (RFC 8089 over the generic syntax of RFC 3986): the links sent to
// agents for attached files, and the paths read back from a dropped uri-list.
// Only local absolute paths are written; only this machine's URIs are read.

// What a path segment may hold as it is (RFC 3986 "pchar": unreserved,
// sub-delims, ":" and "@"), and "/" between segments. Every other byte of the
// path's UTF-8 text is written as "%" and two upper-case hex digits, so "%",
// "#", "?", spaces, control bytes and every non-ASCII byte are escaped.
const KEPT = /^[A-Za-z0-9\-._~!$&'()*+,;=:@/]$/;

const encoder = new TextEncoder();

function escapePath(path: string): string {
  let out = "";
  for (const byte of encoder.encode(path)) {
    const ch = String.fromCharCode(byte);
    out += byte < 0x80 && KEPT.test(ch) ? ch : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return out;
}

/**
 * The file URI naming `path` on this machine: "file://" and the escaped path
 * (an empty host). A path that needs no escaping reads as it is after
 * "file://". A path that is not absolute has no place on a machine; it is
 * written without a host ("file:" and the escaped path) rather than have its
 * first name read as one.
 */
export function fileUriOf(path: string): string {
  return path.startsWith("/") ? `file://${escapePath(path)}` : `file:${escapePath(path)}`;
}

/**
 * The path part of a file URI naming a file on this machine, still escaped;
 * null for another scheme, a host other than "localhost" or the empty one
 * (another machine's file), or a path that is not absolute. The scheme and
 * the host are matched without regard to case; the query and fragment are not
 * part of the path.
 */
function localEscapedPath(uri: string): string | null {
  const m = /^file:(?:\/\/([^/?#]*))?([^?#]*)/i.exec(uri);
  if (!m) return null;
  const host = m[1];
  if (host !== undefined && host !== "" && host.toLowerCase() !== "localhost") return null;
  return m[2].startsWith("/") ? m[2] : null;
}

/** The escapes decoded, or null when one is malformed or the bytes are not UTF-8. */
function decodedExactly(text: string): string | null {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

/**
 * The local path a file URI names, percent-decoded, or null when it names
 * none here (see `localEscapedPath`) or holds a NUL. An escape that does not
 * decode (malformed, or bytes that are not UTF-8) leaves the path as it came
 * rather than lose a dropped file.
 */
export function pathOfFileUri(uri: string): string | null {
  const raw = localEscapedPath(uri);
  if (raw === null) return null;
  const path = decodedExactly(raw) ?? raw;
  return path.includes("\0") ? null : path;
}

/**
 * The local path a file URI names, only when every escape decodes to UTF-8
 * text: null otherwise, and as `pathOfFileUri` for a URI naming no path here.
 * For a path shown as a file's name, where the escaped text would name
 * another, missing file.
 */
export function exactPathOfFileUri(uri: string): string | null {
  const raw = localEscapedPath(uri);
  const path = raw === null ? null : decodedExactly(raw);
  return path === null || path.includes("\0") ? null : path;
}

/**
 * The local paths of a dropped uri-list (RFC 2483: one URI a line, CR LF or
 * LF, "#" starting a comment), in order; lines that name no local file are
 * left out.
 */
export function uriListPaths(data: string): string[] {
  const paths: string[] = [];
  for (const raw of data.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) continue;
    const path = pathOfFileUri(line);
    if (path !== null) paths.push(path);
  }
  return paths;
}

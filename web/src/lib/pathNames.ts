// Names of paths as the views show them. Only "/" separates: a path the host
// joined with "\" keeps its whole text as its last component and has no
// parent folder here.

/** The text after the last "/" (the whole path when it holds none). */
export function lastComponent(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? path : path.slice(cut + 1);
}

/** How a file or folder is named in a list: its last component, or the whole path when that is empty ("/", "/w/"). */
export function displayName(path: string): string {
  return lastComponent(path) || path;
}

/** The text before the last "/", or null when the path has none. */
export function parentFolder(path: string): string | null {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? null : path.slice(0, cut);
}

import * as host from "@/lib/host/commands";

// Desktop hand-offs from the chat: fire and forget. A failure has nowhere
// useful to go (the user clicked a link), so it is dropped.

export function openUrl(url: string): void {
  void host.openUrl(url).catch(() => undefined);
}

/**
 * A link an agent wrote, clicked: only a web address is handed on, to the
 * browser. Any other address a link may keep (mail, one relative to the page)
 * opens nothing: the desktop is never handed an address an agent chose.
 */
export function openLink(address: string): void {
  if (/^https?:/i.test(address)) openUrl(address);
}

export function openPath(path: string): void {
  void host.openPath(path).catch(() => undefined);
}

export function openTerminal(path: string): void {
  void host.openTerminal(path).catch(() => undefined);
}

import * as host from "@/lib/host/commands";

// Desktop hand-offs from the chat: fire and forget. A failure has nowhere
// useful to go (the user clicked a link), so it is dropped.

export function openUrl(url: string): void {
  void host.openUrl(url).catch(() => undefined);
}

export function openPath(path: string): void {
  void host.openPath(path).catch(() => undefined);
}

export function openTerminal(path: string): void {
  void host.openTerminal(path).catch(() => undefined);
}

import { invokeCommand } from "@/lib/invoke";

// Desktop hand-offs from the chat: fire and forget. A failure has nowhere
// useful to go (the user clicked a link), so it is dropped.

export function openUrl(url: string): void {
  void invokeCommand("open_url", { url }).catch(() => undefined);
}

export function openPath(path: string): void {
  void invokeCommand("open_path", { path }).catch(() => undefined);
}

export function openTerminal(path: string): void {
  void invokeCommand("open_terminal", { path }).catch(() => undefined);
}

import { ClipboardList, Hammer, Wrench, Zap, type LucideIcon } from "lucide-react";

/** The page's own auto mode, offered when the agent has none. */
export const PAGE_AUTO_MODE = Object.freeze({
  id: "auto",
  name: "Auto",
  description: "Aprovar todas as permissões automaticamente",
});

export function isDefaultMode(id: string): boolean {
  const lower = id.toLowerCase();
  return lower === "plan" || lower === "build" || lower === "auto";
}

export function modeIcon(id: string): LucideIcon {
  const lower = id.toLowerCase();
  if (lower.includes("plan") || lower.includes("architect") || lower.includes("ask")) return ClipboardList;
  if (lower.includes("auto") || lower.includes("yolo")) return Zap;
  if (lower.includes("build") || lower.includes("code")) return Hammer;
  return Wrench;
}

export function modeColor(id: string): string {
  const lower = id.toLowerCase();
  if (lower.includes("plan") || lower.includes("ask")) return "#FF8A5B";
  if (lower.includes("auto") || lower.includes("yolo")) return "#43A184";
  if (lower.includes("build") || lower.includes("code")) return "#3D7EBF";
  return "#8a8a96";
}

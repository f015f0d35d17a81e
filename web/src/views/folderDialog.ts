import { invokeCommand } from "@/lib/invoke";

/**
 * Asks the user for one folder with the native dialog. Null when the dialog
 * is dismissed or answers anything but one non-empty path.
 */
export async function pickFolder(title: string): Promise<string | null> {
  const answer = await invokeCommand<unknown>("plugin:dialog|open", { directory: true, multiple: false, title });
  if (typeof answer === "string" && answer !== "") return answer;
  if (Array.isArray(answer) && typeof answer[0] === "string" && answer[0] !== "") return answer[0];
  return null;
}

/** How a file or folder is named in the views: the part after its last "/". */
export function displayName(path: string): string {
  const cut = path.lastIndexOf("/");
  if (cut < 0) return path;
  const tail = path.slice(cut + 1);
  return tail === "" ? path : tail;
}

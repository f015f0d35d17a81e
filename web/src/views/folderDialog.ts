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

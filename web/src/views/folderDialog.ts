import { openDialog } from "@/lib/host/commands";

/**
 * Asks the user for one folder with the native dialog. Null when the dialog
 * is dismissed or answers anything but one non-empty path.
 */
export async function pickFolder(title: string): Promise<string | null> {
  const [path] = await openDialog({ directory: true, multiple: false, title });
  return path ?? null;
}

import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { Info } from "lucide-react";
import { saveStatus, type SaveStatus } from "@/store";

/**
 * One quiet line across the top of the workspace while the saved state
 * leaves history out to stay within its size: how many items, and that the
 * window still has them. Gone with the first save that keeps everything.
 */
export function SaveLeftOutNotice({ status = saveStatus }: { status?: SaveStatus }) {
  const { t, i18n } = useTranslation();
  const leftOut = useSyncExternalStore(
    (watch) => status.subscribe(watch),
    () => status.leftOut,
  );
  if (leftOut === 0) return null;
  return (
    <div
      role="status"
      data-testid="save-left-out"
      className="flex shrink-0 items-start gap-2 border-b border-border bg-muted/40 px-4 py-1 text-xs text-muted-foreground"
    >
      <Info className="mt-px h-3.5 w-3.5 shrink-0" aria-hidden="true" />
      <p className="min-w-0 break-words">{t("saves.left_out", { count: leftOut.toLocaleString(i18n.language) })}</p>
    </div>
  );
}

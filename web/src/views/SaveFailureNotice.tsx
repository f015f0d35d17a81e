import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { CloudOff } from "lucide-react";
import { saveStatus, type SaveStatus } from "@/store";

/**
 * A strip across the top of the workspace while the state file cannot be
 * saved: one steady notice that says why, not a toast per retry (the store
 * keeps trying on its own), gone with the first save that works.
 */
export function SaveFailureNotice({ status = saveStatus }: { status?: SaveStatus }) {
  const { t } = useTranslation();
  const failure = useSyncExternalStore(
    (watch) => status.subscribe(watch),
    () => status.failure,
  );
  if (failure === null) return null;
  return (
    <div
      role="status"
      data-testid="save-failure"
      className="flex shrink-0 items-start gap-2 border-b border-warning/40 bg-warning/10 px-4 py-1.5 text-xs text-foreground"
    >
      <CloudOff className="mt-px h-3.5 w-3.5 shrink-0 text-warning" aria-hidden="true" />
      <p className="min-w-0 whitespace-pre-wrap break-words">
        <span className="block font-medium">{t("saves.failed", { reason: failure })}</span>
        <span className="block text-muted-foreground">{t("saves.retrying")}</span>
      </p>
    </div>
  );
}

import { Check, LoaderCircle, X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/components/ui/dialog";
import { mergeClassNames } from "@/lib/utils";
import { roleLabelKey, useAppStore, type CreationProgress } from "@/store";
import { displayName } from "@/lib/pathNames";

const ALL_STEPS = ["spawn", "handshake", "session", "profession"] as const;
type Step = (typeof ALL_STEPS)[number];

export type StepMark = "done" | "current" | "pending" | "failed";

/** The steps a creation lists: "profession" only when a role was asked for. */
export function listedSteps(record: Pick<CreationProgress, "role">): Step[] {
  return record.role ? [...ALL_STEPS] : ALL_STEPS.filter((s) => s !== "profession");
}

/**
 * How each listed step is drawn for the record's phase. A failure marks the
 * step that failed (the last step when the record does not say which); the
 * steps after it were never reached.
 */
export function stepMarks(
  record: Pick<CreationProgress, "role" | "phase" | "failedStep">,
): { step: Step; mark: StepMark }[] {
  const steps = listedSteps(record);
  if (record.phase === "done") return steps.map((step) => ({ step, mark: "done" }));
  const failed = record.phase === "error";
  const at = ALL_STEPS.indexOf(failed ? (record.failedStep ?? steps[steps.length - 1]) : (record.phase as Step));
  return steps.map((step) => {
    const i = ALL_STEPS.indexOf(step);
    return { step, mark: i < at ? "done" : i > at ? "pending" : failed ? "failed" : "current" };
  });
}

/** Shows the progress of the agent being created, over the whole window. */
export function CreationProgressDialog() {
  const { t } = useTranslation();
  const creating = useAppStore((s) => s.creating);
  const dismissCreating = useAppStore((s) => s.dismissCreating);
  if (!creating) return null;

  const failed = creating.phase === "error";
  const marks = stepMarks(creating);
  const keepOpen = (e: Event) => {
    if (!failed) e.preventDefault();
  };

  return (
    <Dialog
      open
      onOpenChange={(open) => {
        if (!open && failed) dismissCreating();
      }}
    >
      <DialogContent
        className="w-[400px] max-w-[calc(100vw-2rem)] gap-4 p-5"
        data-testid="creation-dialog"
        onEscapeKeyDown={keepOpen}
        onPointerDownOutside={keepOpen}
        onInteractOutside={keepOpen}
      >
        <div className="space-y-1">
          <DialogTitle className="text-base font-semibold">{t("agent.creating_title")}</DialogTitle>
          <DialogDescription className="text-xs text-muted-foreground" title={creating.workspace}>
            {displayName(creating.workspace)}
            {creating.role ? ` · ${t(roleLabelKey(creating.role))}` : ""}
          </DialogDescription>
        </div>
        <ul className="space-y-2">
          {marks.map(({ step, mark }) => (
            <li
              key={step}
              data-testid="creation-step"
              data-step={step}
              data-mark={mark}
              className={mergeClassNames(
                "flex items-center gap-2 text-sm text-muted-foreground",
                mark === "current" && "font-medium text-foreground",
                mark === "pending" && "opacity-40",
              )}
            >
              <span className="flex size-4 items-center justify-center">
                {mark === "done" ? <Check className="size-4 text-success" aria-hidden /> : null}
                {mark === "current" ? <LoaderCircle className="size-4 animate-spin text-primary" aria-hidden /> : null}
                {mark === "failed" ? <X className="size-4 text-destructive" aria-hidden /> : null}
                {mark === "pending" ? <span aria-hidden>·</span> : null}
              </span>
              {t(`agent.creating_${step}`)}
            </li>
          ))}
        </ul>
        {creating.phase === "done" ? (
          <p className="flex items-center gap-1 text-sm text-success" data-testid="creation-ready">
            <Check className="size-4" aria-hidden /> {t("agent.creating_ready")}
          </p>
        ) : null}
        {failed ? (
          <>
            <pre className="max-h-32 overflow-auto whitespace-pre-wrap break-words font-sans text-[11px] text-destructive">
              {creating.error ?? ""}
            </pre>
            <div className="flex justify-end">
              <Button variant="outline" size="sm" onClick={dismissCreating}>
                {t("common.close")}
              </Button>
            </div>
          </>
        ) : null}
      </DialogContent>
    </Dialog>
  );
}

import { FolderOpen, TriangleAlert } from "lucide-react";
import { Button } from "./button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "./dialog";
import { mergeClassNames } from "@/lib/utils";

export type ConfirmTone = "destructive" | "primary";

export interface ConfirmDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description: string;
  confirmLabel: string;
  cancelLabel: string;
  onConfirm: () => void;
  tone?: ConfirmTone;
}

/** The one small confirmation dialog of the interface. */
export function ConfirmDialog({
  open,
  onOpenChange,
  title,
  description,
  confirmLabel,
  cancelLabel,
  onConfirm,
  tone = "destructive",
}: ConfirmDialogProps) {
  const destructive = tone === "destructive";
  const Icon = destructive ? TriangleAlert : FolderOpen;
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-[min(400px,calc(100vw-2rem))] gap-4 p-4" data-tone={tone}>
        <div className="flex items-start gap-3">
          <div
            data-testid="confirm-icon"
            className={mergeClassNames(
              "flex size-9 shrink-0 items-center justify-center rounded-full",
              destructive ? "bg-destructive/15 text-destructive" : "bg-primary/15 text-primary",
            )}
          >
            <Icon className="size-4" aria-hidden />
          </div>
          <div className="min-w-0 flex-1 space-y-1">
            <DialogTitle className="text-sm font-semibold">{title}</DialogTitle>
            <DialogDescription className="whitespace-pre-wrap break-words text-xs text-muted-foreground">
              {description}
            </DialogDescription>
          </div>
        </div>
        <div className="flex justify-end gap-2">
          <Button variant="outline" size="sm" onClick={() => onOpenChange(false)}>
            {cancelLabel}
          </Button>
          <Button
            size="sm"
            variant={destructive ? "destructive" : "default"}
            className={destructive ? "bg-destructive text-white hover:bg-destructive/90" : undefined}
            onClick={() => {
              onOpenChange(false);
              onConfirm();
            }}
          >
            {confirmLabel}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

// One attached file as a chip: a file on disk, or a dropped file while it is
// read and saved (still: its share read, no animation), once saved, or failed
// (the reason as its tooltip).

import { useTranslation } from "react-i18next";
import { File, FileUp, FileX, X } from "lucide-react";
import { MAX_UPLOAD_BYTES } from "@/lib/host/commands";
import { lastComponent } from "@/lib/pathNames";
import { mergeClassNames } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import type { Translate } from "@/chat/toolTitle";
import type { AttachmentRef, FailedUpload, UploadState } from "./uploads";

/** Why a dropped file was not attached, as the user reads it. */
export function notAttachedText(t: Translate, failed: FailedUpload): string {
  const reason = failed.tooLarge ? t("upload.too_large", { limit: `${MAX_UPLOAD_BYTES / (1024 * 1024)} MiB` }) : failed.error;
  return t("upload.not_attached", { name: failed.name, reason });
}

interface Look {
  upload?: UploadState["status"];
  title: string;
  label: string;
  status?: string;
}

function lookOf(t: Translate, ref: AttachmentRef, state: UploadState | undefined): Look | null {
  if ("path" in ref) return { title: ref.path, label: lastComponent(ref.path) };
  if (!state) return null;
  switch (state.status) {
    case "attaching": {
      // Once all is read, the host's saving has no share to show.
      const share = state.size > 0 ? Math.floor((state.read * 100) / state.size) : 0;
      const status = share > 0 && share < 100 ? t("upload.attaching_share", { percent: share }) : t("upload.attaching");
      return { upload: "attaching", title: state.name, label: state.name, status };
    }
    case "attached":
      return { upload: "attached", title: state.path, label: lastComponent(state.path) };
    case "failed":
      return { upload: "failed", title: notAttachedText(t, state), label: state.name, status: t("upload.failed") };
  }
}

export function AttachedFileChip({
  attachment,
  state,
  onRemove,
}: {
  attachment: AttachmentRef;
  /** The upload's state, for an upload. */
  state?: UploadState;
  onRemove?: () => void;
}) {
  const { t } = useTranslation();
  const look = lookOf(t, attachment, state);
  if (!look) return null;
  const Icon = look.upload === "attaching" ? FileUp : look.upload === "failed" ? FileX : File;
  return (
    <span
      title={look.title}
      data-upload={look.upload}
      className={mergeClassNames(
        "inline-flex max-w-[16rem] items-center gap-1 rounded-md border border-border bg-card px-1.5 py-0.5 text-[11px]",
        look.upload === "attaching" && "border-dashed text-muted-foreground",
        look.upload === "failed" && "border-destructive/60 text-destructive",
      )}
    >
      <Icon className="size-3 shrink-0" aria-hidden />
      <span className="truncate">{look.label}</span>
      {look.status && <span className="shrink-0">{look.status}</span>}
      {onRemove && (
        <Button
          type="button"
          variant="plain"
          size="icon-flush"
          aria-label={`${t("common.cancel")} ${look.label}`}
          onClick={onRemove}
        >
          <X className="size-3" aria-hidden />
        </Button>
      )}
    </span>
  );
}

import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Folder, FolderPlus, X } from "lucide-react";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { lastComponent } from "@/lib/pathNames";
import { mergeClassNames } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { useAppStore, type AgentRecord } from "@/store";
import { pickFolder } from "../folderDialog";

/** The folders an agent may work in, with adding (after confirmation) and removing. */
export function FolderMenu({ agent }: { agent: AgentRecord }) {
  const { t } = useTranslation();
  const [pending, setPending] = useState<string | null>(null);
  const folders = Array.isArray(agent.workspaces) && agent.workspaces.length > 0 ? agent.workspaces : [agent.workspace];

  const addFolder = async () => {
    try {
      const folder = await pickFolder(t("agent.add_folder"));
      if (folder !== null) setPending(folder);
    } catch (err) {
      console.warn("folder dialog failed", err);
    }
  };

  return (
    <>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button
            type="button"
            variant="muted"
            size="icon-md"
            title={t("agent.folders")}
            aria-label={t("agent.folders")}
            className="inline-flex items-center gap-1 hover:text-foreground"
          >
            <Folder className="size-4" aria-hidden />
            {folders.length > 1 && (
              <span className="text-[11px] font-semibold text-primary" data-testid="folder-count">
                {folders.length}
              </span>
            )}
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent side="top" align="start" className="w-64">
          {folders.map((folder) => {
            const primary = folder === agent.workspace;
            return (
              <div key={folder} className="group flex items-center gap-2 rounded-sm px-2 py-1.5 text-xs" data-testid="folder-row">
                <Folder className={mergeClassNames("size-3.5 shrink-0", primary ? "text-primary" : "text-muted-foreground")} aria-hidden />
                <span className="min-w-0 flex-1 truncate" title={folder}>
                  {lastComponent(folder)}
                </span>
                {primary ? (
                  <span className="text-[9px] uppercase tracking-wide text-muted-foreground">cwd</span>
                ) : (
                  <Button
                    type="button"
                    variant="plain"
                    size="icon-xs"
                    aria-label={`${t("common.close")} ${lastComponent(folder)}`}
                    onClick={() => useAppStore.getState().removeAgentFolder(agent.id, folder)}
                    className="opacity-0 group-hover:opacity-100 focus:opacity-100"
                  >
                    <X className="size-3" aria-hidden />
                  </Button>
                )}
              </div>
            );
          })}
          <DropdownMenuSeparator />
          <DropdownMenuItem onSelect={() => void addFolder()}>
            <FolderPlus aria-hidden />
            {t("agent.add_folder")}
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
      <ConfirmDialog
        open={pending !== null}
        onOpenChange={(open) => {
          if (!open) setPending(null);
        }}
        tone="primary"
        title={t("agent.folder_access_title")}
        description={t("agent.folder_access_desc", { name: agent.name, folder: pending ?? "" })}
        confirmLabel={t("agent.folder_access_confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={() => {
          if (pending !== null) useAppStore.getState().addAgentFolder(agent.id, pending);
        }}
      />
    </>
  );
}

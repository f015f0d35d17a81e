import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { errorText } from "@/lib/errorText";
import { useAppStore } from "@/store";
import { loadAgentView } from "./agentViewCode";
import { pickFolder } from "./folderDialog";

/** How long a failed creation's toast stays. */
export const FAILURE_TOAST_MS = 10_000;

export function showFailureToast(title: string, reason: unknown): void {
  toast.error(title, { description: errorText(reason), duration: FAILURE_TOAST_MS });
}

/**
 * The road to a new agent shared by the agent list and the welcome screen:
 * pick a folder, pick a role, then create the agent while the creation dialog
 * shows its progress.
 */
export function useAgentCreation(dialogTitle: string) {
  const { t } = useTranslation();
  const newAgent = useAppStore((s) => s.newAgent);
  const setWorkspace = useAppStore((s) => s.setWorkspace);
  const [busy, setBusy] = useState(false);
  const [folder, setFolder] = useState<string | null>(null);

  const chooseFolder = useCallback(async () => {
    // The new agent's view will be shown soon: its code loads while the user picks.
    loadAgentView().catch(() => undefined);
    let chosen: string | null;
    try {
      chosen = await pickFolder(dialogTitle);
    } catch (reason) {
      showFailureToast(t("agent.spawn_failed"), reason);
      return;
    }
    if (chosen) setFolder(chosen);
  }, [dialogTitle, t]);

  const closePicker = useCallback((open: boolean) => {
    if (!open) setFolder(null);
  }, []);

  const create = useCallback(
    async (role: string | null) => {
      const target = folder;
      setFolder(null);
      if (!target) return;
      setWorkspace(target);
      setBusy(true);
      try {
        await newAgent(target, role);
      } catch (reason) {
        showFailureToast(t("agent.spawn_failed"), reason);
      } finally {
        setBusy(false);
      }
    },
    [folder, newAgent, setWorkspace, t],
  );

  return { busy, folder, chooseFolder, closePicker, create };
}

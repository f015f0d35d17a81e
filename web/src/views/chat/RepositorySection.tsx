import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { GitBranch } from "lucide-react";
import { lastComponent } from "@/lib/pathNames";
import { gitBranches, type GitBranches } from "@/lib/host/commands";
import type { AgentRecord } from "@/store";

export const BRANCH_POLL_MS = 10_000;

/** The current branch of each of the agent's folders that is a git repository, asked again every few seconds. */
export function RepositorySection({ agent }: { agent: AgentRecord }) {
  const { t } = useTranslation();
  const folders = (Array.isArray(agent.workspaces) ? agent.workspaces : [agent.workspace]).filter(
    (f) => typeof f === "string" && f !== "",
  );
  const key = JSON.stringify(folders);
  const [answers, setAnswers] = useState<GitBranches[]>([]);

  useEffect(() => {
    const list = JSON.parse(key) as string[];
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      const settled = await Promise.allSettled(list.map((path) => gitBranches(path)));
      if (!alive) return;
      setAnswers(settled.flatMap((r) => (r.status === "fulfilled" ? [r.value] : [])));
      timer = setTimeout(poll, BRANCH_POLL_MS);
    };
    void poll();
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [key]);

  if (answers.length === 0) return null;
  return (
    // No box of its own: the heading and the list sit straight in the panel's
    // column, so the list's 18% is of the panel's height.
    <div className="contents" data-testid="repository">
      <div className="flex items-center gap-1.5 border-t border-border px-3 pb-1 pt-2 text-xs font-medium">
        <GitBranch className="size-3.5" aria-hidden />
        {t("agent.repository")}
      </div>
      <div className="max-h-[18%] overflow-y-auto px-3 pb-2">
        {answers.map((a, i) => (
          <div key={`${a.root}:${i}`} title={a.root} className="flex items-center gap-1.5 text-[11px]">
            <span className="size-1.5 shrink-0 rounded-full bg-success" />
            <span className="max-w-[45%] truncate text-muted-foreground">{lastComponent(a.root)}</span>
            <span className="truncate font-medium">{a.current}</span>
          </div>
        ))}
      </div>
    </div>
  );
}

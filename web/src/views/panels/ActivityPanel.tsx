import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { Activity, Bot, CircleCheck, CircleX, Clock } from "lucide-react";
import { SearchField } from "@/components/ui/search-field";
import { mergeClassNames } from "@/lib/utils";
import { useAppStore } from "@/store";
import type { AgentRecord, AgentStatus } from "@/store";

export interface ActivityItem {
  id: string;
  agentName: string;
  action: "spawn";
  status: AgentStatus;
  message: string;
  duration: number;
}

/** 45s, 3m 7s, 2h 5m: whole units, rounded down. */
export function formatDuration(ms: number): string {
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${s % 60}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

/** One item per agent, longest-running first (ties keep the list's order). */
export function buildActivityItems(agents: AgentRecord[], now: number): ActivityItem[] {
  const items = agents.map<ActivityItem>((agent) => ({
    id: agent.id,
    agentName: agent.name,
    action: "spawn",
    status: agent.status,
    message: `Working in ${agent.workspace}`,
    duration: now - Date.parse(agent.created_at),
  }));
  // A start time that cannot be read sorts last and shows no duration.
  const key = (item: ActivityItem) => (Number.isNaN(item.duration) ? -Infinity : item.duration);
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => key(b.item) - key(a.item) || a.index - b.index)
    .map(({ item }) => item);
}

/** Items whose agent name or message holds the filter, ignoring case. */
export function filterActivityItems(items: ActivityItem[], filter: string): ActivityItem[] {
  if (filter === "") return items;
  const needle = filter.toLowerCase();
  return items.filter(
    (item) => item.agentName.toLowerCase().includes(needle) || item.message.toLowerCase().includes(needle),
  );
}

function StatusBadge({ status }: { status: AgentStatus }) {
  const [Icon, tone] =
    status === "done"
      ? [CircleCheck, "bg-success/10 text-success"]
      : status === "error"
        ? [CircleX, "bg-destructive/10 text-destructive"]
        : [Bot, "bg-info/10 text-info"];
  return (
    <div
      data-testid="activity-badge"
      data-status={status}
      className={mergeClassNames("flex size-8 shrink-0 items-center justify-center rounded-full", tone)}
    >
      <Icon size={14} aria-hidden />
    </div>
  );
}

/** The agents of the workspace with their state, folder and running time. */
export function ActivityPanel() {
  const { t } = useTranslation();
  const agents = useAppStore((s) => s.agents);
  const [filter, setFilter] = useState("");
  // Durations are taken when the agent list changes, not on every render.
  const items = useMemo(() => buildActivityItems(agents, Date.now()), [agents]);
  const shown = filterActivityItems(items, filter);

  return (
    <div className="flex h-full w-full min-w-0 flex-col" data-testid="activity-panel">
      <div className="flex shrink-0 items-center gap-2 border-b px-4 py-2">
        <Activity size={16} className="text-muted-foreground" aria-hidden />
        <h2 className="text-sm font-medium">{t("activity.title")}</h2>
      </div>
      <div className="shrink-0 border-b px-4 py-2">
        <SearchField value={filter} onChange={(e) => setFilter(e.target.value)} placeholder={t("activity.search")} />
      </div>
      <ul className="min-h-0 flex-1 overflow-y-auto" aria-label={t("activity.title")}>
        {shown.map((item) => (
          <li
            key={item.id}
            data-testid="activity-row"
            className="flex items-start gap-3 border-b px-4 py-3 hover:bg-accent/30"
          >
            <StatusBadge status={item.status} />
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2">
                <span className="text-xs font-medium">{item.agentName}</span>
                <span className="rounded bg-muted px-1.5 text-[10px] text-muted-foreground">
                  {item.action.charAt(0).toUpperCase() + item.action.slice(1)}
                </span>
              </div>
              <p className="truncate text-xs text-muted-foreground" title={item.message}>
                {item.message}
              </p>
              {item.duration > 0 && (
                <p className="mt-0.5 flex items-center gap-1 text-[10px] text-muted-foreground/60">
                  <Clock size={10} aria-hidden />
                  <span data-testid="activity-duration">{formatDuration(item.duration)}</span>
                </p>
              )}
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

export default ActivityPanel;

import { useEffect, useState } from "react";
import { Gauge } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Popover, PopoverContent, PopoverTrigger } from "@/components/ui/popover";
import { Tooltip } from "@/components/ui/tooltip";
import { resourceUsage, type ResourceEntry } from "@/lib/host/commands";
import { mergeClassNames } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { contrastTextColor, useAppStore, type AgentRecord, type UsageRecord } from "@/store";

export const RESOURCE_POLL_MS = 2000;
export const SIDECAR_LABEL = "Codebase Graph (Quarn)";

/** The last answer survives closing the popover, so reopening shows it at once. */
let lastEntries: ResourceEntry[] = [];

/** Forget the remembered answer (tests). */
export function resetResourceEntries(): void {
  lastEntries = [];
}

/**
 * The share of the context window in use, as a whole percent (halves up, not
 * capped). Null when it cannot be told: no record, or no usable size.
 */
export function contextShare(usage: UsageRecord | undefined): number | null {
  if (!usage) return null;
  const { used, size } = usage;
  if (!Number.isFinite(used) || !Number.isFinite(size) || size <= 0) return null;
  return Math.round((used / size) * 100);
}

export function entryLabel(entry: ResourceEntry, agent: AgentRecord | undefined): string {
  if (entry.kind === "quarn-ui") return SIDECAR_LABEL;
  if (agent) return agent.name;
  return entry.id.slice(0, 8);
}

/** The rail's button with the memory and processor use of the agent processes. */
export function ResourcesPopover() {
  const { t } = useTranslation();
  const agents = useAppStore((s) => s.agents);
  const usage = useAppStore((s) => s.usage);
  const [open, setOpen] = useState(false);
  const [entries, setEntries] = useState<ResourceEntry[]>(lastEntries);

  useEffect(() => {
    if (!open) return;
    let live = true;
    const ask = () => {
      resourceUsage()
        .then((list) => {
          if (!live) return;
          lastEntries = list;
          setEntries(list);
        })
        .catch(() => {
          // The last list stays on screen; the next tick asks again.
        });
    };
    ask();
    const timer = setInterval(ask, RESOURCE_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [open]);

  const totalMb = entries.reduce((sum, e) => sum + (Number.isFinite(e.mem_mb) ? e.mem_mb : 0), 0);

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <Tooltip content={t("sidebar.resources")}>
        <PopoverTrigger asChild>
          <Button
            type="button"
            variant="rail"
            size="icon-box"
            aria-label={t("sidebar.resources")}
            data-state-open={open ? "true" : "false"}
            className={mergeClassNames(
              "size-8 rounded-lg transition-colors hover:bg-sidebar-accent/60",
              open && "bg-sidebar-accent text-sidebar-accent-foreground",
            )}
          >
            <Gauge className="size-4" aria-hidden />
          </Button>
        </PopoverTrigger>
      </Tooltip>
      {/* The button sits 12 px inside the rail's right edge (32 px centred in 56 px):
          20 px from the button leaves the popover 8 px clear of the rail. */}
      <PopoverContent side="right" align="end" sideOffset={20} className="w-[280px] p-3">
        <div className="mb-2 text-[10px] font-semibold uppercase tracking-widest text-primary">
          {t("sidebar.resources")}
        </div>
        {entries.length === 0 ? (
          <p className="text-xs text-muted-foreground">{t("sidebar.resources_empty")}</p>
        ) : (
          <>
            <ul className="divide-y divide-border" data-testid="resource-list">
              {entries.map((entry) => {
                const agent = agents.find((a) => a.acpId !== "" && a.acpId === entry.id);
                const share = agent ? contextShare(usage[agent.id]) : null;
                return (
                  <li key={`${entry.kind}:${entry.id}:${entry.pid}`} className="flex items-center gap-2 py-1.5" data-testid="resource-entry">
                    {agent ? (
                      <span
                        className="flex size-4 shrink-0 items-center justify-center rounded-full text-[8px] font-bold"
                        style={{ backgroundColor: agent.color, color: contrastTextColor(agent.color) }}
                      >
                        {agent.name.charAt(0)}
                      </span>
                    ) : (
                      <span className="size-4 shrink-0 rounded bg-muted" data-testid="resource-no-agent" />
                    )}
                    <div className="min-w-0 flex-1">
                      <div className="truncate text-[11px]">{entryLabel(entry, agent)}</div>
                      <div className="text-[10px] text-muted-foreground">
                        {`pid ${entry.pid}`}
                        {share !== null ? ` · ${share}% ctx` : ""}
                      </div>
                    </div>
                    <div className="shrink-0 text-right">
                      <div className="text-[11px] tabular-nums">{`${entry.mem_mb.toFixed(1)} MB`}</div>
                      <div className="text-[10px] tabular-nums text-muted-foreground">{`${entry.cpu.toFixed(1)}% cpu`}</div>
                    </div>
                  </li>
                );
              })}
            </ul>
            <div className="mt-2 flex items-center justify-between border-t border-border pt-2 text-[10px] text-muted-foreground">
              <span>{`${entries.length} ${t("sidebar.resources_procs")}`}</span>
              <span className="tabular-nums" data-testid="resource-total">{`${totalMb.toFixed(0)} MB`}</span>
            </div>
          </>
        )}
      </PopoverContent>
    </Popover>
  );
}

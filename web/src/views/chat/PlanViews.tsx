import { useState } from "react";
import { useTranslation } from "react-i18next";
import {
  ChevronDown,
  ChevronRight,
  Circle,
  CircleCheck,
  Code,
  Download,
  ListTodo,
  Wrench,
} from "lucide-react";
import { toolTitle, type Translate } from "@/chat/toolTitle";
import { lastComponent } from "@/lib/pathNames";
import { raiseWindowEvent, WINDOW_EVENTS } from "@/lib/pageEvents";
import { mergeClassNames } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { isTurnRunning, toolCallStatus, useAppStore, type AgentRecord, type ChatItem, type PlanEntry, type ToolCallItem } from "@/store";
import { kindIcon, ToolStatusIcon } from "./ToolCallCard";
import { RepositorySection } from "./RepositorySection";
import { TurnRunningProvider, TurnSpinner } from "./TurnMotion";

export const ACTIVITY_LIMIT = 30;

const EMPTY_PLAN: PlanEntry[] = [];
const EMPTY_ITEMS: ChatItem[] = [];
const EMPTY_ANCHORS: Record<string, string> = {};

/** Asks the chat view to bring the item where a plan entry happened into view. */
export function jumpToItem(anchors: Record<string, string>, content: string): void {
  const itemId = anchors[content];
  if (itemId === undefined) return;
  raiseWindowEvent(WINDOW_EVENTS.scrollToItem, { itemId });
}

const KNOWN_PLAN_STATUSES: ReadonlySet<unknown> = new Set(["completed", "in_progress", "pending"]);

/**
 * An entry's status as an icon; the loader of an entry in progress turns only
 * while the agent's turn runs. A status the page does not know is drawn as an
 * empty circle and named beside the entry, not taken for "pending".
 */
function PlanStatusIcon({ status }: { status: PlanEntry["status"] }) {
  switch (status) {
    case "completed":
      return <CircleCheck className="mt-0.5 size-3.5 shrink-0 text-success" aria-label="completed" />;
    case "in_progress":
      return <TurnSpinner className="mt-0.5 size-3.5 shrink-0 text-chart-1" label="in_progress" />;
    case "pending":
      return <Circle className="mt-0.5 size-3.5 shrink-0 text-muted-foreground/50" aria-label="pending" />;
    default:
      return <Circle className="mt-0.5 size-3.5 shrink-0 text-muted-foreground/50" aria-hidden />;
  }
}

function PlanEntryRow({ entry, anchors }: { entry: PlanEntry; anchors: Record<string, string> }) {
  const { t } = useTranslation();
  const anchored = Object.prototype.hasOwnProperty.call(anchors, entry.content);
  const done = entry.status === "completed";
  return (
    <button
      type="button"
      disabled={!anchored}
      title={anchored ? t("agent.jump_to_task") : undefined}
      onClick={() => jumpToItem(anchors, entry.content)}
      className="flex w-full items-start gap-2 rounded px-1.5 py-1 text-left text-xs enabled:hover:bg-accent disabled:cursor-default"
    >
      <PlanStatusIcon status={entry.status} />
      <span className={mergeClassNames("min-w-0 break-words", done && "text-muted-foreground line-through")} data-testid="plan-entry">
        {entry.content}
      </span>
      {!KNOWN_PLAN_STATUSES.has(entry.status) && (
        <span className="ml-auto max-w-24 shrink-0 truncate text-[10px] text-muted-foreground" title={String(entry.status)}>
          {String(entry.status)}
        </span>
      )}
    </button>
  );
}

function ProgressBar({ done, total }: { done: number; total: number }) {
  return (
    <div className="h-1 w-full overflow-hidden rounded-full bg-muted" role="progressbar" aria-valuenow={done} aria-valuemax={total}>
      <div className="bg-brand-gradient h-full" style={{ width: `${(done / Math.max(total, 1)) * 100}%` }} />
    </div>
  );
}

export function PlanBar({ entries, agentId }: { entries: PlanEntry[]; agentId: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const anchors = useAppStore((s) => s.planAnchors[agentId] ?? EMPTY_ANCHORS);
  const done = entries.filter((e) => e.status === "completed").length;
  return (
    <div className="border-b border-border bg-card/40">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-2 px-4 py-1.5 text-xs"
      >
        <ListTodo className="size-3.5 shrink-0" aria-hidden />
        <span className="font-medium">{t("agent.plan")}</span>
        <span className="tabular-nums text-muted-foreground">
          {done}/{entries.length}
        </span>
        <div className="mx-2 flex-1">
          <ProgressBar done={done} total={entries.length} />
        </div>
        {open ? <ChevronDown className="size-3.5" aria-hidden /> : <ChevronRight className="size-3.5" aria-hidden />}
      </button>
      {open && (
        <div className="max-h-56 overflow-y-auto px-3 pb-2">
          {entries.map((e, i) => (
            <PlanEntryRow key={`${i}:${e.content}`} entry={e} anchors={anchors} />
          ))}
        </div>
      )}
    </div>
  );
}

export function ObjectivesPanel({ agent }: { agent: AgentRecord }) {
  const { t } = useTranslation();
  const plan = useAppStore((s) => s.plans[agent.id] ?? EMPTY_PLAN);
  const anchors = useAppStore((s) => s.planAnchors[agent.id] ?? EMPTY_ANCHORS);
  const items = useAppStore((s) => s.messages[agent.id] ?? EMPTY_ITEMS);
  const technical = useAppStore((s) => s.toolTitlesTech);
  const setToolTitlesTech = useAppStore((s) => s.setToolTitlesTech);
  const exportAudit = useAppStore((s) => s.exportAudit);
  const openFile = useAppStore((s) => s.openFile);

  const tools = items.filter((i): i is ToolCallItem => i.type === "tool_call");
  const completed = tools.filter((i) => i.status === "completed").length;
  const recent = tools.slice(-ACTIVITY_LIMIT).reverse();
  const done = plan.filter((e) => e.status === "completed").length;
  const tt = t as unknown as Translate;

  return (
    <TurnRunningProvider running={isTurnRunning(agent.status)}>
      <aside className="flex h-full w-60 shrink-0 flex-col border-l border-border bg-card/30" aria-label={t("agent.objectives")}>
        <div className="space-y-1.5 border-b border-border px-3 py-2">
          <div className="flex items-center gap-1.5 text-xs font-medium">
            <ListTodo className="size-3.5" aria-hidden />
            {t("agent.objectives")}
          </div>
          {plan.length > 0 && <ProgressBar done={done} total={plan.length} />}
        </div>
        <div className="max-h-[46%] min-h-[120px] overflow-y-auto px-2 py-1.5">
          {plan.length === 0 ? (
            <p className="px-1 text-xs text-muted-foreground">{t("agent.no_plan")}</p>
          ) : (
            plan.map((e, i) => <PlanEntryRow key={`${i}:${e.content}`} entry={e} anchors={anchors} />)
          )}
        </div>
        <RepositorySection agent={agent} />
        <div className="flex items-center gap-1.5 border-t border-border px-3 py-2 text-xs">
          <Wrench className="size-3.5" aria-hidden />
          <span className="font-medium">{t("agent.activity")}</span>
          <span className="tabular-nums text-muted-foreground" data-testid="activity-count">
            {completed}/{tools.length}
          </span>
          <span className="flex-1" />
          <Button
            type="button"
            variant="muted"
            size="icon-sm"
            title={technical ? t("agent.tool_titles_tech") : t("agent.tool_titles_natural")}
            aria-label={technical ? t("agent.tool_titles_tech") : t("agent.tool_titles_natural")}
            aria-pressed={technical}
            onClick={() => setToolTitlesTech(!useAppStore.getState().toolTitlesTech)}
            className={technical ? "bg-primary/20 text-primary" : undefined}
          >
            <Code className="size-3.5" aria-hidden />
          </Button>
          <Button
            type="button"
            variant="muted"
            size="icon-sm"
            title={t("agent.audit_export")}
            aria-label={t("agent.audit_export")}
            onClick={() => void exportAudit(agent.id)}
          >
            <Download className="size-3.5" aria-hidden />
          </Button>
        </div>
        <div className="min-h-[100px] flex-1 overflow-y-auto px-2 pb-2" data-testid="activity-list">
          {tools.length === 0 ? (
            <p className="px-1 text-xs text-muted-foreground">{t("agent.no_activity")}</p>
          ) : (
            <>
              {recent.map((item) => {
                const Icon = kindIcon(item.kind);
                const first = Array.isArray(item.locations) ? item.locations[0] : undefined;
                return (
                  <div key={item.id} className="flex items-start gap-1.5 py-1 text-[11px]" data-testid="activity-row">
                    <Icon className="mt-0.5 size-3 shrink-0 text-muted-foreground" aria-hidden />
                    <div className="min-w-0 flex-1">
                      <div className="truncate">{toolTitle(item, tt, technical)}</div>
                      {first && typeof first.path === "string" && (
                        <button
                          type="button"
                          title={first.path}
                          onClick={() => openFile(first.path)}
                          className="truncate font-mono text-[10px] text-muted-foreground hover:text-foreground"
                        >
                          {lastComponent(first.path)}
                        </button>
                      )}
                    </div>
                    <ToolStatusIcon status={toolCallStatus(item)} />
                  </div>
                );
              })}
              {tools.length > ACTIVITY_LIMIT && (
                <p className="px-1 pt-1 text-[11px] text-muted-foreground">
                  {t("agent.older_activity", { count: tools.length - ACTIVITY_LIMIT })}
                </p>
              )}
            </>
          )}
        </div>
      </aside>
    </TurnRunningProvider>
  );
}

import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import {
  ChevronDown,
  ChevronRight,
  Circle,
  CircleCheck,
  Code,
  Download,
  GitBranch,
  ListTodo,
  LoaderCircle,
  Wrench,
} from "lucide-react";
import { toolTitle, type Translate } from "@/chat/toolTitle";
import { lastComponent } from "@/lib/pathNames";
import { gitBranches, type GitBranches } from "@/lib/host/commands";
import { raiseWindowEvent, WINDOW_EVENTS } from "@/lib/pageEvents";
import { mergeClassNames } from "@/lib/utils";
import { useAppStore, type AgentRecord, type ChatItem, type PlanEntry, type ToolCallItem } from "@/store";
import { kindIcon, ToolStatusIcon } from "./ChatItemView";
import { isDefaultMode, modeColor, modeIcon, PAGE_AUTO_MODE } from "./modes";

export const ACTIVITY_LIMIT = 30;
export const BRANCH_POLL_MS = 10_000;

const EMPTY_PLAN: PlanEntry[] = [];
const EMPTY_ITEMS: ChatItem[] = [];
const EMPTY_ANCHORS: Record<string, string> = {};

/** Asks the chat view to bring the item where a plan entry happened into view. */
export function jumpToItem(anchors: Record<string, string>, content: string): void {
  const itemId = anchors[content];
  if (itemId === undefined) return;
  raiseWindowEvent(WINDOW_EVENTS.scrollToItem, { itemId });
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
      {done ? (
        <CircleCheck className="mt-0.5 size-3.5 shrink-0 text-success" aria-label="completed" />
      ) : entry.status === "in_progress" ? (
        <LoaderCircle className="mt-0.5 size-3.5 shrink-0 animate-spin text-chart-1" aria-label="in_progress" />
      ) : (
        <Circle className="mt-0.5 size-3.5 shrink-0 text-muted-foreground/50" aria-label="pending" />
      )}
      <span className={mergeClassNames("min-w-0 break-words", done && "text-muted-foreground line-through")}>
        {entry.content}
      </span>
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
        <button
          type="button"
          title={technical ? t("agent.tool_titles_tech") : t("agent.tool_titles_natural")}
          aria-label={technical ? t("agent.tool_titles_tech") : t("agent.tool_titles_natural")}
          aria-pressed={technical}
          onClick={() => setToolTitlesTech(!useAppStore.getState().toolTitlesTech)}
          className={mergeClassNames("rounded p-1 hover:bg-accent", technical ? "bg-primary/20 text-primary" : "text-muted-foreground")}
        >
          <Code className="size-3.5" aria-hidden />
        </button>
        <button
          type="button"
          title={t("agent.audit_export")}
          aria-label={t("agent.audit_export")}
          onClick={() => void exportAudit(agent.id)}
          className="rounded p-1 text-muted-foreground hover:bg-accent"
        >
          <Download className="size-3.5" aria-hidden />
        </button>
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
                  <ToolStatusIcon status={typeof item.status === "string" && item.status !== "" ? item.status : "pending"} />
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
  );
}

export function ModeSwitch({ agent }: { agent: AgentRecord }) {
  const { t } = useTranslation();
  const setMode = useAppStore((s) => s.setMode);
  const setSovereign = useAppStore((s) => s.setSovereign);
  const modes = agent.modes;
  if (!modes) return null;
  const available = Array.isArray(modes.availableModes) ? modes.availableModes : [];
  const shown = available.filter((m) => isDefaultMode(m.id));
  if (!shown.some((m) => m.id === "auto")) shown.push({ ...PAGE_AUTO_MODE });
  const current = modes.currentModeId;
  const description = available.find((m) => m.id === current)?.description;

  return (
    <div className="flex min-w-0 items-center gap-1.5" role="group" aria-label="modes">
      {shown.map((m) => {
        const Icon = modeIcon(m.id);
        const color = modeColor(m.id);
        const active = m.id === current;
        return (
          <button
            key={m.id}
            type="button"
            aria-pressed={active}
            title={m.description || m.name}
            onClick={() => void setMode(agent.id, m.id)}
            className="inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-[11px] font-medium"
            style={
              active
                ? { backgroundColor: color, borderColor: color, color: "#ffffff" }
                : { backgroundColor: "transparent", borderColor: `${color}55`, color: `${color}cc` }
            }
          >
            <Icon className="size-3" aria-hidden /> {m.name}
          </button>
        );
      })}
      {current === "auto" && (
        <button
          type="button"
          role="checkbox"
          aria-checked={agent.sovereign}
          title={t("agent.sovereign_desc")}
          onClick={() => setSovereign(agent.id, !agent.sovereign)}
          className="inline-flex items-center gap-1 text-[11px]"
        >
          <span
            aria-hidden
            className={mergeClassNames(
              "flex size-3 items-center justify-center rounded-sm border",
              agent.sovereign ? "border-destructive bg-destructive text-white" : "border-muted-foreground",
            )}
          >
            {agent.sovereign ? "✓" : null}
          </span>
          {t("agent.sovereign")}
        </button>
      )}
      {description ? <span className="truncate text-[10px] text-muted-foreground/70" data-testid="mode-description">{description}</span> : null}
    </div>
  );
}

import { useState, type DragEvent } from "react";
import { ArrowDownAZ, Clock, LoaderCircle, Palette, PanelLeftClose, Plus, X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { Tooltip } from "@/components/ui/tooltip";
import { mergeClassNames } from "@/lib/utils";
import {
  GROUP_PALETTE,
  contrastTextColor,
  roleLabelKey,
  useAppStore,
  type AgentRecord,
  type BusEvent,
} from "@/store";
import { displayName } from "@/lib/pathNames";
import { RolePicker } from "./RolePicker";
import { useAgentCreation } from "./useAgentCreation";

/** The drag data type that carries an agent's id between rows. */
export const AGENT_DRAG_TYPE = "text/nalvo-agent";

/** Whether the agent has been asked a question it has not answered yet. */
export function owesAnswer(events: readonly BusEvent[], agentId: string): boolean {
  return events.some((e) => e.kind === "question" && e.status === "pending" && e.toId === agentId);
}

/** Whether the agent asked a question that has not been answered yet. */
export function awaitsAnswer(events: readonly BusEvent[], agentId: string): boolean {
  return events.some((e) => e.kind === "question" && e.status === "pending" && e.fromId === agentId);
}

/** The status dot of a row: only a finished turn reads as ready. */
export function rowStatusClass(status: string): string {
  switch (status) {
    case "running":
      return "bg-chart-2 animate-pulse";
    case "thinking":
      return "bg-chart-1 animate-pulse";
    case "done":
      return "bg-success";
    case "error":
      return "bg-destructive";
    default:
      return "bg-muted-foreground";
  }
}

export function AgentSortMenu() {
  const { t } = useTranslation();
  const sortAgents = useAppStore((s) => s.sortAgents);
  return (
    <DropdownMenu>
      <Tooltip content={t("agent.sort")} side="bottom">
        <DropdownMenuTrigger asChild>
          <Button variant="ghost" size="icon" className="size-7 shrink-0" aria-label={t("agent.sort")}>
            <ArrowDownAZ aria-hidden />
          </Button>
        </DropdownMenuTrigger>
      </Tooltip>
      <DropdownMenuContent align="end">
        <DropdownMenuItem onSelect={() => sortAgents("name")}>
          <ArrowDownAZ aria-hidden />
          {t("agent.sort_name")}
        </DropdownMenuItem>
        <DropdownMenuItem onSelect={() => sortAgents("color")}>
          <Palette aria-hidden />
          {t("agent.sort_color")}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

function GroupColorMenu({ agent }: { agent: AgentRecord }) {
  const { t } = useTranslation();
  const setAgentGroupColor = useAppStore((s) => s.setAgentGroupColor);
  return (
    <DropdownMenu>
      <Tooltip content={t("agent.group_color")} side="bottom">
        <DropdownMenuTrigger asChild>
          <Button
            type="button"
            size="icon-box"
            aria-label={t("agent.group_color")}
            onClick={(e) => e.stopPropagation()}
            className="size-5 rounded text-sidebar-foreground/60 hover:text-sidebar-foreground"
          >
            <Palette className="size-3.5" aria-hidden />
          </Button>
        </DropdownMenuTrigger>
      </Tooltip>
      <DropdownMenuContent align="end" className="w-auto p-2" onClick={(e) => e.stopPropagation()}>
        <div className="grid grid-cols-4 gap-1.5">
          {GROUP_PALETTE.map((color) => (
            <DropdownMenuItem
              key={color}
              aria-label={color}
              data-testid="group-color"
              data-current={agent.groupColor === color ? "true" : "false"}
              onSelect={() => setAgentGroupColor(agent.id, color)}
              className="justify-center p-1"
            >
              <span
                className={mergeClassNames(
                  "block size-5 rounded-full",
                  agent.groupColor === color && "ring-2 ring-foreground ring-offset-1 ring-offset-popover",
                )}
                style={{ backgroundColor: color }}
              />
            </DropdownMenuItem>
          ))}
        </div>
        <DropdownMenuItem className="mt-1 justify-center" onSelect={() => setAgentGroupColor(agent.id, null)}>
          {t("agent.no_group_color")}
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

export interface AgentRowProps {
  agent: AgentRecord;
  isActive: boolean;
  onClick: () => void;
  onKill: () => void;
}

export function AgentRow({ agent, isActive, onClick, onKill }: AgentRowProps) {
  const { t } = useTranslation();
  const busEvents = useAppStore((s) => s.busEvents);
  const reorderAgents = useAppStore((s) => s.reorderAgents);
  const [dropTarget, setDropTarget] = useState(false);

  const owes = owesAnswer(busEvents, agent.id);
  const awaits = !owes && awaitsAnswer(busEvents, agent.id);
  const tint = agent.groupColor ? `${agent.groupColor}${isActive ? "2e" : "16"}` : undefined;

  const carriesAgent = (e: DragEvent) => Array.from(e.dataTransfer.types ?? []).includes(AGENT_DRAG_TYPE);

  return (
    <div
      draggable
      data-testid="agent-row"
      data-agent-id={agent.id}
      data-active={isActive ? "true" : "false"}
      data-drop-target={dropTarget ? "true" : "false"}
      role="button"
      tabIndex={0}
      onClick={onClick}
      onKeyDown={(e) => {
        if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
          e.preventDefault();
          onClick();
        }
      }}
      onDragStart={(e) => {
        e.dataTransfer.setData(AGENT_DRAG_TYPE, agent.id);
        e.dataTransfer.effectAllowed = "move";
      }}
      onDragOver={(e) => {
        if (!carriesAgent(e)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "move";
        if (!dropTarget) setDropTarget(true);
      }}
      onDragLeave={() => setDropTarget(false)}
      onDrop={(e) => {
        setDropTarget(false);
        const movedId = e.dataTransfer.getData(AGENT_DRAG_TYPE);
        if (!movedId) return;
        e.preventDefault();
        reorderAgents(movedId, agent.id);
      }}
      className={mergeClassNames(
        "group cursor-pointer rounded-md border-l-[3px] p-2 text-left outline-none transition-colors focus-visible:ring-1 focus-visible:ring-ring",
        isActive
          ? "bg-sidebar-accent text-sidebar-accent-foreground"
          : "text-sidebar-foreground/70 hover:bg-sidebar-accent/50",
        dropTarget && "ring-1 ring-primary",
      )}
      style={{
        borderLeftColor: agent.groupColor ?? "transparent",
        ...(tint ? { backgroundColor: tint } : {}),
      }}
    >
      <div className="flex items-center gap-2">
        <span
          className="relative flex size-5 shrink-0 items-center justify-center rounded-full text-[10px] font-bold"
          style={{ backgroundColor: agent.color, color: contrastTextColor(agent.color) }}
        >
          {agent.connecting ? (
            <LoaderCircle className="size-3 animate-spin" data-testid="row-connecting" aria-hidden />
          ) : (
            agent.name.charAt(0)
          )}
          <span
            data-testid="row-status"
            className={mergeClassNames(
              "absolute -bottom-0.5 -right-0.5 size-2 rounded-full ring-1 ring-sidebar",
              rowStatusClass(agent.status),
            )}
          />
        </span>
        <span className="min-w-0 flex-1 truncate text-sm font-medium">{agent.name}</span>
        {owes ? (
          <Tooltip content={t("bus.owes_answer")}>
            <span
              data-testid="owes-answer"
              aria-label={t("bus.owes_answer")}
              className="flex size-3.5 shrink-0 items-center justify-center rounded-full border border-[#E8B45B55] bg-[#E8B45B22] text-[9px] font-bold text-[#E8B45B]"
            >
              ?
            </span>
          </Tooltip>
        ) : awaits ? (
          <Clock data-testid="awaits-answer" aria-label={t("bus.awaiting")} className="size-2.5 shrink-0 text-[#E8B45B]" />
        ) : null}
        {/* Shown while the row is hovered or holds the focus (and while the
            colour menu is open); hidden, they leave the name its whole width. */}
        <div className="hidden shrink-0 items-center group-focus-within:flex group-hover:flex has-[[aria-expanded=true]]:flex">
          <GroupColorMenu agent={agent} />
          <Button
            type="button"
            size="icon-box"
            aria-label={t("agent.kill_confirm")}
            onClick={(e) => {
              e.stopPropagation();
              onKill();
            }}
            className="size-5 rounded text-sidebar-foreground/60 hover:text-destructive"
          >
            <X className="size-3.5" aria-hidden />
          </Button>
        </div>
      </div>
      <div className="mt-0.5 flex items-center gap-1.5 pl-7 text-[10px] text-sidebar-foreground/50">
        {agent.role ? (
          <span className="shrink-0 text-[8px] uppercase tracking-wide text-primary/80">{t(roleLabelKey(agent.role))}</span>
        ) : null}
        <span className="min-w-0 truncate" title={agent.workspace}>
          {displayName(agent.workspace)}
        </span>
        {agent.agentLabel ? (
          <span className="ml-auto max-w-[70px] shrink-0 truncate" title={agent.agentLabel}>
            {agent.agentLabel}
          </span>
        ) : null}
      </div>
    </div>
  );
}

/** The column of agents between the sidebar rail and the main area. */
export function AgentList() {
  const { t } = useTranslation();
  const agents = useAppStore((s) => s.agents);
  const activeAgentId = useAppStore((s) => s.activeAgentId);
  const collapsed = useAppStore((s) => s.agentListCollapsed);
  const setActiveAgent = useAppStore((s) => s.setActiveAgent);
  const killAgent = useAppStore((s) => s.killAgent);
  const setAgentListCollapsed = useAppStore((s) => s.setAgentListCollapsed);
  const [killing, setKilling] = useState<{ id: string; name: string } | null>(null);
  const creation = useAgentCreation("Select workspace");

  if (collapsed) return null;

  return (
    <aside
      className="flex h-full w-56 shrink-0 flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground"
      data-testid="agent-list"
    >
      <div className="flex items-center gap-1 p-2">
        <Button
          size="sm"
          className="h-7 flex-1"
          disabled={creation.busy}
          onClick={() => void creation.chooseFolder()}
        >
          {creation.busy ? <LoaderCircle className="animate-spin" aria-hidden /> : <Plus aria-hidden />}
          {t("agent.new_short")}
        </Button>
        <AgentSortMenu />
        <Button
          variant="ghost"
          size="icon"
          className="size-7 shrink-0"
          data-testid="collapse-list"
          onClick={() => setAgentListCollapsed(true)}
        >
          <PanelLeftClose aria-hidden />
        </Button>
      </div>
      <div className="flex-1 space-y-1 overflow-y-auto px-2 pb-2">
        {agents.length === 0 ? (
          <p className="py-6 text-center text-xs text-sidebar-foreground/50">{t("agent.no_agents")}</p>
        ) : (
          agents.map((a) => (
            <AgentRow
              key={a.id}
              agent={a}
              isActive={a.id === activeAgentId}
              onClick={() => setActiveAgent(a.id)}
              onKill={() => setKilling({ id: a.id, name: a.name })}
            />
          ))
        )}
        {agents.length >= 2 ? (
          <p className="pt-1 text-center text-[9px] text-sidebar-foreground/40">{t("agent.drag_hint")}</p>
        ) : null}
      </div>
      <ConfirmDialog
        open={killing !== null}
        onOpenChange={(open) => {
          if (!open) setKilling(null);
        }}
        title={t("agent.kill_title")}
        description={t("agent.kill_desc", { name: killing?.name ?? "" })}
        confirmLabel={t("agent.kill_confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={() => {
          if (killing) void killAgent(killing.id);
        }}
        tone="destructive"
      />
      <RolePicker workspace={creation.folder} onOpenChange={creation.closePicker} onCreate={(role) => void creation.create(role)} />
    </aside>
  );
}

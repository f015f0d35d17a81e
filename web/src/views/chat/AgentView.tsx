import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Briefcase, Check, ListTodo, Pencil, Terminal, X } from "lucide-react";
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
import { ROLE_IDS, roleLabelKey, useAppStore, type AgentRecord } from "@/store";
import { ChatView } from "./ChatView";
import { openTerminal } from "./hostActions";
import { isDefaultMode } from "./modes";
import { ObjectivesPanel } from "./PlanViews";

export interface AgentViewProps {
  /** The agent to show; the active agent when not given. */
  agentId?: string | null;
  /**
   * Whether the objectives panel is open, for a caller that lays out the
   * columns around the view (the panel takes width from them); the view keeps
   * it itself otherwise.
   */
  objectives?: { open: boolean; toggle: () => void };
}

/** The screen of one agent: header, connection progress, chat and the objectives panel. */
export function AgentView({ agentId, objectives: shared }: AgentViewProps) {
  const { t } = useTranslation();
  const activeId = useAppStore((s) => s.activeAgentId);
  const id = agentId ?? activeId;
  const agent = useAppStore((s) => (id ? s.agents.find((a) => a.id === id) : undefined));
  const [killOpen, setKillOpen] = useState(false);
  const [ownObjectives, setOwnObjectives] = useState(false);
  const objectives = shared ? shared.open : ownObjectives;
  const toggleObjectives = shared ? shared.toggle : () => setOwnObjectives((o) => !o);
  if (!agent) return null;

  return (
    <div
      className={mergeClassNames(
        "flex h-full min-h-0 min-w-0 flex-1 flex-col",
        agent.sovereign && "ring-2 ring-inset ring-destructive/70",
      )}
      data-testid="agent-view"
      data-sovereign={agent.sovereign ? "true" : "false"}
    >
      <header className="flex h-11 shrink-0 items-center gap-1.5 border-b border-border px-4">
        <span className="size-2.5 shrink-0 rounded-full" style={{ backgroundColor: agent.color }} aria-hidden />
        <AgentNameField agent={agent} />
        <RoleChip agent={agent} />
        {/* Where the header runs short the folder gives way first, then the role, and the name last. */}
        <span className="min-w-0 shrink-[1000] truncate text-xs text-muted-foreground" data-testid="agent-origin">
          {agent.agentLabel} · {lastComponent(agent.workspace)}
        </span>
        <span className="flex-1" />
        <ContextUsage agentId={agent.id} />
        <Button
          type="button"
          variant="muted"
          size="icon-md"
          title={t("agent.objectives")}
          aria-label={t("agent.objectives")}
          aria-pressed={objectives}
          onClick={toggleObjectives}
          className={objectives ? "bg-accent text-foreground" : undefined}
        >
          <ListTodo className="size-4" aria-hidden />
        </Button>
        <Button
          type="button"
          variant="muted"
          size="icon-md"
          title={t("agent.system_terminal")}
          aria-label={t("agent.system_terminal")}
          onClick={() => openTerminal(agent.workspace)}
        >
          <Terminal className="size-4" aria-hidden />
        </Button>
        <Button
          type="button"
          variant="muted"
          size="icon-md"
          title="Kill"
          aria-label="Kill"
          onClick={() => setKillOpen(true)}
          className="hover:bg-destructive/20 hover:text-destructive"
        >
          <X className="size-4" aria-hidden />
        </Button>
      </header>
      {agent.connecting && <div className="progress-indeterminate" data-testid="connecting" />}
      <div className="flex min-h-0 flex-1">
        <ChatView agent={agent} />
        {objectives && <ObjectivesPanel agent={agent} />}
      </div>
      <ConfirmDialog
        open={killOpen}
        onOpenChange={setKillOpen}
        title={t("agent.kill_title")}
        description={t("agent.kill_desc", { name: agent.name })}
        confirmLabel={t("agent.kill_confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={() => void useAppStore.getState().killAgent(agent.id)}
      />
    </div>
  );
}

export default AgentView;

export function AgentNameField({ agent }: { agent: AgentRecord }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState("");
  const inputRef = useRef<HTMLInputElement>(null);
  // Escape ends editing; the blur that follows must not save.
  const cancelled = useRef(false);

  useEffect(() => {
    if (editing) inputRef.current?.focus();
  }, [editing]);

  const start = () => {
    cancelled.current = false;
    setText(agent.name);
    setEditing(true);
  };
  const commit = () => {
    if (!cancelled.current) useAppStore.getState().renameAgent(agent.id, text);
    cancelled.current = true;
    setEditing(false);
  };

  if (editing) {
    return (
      <input
        ref={inputRef}
        value={text}
        aria-label="Rename"
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            commit();
          } else if (e.key === "Escape") {
            e.preventDefault();
            cancelled.current = true;
            setEditing(false);
          }
        }}
        className="h-6 w-48 rounded border border-border bg-input px-1.5 text-sm outline-none focus:border-ring"
      />
    );
  }
  return (
    <div className="group flex min-w-[6rem] items-center gap-1">
      <span className="max-w-[14rem] truncate text-sm font-medium" onDoubleClick={start} data-testid="agent-name">
        {agent.name}
      </span>
      <Button
        type="button"
        variant="muted"
        size="icon-xs"
        title="Rename"
        aria-label="Rename"
        onClick={start}
        className="opacity-0 group-hover:opacity-100 focus:opacity-100"
      >
        <Pencil className="size-3" aria-hidden />
      </Button>
    </div>
  );
}

interface RoleOption {
  id: string;
  label: string;
}

export function RoleChip({ agent }: { agent: AgentRecord }) {
  const { t, i18n } = useTranslation();
  const available = agent.modes && Array.isArray(agent.modes.availableModes) ? agent.modes.availableModes : [];
  const extra = available.filter((m) => !isDefaultMode(m.id));
  const options: RoleOption[] =
    extra.length > 0
      ? extra.map((m) => ({ id: m.id, label: m.name }))
      : ROLE_IDS.map((id) => ({ id, label: t(roleLabelKey(id)) }));
  const currentMode = agent.modes?.currentModeId ?? "build";
  const current: string | null = isDefaultMode(currentMode) ? agent.role : currentMode;
  const label =
    current === null || current === undefined
      ? t("roles.generalist")
      : (options.find((o) => o.id === current)?.label ??
        (i18n.exists(roleLabelKey(current)) ? t(roleLabelKey(current)) : current));

  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <button
          type="button"
          title={t("agent.role")}
          aria-label={t("agent.role")}
          className={mergeClassNames(
            "inline-flex min-w-[2rem] max-w-[12rem] shrink-[200] items-center gap-1 rounded-full border px-2 py-0.5 text-[11px]",
            current ? "border-primary/50 bg-primary/15 text-primary" : "border-border text-muted-foreground",
          )}
        >
          <Briefcase className="size-3 shrink-0" aria-hidden />
          <span className="truncate">{label}</span>
        </button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="start" className="max-h-80 w-56 overflow-y-auto">
        <DropdownMenuItem onSelect={() => useAppStore.getState().setAgentRole(agent.id, null)}>
          <Check className={mergeClassNames(current ? "opacity-0" : "opacity-100")} aria-hidden />
          <span data-current={current ? undefined : "true"}>{t("roles.generalist")}</span>
        </DropdownMenuItem>
        <DropdownMenuSeparator />
        {options.map((o) => (
          <DropdownMenuItem key={o.id} onSelect={() => useAppStore.getState().setAgentRole(agent.id, o.id)}>
            <Check className={mergeClassNames(current === o.id ? "opacity-100" : "opacity-0")} aria-hidden />
            <span data-current={current === o.id ? "true" : undefined}>{o.label}</span>
          </DropdownMenuItem>
        ))}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

/** How full the agent's context window is. Nothing is drawn without a known, positive window size. */
export function ContextUsage({ agentId }: { agentId: string }) {
  const { i18n } = useTranslation();
  const usage = useAppStore((s) => s.usage[agentId]);
  if (!usage) return null;
  const used = Number(usage.used);
  const size = Number(usage.size);
  if (!Number.isFinite(used) || !Number.isFinite(size) || size <= 0) return null;
  const percent = Math.min(100, Math.round((Math.max(0, used) / size) * 100));
  const fmt = new Intl.NumberFormat(i18n.language || undefined);
  return (
    <span
      className="text-[10px] tabular-nums text-muted-foreground"
      title={`${fmt.format(used)} / ${fmt.format(size)} tokens`}
      data-testid="context-usage"
    >
      {percent}%
    </span>
  );
}

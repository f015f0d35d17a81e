import { Activity, Brain, GitBranch, MessageSquare, PanelLeftOpen, type LucideIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Tooltip } from "@/components/ui/tooltip";
import { mergeClassNames } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { contrastTextColor, useAppStore, type AgentRecord, type MainTab } from "@/store";
import { ResourcesPopover } from "./ResourcesPopover";

const TABS: readonly { id: MainTab; icon: LucideIcon; label: string }[] = [
  { id: "agent", icon: MessageSquare, label: "sidebar.agent" },
  { id: "graph", icon: GitBranch, label: "sidebar.graph" },
  { id: "memory", icon: Brain, label: "sidebar.memory" },
];

const LANGUAGES: readonly { id: string; label: string }[] = [
  { id: "en", label: "EN" },
  { id: "pt-BR", label: "PT" },
];

/** Two capital letters for the user badge: "?" without an e-mail. */
export function emailInitials(email: string | null | undefined): string {
  if (!email) return "?";
  const local = email.split("@")[0];
  const pieces = local.split(/[._-]/);
  const letters =
    pieces.length >= 2 ? `${pieces[0].charAt(0)}${pieces[1].charAt(0)}` : local.slice(0, 2);
  return letters.toUpperCase();
}

/** The status dot of an avatar in the dock: anything settled reads as ready. */
export function dockStatusClass(status: string): string {
  switch (status) {
    case "running":
      return "bg-chart-2 animate-pulse";
    case "thinking":
      return "bg-chart-1 animate-pulse";
    case "error":
      return "bg-destructive";
    default:
      return "bg-success";
  }
}

function TabButtons({ animKey }: { animKey: string }) {
  const { t } = useTranslation();
  const activeTab = useAppStore((s) => s.activeTab);
  const setActiveTab = useAppStore((s) => s.setActiveTab);
  return (
    <div key={animKey} className="sidebar-anim flex flex-col items-center gap-1" data-testid="rail-tabs">
      {TABS.map(({ id, icon: Icon, label }) => {
        const active = activeTab === id;
        return (
          <Tooltip key={id} content={t(label)}>
            <Button
              type="button"
              variant={active ? "rail-active" : "rail"}
              size="icon-box"
              aria-label={t(label)}
              aria-pressed={active}
              onClick={() => setActiveTab(id)}
              className="size-10 rounded-lg transition-colors"
            >
              <Icon className="size-[18px]" aria-hidden />
            </Button>
          </Tooltip>
        );
      })}
    </div>
  );
}

function DockAvatar({ agent, active }: { agent: AgentRecord; active: boolean }) {
  const setActiveAgent = useAppStore((s) => s.setActiveAgent);
  return (
    <div className="relative flex w-full items-center justify-center" data-testid="dock-agent">
      {agent.groupColor ? (
        <span
          data-testid="dock-group-mark"
          className="absolute left-0 h-6 w-[7px] rounded-full"
          style={{ borderLeft: `2.5px solid ${agent.groupColor}` }}
        />
      ) : null}
      <Tooltip content={agent.name}>
        <button
          type="button"
          aria-label={agent.name}
          aria-current={active ? "true" : undefined}
          onClick={() => setActiveAgent(agent.id)}
          className={mergeClassNames(
            "relative flex size-6 items-center justify-center rounded-full text-[9px] font-bold",
            active && "ring-2 ring-sidebar-foreground/80",
          )}
          style={{ backgroundColor: agent.color, color: contrastTextColor(agent.color) }}
        >
          {agent.name.charAt(0)}
          <span
            data-testid="dock-status"
            className={mergeClassNames(
              "absolute -bottom-0.5 -right-0.5 size-2 rounded-full ring-1 ring-sidebar",
              dockStatusClass(agent.status),
            )}
          />
        </button>
      </Tooltip>
    </div>
  );
}

function AgentDock({ animKey }: { animKey: string }) {
  const { t } = useTranslation();
  const agents = useAppStore((s) => s.agents);
  const activeAgentId = useAppStore((s) => s.activeAgentId);
  const setAgentListCollapsed = useAppStore((s) => s.setAgentListCollapsed);
  return (
    <div key={animKey} className="sidebar-anim flex w-full flex-col items-center gap-1.5" data-testid="agent-dock">
      <Tooltip content={t("agent.expand_list")}>
        <Button
          type="button"
          variant="rail"
          size="icon-box"
          aria-label={t("agent.expand_list")}
          onClick={() => setAgentListCollapsed(false)}
          className="h-7 w-8 rounded-md"
        >
          <PanelLeftOpen className="size-4" aria-hidden />
        </Button>
      </Tooltip>
      <div className="flex max-h-[46vh] w-full flex-col items-center gap-1.5 overflow-y-auto py-0.5">
        {agents.map((a) => (
          <DockAvatar key={a.id} agent={a} active={a.id === activeAgentId} />
        ))}
      </div>
      <div className="h-px w-6 bg-sidebar-border" />
    </div>
  );
}

/** The narrow column at the window's left edge. */
export function SidebarRail() {
  const { t } = useTranslation();
  const collapsed = useAppStore((s) => s.agentListCollapsed);
  const activeTab = useAppStore((s) => s.activeTab);
  const locale = useAppStore((s) => s.locale);
  const userEmail = useAppStore((s) => s.userEmail);
  const setActiveTab = useAppStore((s) => s.setActiveTab);
  const setLocale = useAppStore((s) => s.setLocale);
  // A new key replays the slide-in each time the list is collapsed or opened.
  const animKey = collapsed ? "collapsed" : "open";

  return (
    <nav
      aria-label="Nalvo Workspace"
      className="flex h-full w-14 shrink-0 flex-col items-center gap-1 border-r border-sidebar-border bg-sidebar py-2 text-sidebar-foreground"
      data-testid="sidebar-rail"
    >
      <Tooltip content="Nalvo Workspace">
        <div className="bg-brand-gradient mb-1 flex size-8 items-center justify-center rounded-lg">
          <span className="text-[10px] font-bold text-white">NW</span>
        </div>
      </Tooltip>

      {collapsed ? <AgentDock animKey={animKey} /> : <TabButtons animKey={animKey} />}

      <div className="flex-1" />

      {collapsed ? <TabButtons animKey={animKey} /> : null}

      <ResourcesPopover />

      <Tooltip content={t("sidebar.activity")}>
        <Button
          type="button"
          variant={activeTab === "activity" ? "rail-active" : "rail"}
          size="icon-box"
          aria-label={t("sidebar.activity")}
          aria-pressed={activeTab === "activity"}
          onClick={() => setActiveTab("activity")}
          className="size-8 rounded-lg transition-colors"
        >
          <Activity className="size-4" aria-hidden />
        </Button>
      </Tooltip>

      {userEmail ? (
        <div className="flex flex-col items-center gap-0.5" data-testid="user-badge">
          <Tooltip content={userEmail}>
            <div className="flex size-8 items-center justify-center rounded-full bg-sidebar-accent text-[10px] font-semibold text-sidebar-accent-foreground">
              {emailInitials(userEmail)}
            </div>
          </Tooltip>
          <span className="max-w-10 truncate text-[8px] text-sidebar-foreground/40">{userEmail.split("@")[0]}</span>
        </div>
      ) : null}

      <div className="mt-1 flex flex-col items-center gap-0.5">
        {LANGUAGES.map((l) => (
          <button
            key={l.id}
            type="button"
            aria-pressed={locale === l.id}
            onClick={() => setLocale(l.id)}
            className={mergeClassNames(
              "h-6 w-10 rounded text-[10px] font-semibold transition-colors",
              locale === l.id
                ? "bg-sidebar-accent text-sidebar-accent-foreground"
                : "text-sidebar-foreground/50 hover:bg-sidebar-accent/50",
            )}
          >
            {l.label}
          </button>
        ))}
      </div>
    </nav>
  );
}

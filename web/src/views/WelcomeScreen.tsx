import { useState } from "react";
import { Bot, Brain, GitBranch, LoaderCircle, Settings2, type LucideIcon } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { useAppStore } from "@/store";
import { RolePicker } from "./RolePicker";
import { useAgentCreation } from "./useAgentCreation";

const FEATURES: readonly { icon: LucideIcon; color: string; title: string; desc: string }[] = [
  { icon: Bot, color: "text-chart-1", title: "welcome.multi_agent", desc: "welcome.multi_agent_desc" },
  { icon: GitBranch, color: "text-chart-2", title: "welcome.code_graph", desc: "welcome.code_graph_desc" },
  { icon: Brain, color: "text-chart-3", title: "welcome.memory", desc: "welcome.memory_desc" },
];

/** What the agent tab shows while no agent is active. */
export function WelcomeScreen() {
  const { t } = useTranslation();
  const acpCommand = useAppStore((s) => s.acpCommand);
  const setAcpCommand = useAppStore((s) => s.setAcpCommand);
  const [advanced, setAdvanced] = useState(false);
  const creation = useAgentCreation("Select project workspace");

  return (
    <div className="flex w-full max-w-md flex-col items-center gap-6 text-center" data-testid="welcome-screen">
      <div className="flex size-16 items-center justify-center rounded-2xl bg-sidebar-accent">
        <Bot className="size-8 text-primary" aria-hidden />
      </div>
      <div className="space-y-1">
        <h1 className="text-2xl font-semibold">{t("welcome.title")}</h1>
        <p className="text-sm text-muted-foreground">{t("app.tagline")}</p>
      </div>
      <div className="grid w-full grid-cols-3 gap-3">
        {FEATURES.map(({ icon: Icon, color, title, desc }) => (
          <div key={title} className="flex flex-col items-center gap-1 rounded-lg bg-muted p-3">
            <Icon className={`size-5 ${color}`} aria-hidden />
            <span className="text-xs font-medium">{t(title)}</span>
            <span className="text-[10px] text-muted-foreground">{t(desc)}</span>
          </div>
        ))}
      </div>
      <Button size="lg" className="w-full" disabled={creation.busy} onClick={() => void creation.chooseFolder()}>
        {creation.busy ? <LoaderCircle className="animate-spin" data-testid="welcome-spinner" aria-hidden /> : <Bot aria-hidden />}
        {` ${t("welcome.start_agent")}`}
      </Button>
      <p className="-mt-4 text-[10px] text-muted-foreground/60">{t("welcome.quick_start")}</p>
      <div className="flex w-full flex-col items-center gap-2">
        <button
          type="button"
          aria-expanded={advanced}
          onClick={() => setAdvanced((v) => !v)}
          className="flex items-center gap-1 text-xs text-muted-foreground/60 hover:text-muted-foreground"
        >
          <Settings2 className="size-3.5" aria-hidden />
          {` ${t("welcome.advanced")}`}
        </button>
        {advanced ? (
          <div className="flex w-full flex-col gap-1 text-left">
            <label htmlFor="welcome-agent-command" className="text-[10px] text-muted-foreground">
              {t("welcome.agent_command")}
            </label>
            <input
              id="welcome-agent-command"
              type="text"
              spellCheck={false}
              value={acpCommand}
              onChange={(e) => setAcpCommand(e.target.value)}
              placeholder="nalvocode agent stdio"
              className="h-8 w-full rounded-md border border-input bg-background px-2 font-mono text-xs outline-none focus-visible:ring-1 focus-visible:ring-ring"
            />
            <p className="text-[9px] text-muted-foreground/60">{t("welcome.agent_command_hint")}</p>
          </div>
        ) : null}
      </div>
      <RolePicker workspace={creation.folder} onOpenChange={creation.closePicker} onCreate={(role) => void creation.create(role)} />
    </div>
  );
}

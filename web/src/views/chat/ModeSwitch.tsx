import { useTranslation } from "react-i18next";
import { mergeClassNames } from "@/lib/utils";
import { useAppStore, type AgentRecord } from "@/store";
import { isDefaultMode, modeColor, modeIcon, PAGE_AUTO_MODE } from "./modes";

/** The agent's default modes and the page's own Auto; in Auto, the switch that lets the agent approve its own actions. */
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
    // Where the toolbar runs short the pills go on to a second line rather
    // than under the buttons beside them; the description takes what is left
    // of a line, cut short.
    <div className="flex min-w-0 flex-1 flex-wrap items-center gap-1.5" role="group" aria-label="modes">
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
            className="inline-flex shrink-0 items-center gap-1 whitespace-nowrap rounded-full border px-2 py-0.5 text-[11px] font-medium"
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
          className="inline-flex shrink-0 items-center gap-1 whitespace-nowrap text-[11px]"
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
      {description ? (
        <span className="min-w-[4rem] flex-1 basis-0 truncate text-[10px] text-muted-foreground/70" data-testid="mode-description">
          {description}
        </span>
      ) : null}
    </div>
  );
}

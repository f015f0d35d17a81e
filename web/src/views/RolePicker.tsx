import { useEffect, useMemo, useRef, useState } from "react";
import {
  BookOpen,
  Bot,
  CalendarClock,
  ChartColumn,
  Compass,
  Crown,
  Eye,
  FlaskConical,
  Folder,
  Gavel,
  Headset,
  Megaphone,
  Scale,
  ServerCog,
  Table2,
  UserSearch,
  type LucideIcon,
} from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/components/ui/dialog";
import { SearchField } from "@/components/ui/search-field";
import { mergeClassNames } from "@/lib/utils";
import { displayName } from "@/lib/pathNames";
import {
  allRoleOptions,
  countRoleUse,
  filterRoleGroups,
  mostUsedOptions,
  readRoleUsage,
  roleAreas,
  type RoleOption,
} from "./roleOptions";

const ROLE_ICONS: Record<string, LucideIcon> = {
  generalist: Bot,
  "chief-of-staff": Crown,
  "secretaria-executiva": CalendarClock,
  "assistente-juridico": Gavel,
  "legal-review": Scale,
  "analista-financeiro": ChartColumn,
  "analista-dados": Table2,
  "marketing-conteudo": Megaphone,
  "atendimento-cliente": Headset,
  "recrutador-rh": UserSearch,
  "backend-architect": Compass,
  "code-reviewer": Eye,
  tester: FlaskConical,
  "devops-automator": ServerCog,
  "tech-writer": BookOpen,
};

export interface RolePickerProps {
  /** The folder the agent is for; the picker is open while it is set. */
  workspace: string | null;
  onOpenChange: (open: boolean) => void;
  onCreate: (roleId: string | null) => void;
}

const OPTIONS = allRoleOptions();

/** Asks what kind of agent to create. Its choices stay while it is mounted. */
export function RolePicker({ workspace, onOpenChange, onCreate }: RolePickerProps) {
  const { t } = useTranslation();
  const open = workspace !== null && workspace !== "";
  const [selected, setSelected] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [areaFilter, setAreaFilter] = useState<string | null>(null);
  const [usage, setUsage] = useState(() => readRoleUsage());
  const searchRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (open) setUsage(readRoleUsage());
  }, [open, workspace]);

  const mostUsed = useMemo(() => mostUsedOptions(OPTIONS, usage), [usage]);
  const groups = filterRoleGroups(OPTIONS, search, areaFilter, (key) => t(key));
  const showMostUsed = mostUsed.length > 0 && search.trim() === "" && areaFilter === null;

  const card = (option: RoleOption, section: string) => {
    const Icon = ROLE_ICONS[option.key] ?? Bot;
    const isSelected = option.id === selected;
    return (
      <button
        key={`${section}:${option.key}`}
        type="button"
        data-testid="role-card"
        data-role={option.key}
        aria-pressed={isSelected}
        onClick={() => setSelected(option.id)}
        className={mergeClassNames(
          "flex items-start gap-3 rounded-lg border border-border p-3 text-left transition-colors hover:bg-accent/40",
          isSelected && "border-primary bg-primary/10",
        )}
      >
        <span className="flex size-8 shrink-0 items-center justify-center rounded-md bg-muted">
          <Icon className="size-4" aria-hidden />
        </span>
        <span className="min-w-0">
          <span className="block text-[13px] font-semibold">{t(`roles.${option.key}`)}</span>
          <span className="block text-[11px] text-muted-foreground">{t(`roles_desc.${option.key}`)}</span>
        </span>
      </button>
    );
  };

  const create = () => {
    countRoleUse(selected);
    onOpenChange(false);
    onCreate(selected);
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        className="w-[720px] max-w-[calc(100vw-2rem)] gap-4 p-5"
        onOpenAutoFocus={(e) => {
          e.preventDefault();
          searchRef.current?.focus();
        }}
      >
        <div className="space-y-1">
          <DialogTitle className="text-base font-semibold">{t("agent.type_title")}</DialogTitle>
          <DialogDescription asChild>
            <div className="flex items-center gap-1.5 text-xs text-muted-foreground">
              <Folder className="size-3.5" aria-hidden />
              <span className="text-foreground" title={workspace ?? ""}>
                {displayName(workspace ?? "")}
              </span>
              <span className="text-muted-foreground/60">{`— ${t("agent.type_desc")}`}</span>
            </div>
          </DialogDescription>
        </div>

        <SearchField
          ref={searchRef}
          size="md"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          placeholder={t("agent.role_search")}
        />

        <div className="flex flex-wrap gap-1.5">
          {[null, ...roleAreas()].map((area) => {
            const active = area === areaFilter;
            return (
              <button
                key={area ?? "todas"}
                type="button"
                data-testid="area-chip"
                aria-pressed={active}
                onClick={() => setAreaFilter(area === null || active ? null : area)}
                className={mergeClassNames(
                  "rounded-full border border-border px-2.5 py-1 text-[11px] text-muted-foreground transition-colors hover:bg-accent/40",
                  active && "border-primary bg-primary/10 text-primary",
                )}
              >
                {t(`areas.${area ?? "todas"}`)}
              </button>
            );
          })}
        </div>

        <div className="max-h-[56vh] space-y-4 overflow-y-auto pr-1">
          {showMostUsed ? (
            <section data-testid="role-most-used">
              <h3 className="mb-2 text-[10px] font-semibold uppercase tracking-widest text-chart-2">
                {t("agent.role_most_used")}
              </h3>
              <div className="grid grid-cols-2 gap-2">{mostUsed.map((o) => card(o, "most"))}</div>
            </section>
          ) : null}
          {groups.map((g) => (
            <section key={g.area} data-testid="role-group" data-area={g.area}>
              <h3 className="mb-2 text-[10px] font-semibold uppercase tracking-widest text-muted-foreground">
                {t(`areas.${g.area}`)}
              </h3>
              <div className="grid grid-cols-2 gap-2">{g.options.map((o) => card(o, g.area))}</div>
            </section>
          ))}
        </div>

        <div className="flex justify-end gap-2">
          <Button variant="outline" size="sm" onClick={() => onOpenChange(false)}>
            {t("common.cancel")}
          </Button>
          <Button size="sm" onClick={create}>
            {t("agent.type_create")}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

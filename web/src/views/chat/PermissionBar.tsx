import { useTranslation } from "react-i18next";
import { Wrench } from "lucide-react";
import { Button } from "@/components/ui/button";
import { toolTitle, type Translate } from "@/chat/toolTitle";
import { useAppStore, type PermissionOutcomeValue, type PermissionRequestParams } from "@/store";

export interface PermissionBarProps {
  permission: PermissionRequestParams;
  onRespond: (outcome: PermissionOutcomeValue) => void;
}

/** The oldest waiting permission request of the open agent, with the options it offered. */
export function PermissionBar({ permission, onRespond }: PermissionBarProps) {
  const { t } = useTranslation();
  const technical = useAppStore((s) => s.toolTitlesTech);
  const options = Array.isArray(permission.options) ? permission.options : [];
  const title = toolTitle(permission.toolCall ?? {}, t as unknown as Translate, technical);
  return (
    <div className="border-t border-chart-1/40 bg-chart-1/5 px-4 py-2.5" role="region" aria-label={t("agent.permission_title")}>
      <div className="flex min-w-0 items-center gap-2 text-xs">
        <Wrench className="size-3.5 shrink-0 text-chart-1" aria-hidden />
        <span className="shrink-0 font-medium">{t("agent.permission_title")}</span>
        <span className="min-w-0 truncate text-muted-foreground" data-testid="permission-tool">
          {title}
        </span>
      </div>
      {options.length > 0 && (
        <div className="mt-2 flex flex-wrap gap-2">
          {options.map((o) => (
            <Button
              key={o.optionId}
              size="sm"
              variant={typeof o.kind === "string" && o.kind.startsWith("allow") ? "default" : "outline"}
              onClick={() => onRespond({ outcome: "selected", optionId: o.optionId })}
            >
              {o.name}
            </Button>
          ))}
        </div>
      )}
    </div>
  );
}

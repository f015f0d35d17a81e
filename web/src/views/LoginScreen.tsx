import { CircleAlert, ExternalLink, LoaderCircle, LogIn } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";

export type LoginPhase = "idle" | "starting" | "waiting" | "error";

export interface LoginScreenProps {
  onLogin: () => void;
  onOpenUrl: (url: string) => void;
  phase: LoginPhase;
  url: string | null;
  error: string | null;
}

const BUTTON_LABEL: Record<LoginPhase, string> = {
  starting: "auth.opening",
  waiting: "auth.waiting",
  error: "auth.retry",
  idle: "auth.continue",
};

/** The sign-in screen; every action goes back through its two callbacks. */
export function LoginScreen({ onLogin, onOpenUrl, phase, url, error }: LoginScreenProps) {
  const { t } = useTranslation();
  const busy = phase === "starting" || phase === "waiting";
  return (
    <div className="flex h-screen w-screen items-center justify-center overflow-auto bg-background text-foreground">
      <div className="flex w-full max-w-sm flex-col items-center gap-6 px-6 text-center">
        <div className="bg-brand-gradient flex size-16 items-center justify-center rounded-2xl shadow-lg">
          <span className="text-2xl font-bold text-[#2E3440]">NC</span>
        </div>
        <div className="space-y-1">
          <h1 className="text-brand-gradient text-2xl font-bold tracking-tight">Nalvo Workspace</h1>
          <p className="text-sm text-muted-foreground">{t("app.tagline")}</p>
        </div>
        <div className="w-full rounded-lg border border-border bg-card p-4 text-sm">{t("auth.connect_prompt")}</div>
        {error ? (
          <div
            role="alert"
            className="flex w-full items-start gap-2 rounded-lg border border-destructive/40 bg-destructive/10 p-3 text-left text-xs text-destructive-foreground"
          >
            <CircleAlert className="mt-0.5 size-4 shrink-0 text-destructive" aria-hidden />
            <span className="whitespace-pre-wrap break-words">{error}</span>
          </div>
        ) : null}
        <Button size="lg" className="w-full" disabled={busy} onClick={onLogin} data-phase={phase}>
          {busy ? (
            <LoaderCircle className="animate-spin" data-testid="login-spinner" aria-hidden />
          ) : (
            <LogIn aria-hidden />
          )}
          {t(BUTTON_LABEL[phase])}
        </Button>
        {url ? (
          <div className="flex w-full flex-col items-center gap-2">
            <p className="text-xs text-muted-foreground">{t("auth.manual_hint")}</p>
            <Button variant="outline" size="sm" onClick={() => onOpenUrl(url)}>
              <ExternalLink aria-hidden />
              {t("auth.open_manual")}
            </Button>
          </div>
        ) : null}
        <p className="flex items-center gap-1.5 text-[11px] text-muted-foreground/60">
          <ExternalLink className="size-3" aria-hidden />
          {t("auth.browser_hint")}
        </p>
      </div>
    </div>
  );
}

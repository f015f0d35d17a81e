import { useTranslation } from "react-i18next";

/** The whole interface. For now a branded start screen. */
export function AppRoot() {
  const { t } = useTranslation();
  return (
    <div className="flex h-screen w-screen flex-col items-center justify-center gap-3 overflow-hidden bg-background text-foreground">
      <h1 className="text-brand-gradient text-4xl font-bold tracking-tight">Nalvo Workspace</h1>
      <p className="text-sm text-muted-foreground">{t("app.tagline")}</p>
    </div>
  );
}

export default AppRoot;

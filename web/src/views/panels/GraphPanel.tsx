import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Database, RefreshCw } from "lucide-react";
import { Button } from "@/components/ui/button";
import { errorText } from "@/lib/errorText";
import { ensureGraphUi } from "@/lib/host/commands";

/**
 * What the sidecar's page may do in its frame: run its scripts, keep its own
 * origin (its requests to its own server and its storage; that origin is not
 * ours, so it still cannot reach into this page or lift the sandbox) and
 * submit its forms, which can only load into the frame itself. It may not
 * open windows, move the top window or start downloads.
 */
const GRAPH_FRAME_SANDBOX = "allow-scripts allow-same-origin allow-forms";

/**
 * The codebase graph: makes sure the graph sidecar's UI server runs and shows
 * its page in a frame. Everything inside the frame belongs to the sidecar.
 */
export function GraphPanel() {
  const { t } = useTranslation();
  const [address, setAddress] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  const [reloadCount, setReloadCount] = useState(0);
  // Only the newest attempt may change the panel; unmounting retires them all.
  const attemptRef = useRef(0);

  useEffect(() => {
    const attempt = ++attemptRef.current;
    setLoading(true);
    setError("");
    ensureGraphUi().then(
      (answer) => {
        if (attempt !== attemptRef.current) return;
        setAddress(answer);
        setLoading(false);
      },
      (reason) => {
        if (attempt !== attemptRef.current) return;
        setAddress(null);
        setError(errorText(reason));
        setLoading(false);
      },
    );
    return () => {
      // A later attempt or the unmount makes this one's answer stale.
      if (attemptRef.current === attempt) attemptRef.current += 1;
    };
  }, [reloadCount]);

  return (
    <div className="flex h-full w-full min-w-0 flex-col" data-testid="graph-panel">
      <div className="flex shrink-0 items-center gap-2 border-b px-4 py-2">
        <Database size={16} className="text-muted-foreground" aria-hidden />
        <h2 className="flex-1 text-sm font-medium">{t("graph.title")}</h2>
        <Button
          variant="ghost"
          size="sm"
          title={t("common.search")}
          aria-label={t("common.search")}
          onClick={() => setReloadCount((n) => n + 1)}
        >
          <RefreshCw size={14} />
        </Button>
      </div>
      {loading && <div className="progress-indeterminate shrink-0" role="progressbar" aria-busy="true" />}
      {error !== "" && (
        <div role="alert" className="shrink-0 whitespace-pre-wrap bg-destructive/10 px-4 py-2 text-xs text-destructive">
          {error}
        </div>
      )}
      <div className="relative min-h-0 flex-1">
        {address !== null ? (
          <iframe
            key={reloadCount}
            src={address}
            title="Codebase Graph"
            sandbox={GRAPH_FRAME_SANDBOX}
            className="h-full w-full border-0 bg-background"
          />
        ) : !loading ? (
          <div className="flex h-full flex-col items-center justify-center gap-2 text-xs text-muted-foreground">
            <Database size={24} className="text-muted-foreground/50" aria-hidden />
            <span>{t("graph.no_index")}</span>
          </div>
        ) : null}
      </div>
    </div>
  );
}

export default GraphPanel;

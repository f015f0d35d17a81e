type MonacoModule = typeof import("./monaco");

let loading: Promise<MonacoModule> | null = null;

/**
 * Loads the bundled editor once. Every caller shares the same load; a failed
 * load is forgotten so the next call tries again. Await it before rendering
 * @monaco-editor/react's Editor: until the bundled Monaco is handed to its
 * loader, that loader would try to fetch Monaco from the network.
 */
export function loadMonaco(): Promise<MonacoModule> {
  if (!loading) {
    loading = import("./monaco").catch((reason) => {
      loading = null;
      throw reason;
    });
  }
  return loading;
}

/**
 * Loads the editor once the page is idle after its first paint, so that the
 * first file opened does not wait for Monaco to be parsed.
 */
export function preloadMonacoWhenIdle(delayMs = 2000): void {
  const start = () => void loadMonaco().catch(() => undefined);
  const idle = (globalThis as { requestIdleCallback?: (cb: () => void, opts?: { timeout: number }) => number })
    .requestIdleCallback;
  setTimeout(() => {
    if (idle) idle(start, { timeout: 5000 });
    else start();
  }, delayMs);
}

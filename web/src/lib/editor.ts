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

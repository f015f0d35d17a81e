/**
 * Wraps the load of a chunk of code so that it runs once: every caller shares
 * the same load, and a failed load is forgotten so that the next call tries
 * again.
 */
export function loadOnce<T>(load: () => Promise<T>): () => Promise<T> {
  let loading: Promise<T> | null = null;
  return () => {
    if (!loading) {
      loading = load().catch((reason) => {
        loading = null;
        throw reason;
      });
    }
    return loading;
  };
}

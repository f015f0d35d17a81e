type PathModule = typeof import("./path");

/**
 * Builds a home-folder lookup that loads the path module on first use and keeps
 * it. A failed load is forgotten so the next lookup tries again.
 */
export function createHomeDirLookup(
  load: () => Promise<PathModule> = () => import("./path"),
): () => Promise<string> {
  let loading: Promise<PathModule> | null = null;
  return async () => {
    if (!loading) {
      loading = load().catch((reason) => {
        loading = null;
        throw reason;
      });
    }
    const mod = await loading;
    return mod.homeDir();
  };
}

/** The user's home folder. Callers keep or handle the answer themselves. */
export const getHomeDir = createHomeDirLookup();

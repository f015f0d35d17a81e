export interface Loader<T> {
  (): Promise<T>;
  /** The loaded value, once a load has succeeded. */
  loaded(): T | undefined;
}

/**
 * Wraps the load of a chunk of code so that it runs once: every caller shares
 * the same load, and a failed load is forgotten so that the next call tries
 * again.
 */
export function loadOnce<T>(load: () => Promise<T>): Loader<T> {
  let loading: Promise<T> | null = null;
  let value: { loaded: T } | null = null;
  const get = () => {
    if (!loading) {
      loading = load().then(
        (loaded) => {
          value = { loaded };
          return loaded;
        },
        (reason) => {
          loading = null;
          throw reason;
        },
      );
    }
    return loading;
  };
  return Object.assign(get, { loaded: () => value?.loaded });
}

/**
 * Installs the function the host calls when the window closes so the page can
 * write what it has not saved yet (the host waits a short while for it). Only
 * one hook exists; a later registration replaces the earlier one. The returned
 * function removes the hook if it is still the installed one.
 */
export function registerFlushHook(fn: () => Promise<void>): () => void {
  // Always hand the host a promise, even if fn throws before returning one.
  const hook = () => Promise.resolve().then(fn);
  window.__NALVO_FLUSH__ = hook;
  return () => {
    if (window.__NALVO_FLUSH__ === hook) delete window.__NALVO_FLUSH__;
  };
}

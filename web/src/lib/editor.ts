import { loadOnce } from "./loadOnce";

/**
 * Loads the bundled editor once. Await it before rendering
 * @monaco-editor/react's Editor: until the bundled Monaco is handed to its
 * loader, that loader would try to fetch Monaco from the network.
 */
export const loadMonaco = loadOnce(() => import("./monaco"));

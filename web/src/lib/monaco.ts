// The editor's code and workers are packaged with the page: the page never
// loads code from the network. Import this module lazily (from the editor
// panel) so Monaco stays out of the first paint.
import * as monaco from "monaco-editor";
import { loader } from "@monaco-editor/react";
import editorWorkerUrl from "monaco-editor/editor/editor.worker?worker&url";
import jsonWorkerUrl from "monaco-editor/language/json/json.worker?worker&url";
import cssWorkerUrl from "monaco-editor/language/css/css.worker?worker&url";
import htmlWorkerUrl from "monaco-editor/language/html/html.worker?worker&url";
import tsWorkerUrl from "monaco-editor/language/typescript/ts.worker?worker&url";
import { workerLauncher } from "./monaco-workers";

type WorkerKind = "json" | "css" | "html" | "typescript" | "editor";

/** Which bundled worker serves a language label Monaco asks for. */
export function workerKind(label: string): WorkerKind {
  switch (label) {
    case "json":
      return "json";
    case "css":
    case "scss":
    case "less":
      return "css";
    case "html":
    case "handlebars":
    case "razor":
      return "html";
    case "typescript":
    case "javascript":
      return "typescript";
    default:
      return "editor";
  }
}

const WORKER_URLS: Record<WorkerKind, string> = {
  editor: editorWorkerUrl,
  json: jsonWorkerUrl,
  css: cssWorkerUrl,
  html: htmlWorkerUrl,
  typescript: tsWorkerUrl,
};

const launchWorker = workerLauncher();

self.MonacoEnvironment = {
  getWorker(_workerId: string, label: string): Promise<Worker> {
    const kind = workerKind(label);
    return launchWorker(WORKER_URLS[kind], kind);
  },
};

// @monaco-editor/react would otherwise fetch Monaco from a CDN.
loader.config({ monaco });

export { monaco };

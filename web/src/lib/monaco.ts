// The editor's code and workers are packaged with the page: the page never
// loads code from the network. Import this module lazily (from the editor
// panel) so Monaco stays out of the first paint.
import * as monaco from "monaco-editor";
import { loader } from "@monaco-editor/react";
import EditorWorker from "monaco-editor/editor/editor.worker?worker";
import JsonWorker from "monaco-editor/language/json/json.worker?worker";
import CssWorker from "monaco-editor/language/css/css.worker?worker";
import HtmlWorker from "monaco-editor/language/html/html.worker?worker";
import TsWorker from "monaco-editor/language/typescript/ts.worker?worker";

/** Which bundled worker serves a language label Monaco asks for. */
export function workerKind(label: string): "json" | "css" | "html" | "typescript" | "editor" {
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

self.MonacoEnvironment = {
  getWorker(_workerId: string, label: string): Worker {
    switch (workerKind(label)) {
      case "json":
        return new JsonWorker();
      case "css":
        return new CssWorker();
      case "html":
        return new HtmlWorker();
      case "typescript":
        return new TsWorker();
      default:
        return new EditorWorker();
    }
  },
};

// @monaco-editor/react would otherwise fetch Monaco from a CDN.
loader.config({ monaco });

export { monaco };

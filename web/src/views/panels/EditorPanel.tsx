import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import Editor, { type OnMount } from "@monaco-editor/react";
import { PanelRightClose, PanelRightOpen, Pencil, Save, ZoomIn, ZoomOut } from "lucide-react";
import { Button } from "@/components/ui/button";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import { loadMonaco } from "@/lib/editor";
import { readFileContent, writeFileContent } from "@/lib/host/commands";
import { lastComponent } from "@/lib/pathNames";
import { WINDOW_EVENTS } from "@/lib/pageEvents";
import { useAppStore } from "@/store";
import type { MainTab } from "@/store";
import { pickFolder } from "../folderDialog";
import { EditorDocument } from "./editorDocument";
import { FileTree, useFileTree } from "./FileTree";

const LANGUAGES: Record<string, string> = {
  ts: "typescript",
  tsx: "typescript",
  js: "javascript",
  jsx: "javascript",
  rs: "rust",
  py: "python",
  go: "go",
  java: "java",
  rb: "ruby",
  c: "c",
  h: "c",
  cpp: "cpp",
  hpp: "cpp",
  cs: "csharp",
  swift: "swift",
  kt: "kotlin",
  php: "php",
  r: "r",
  dart: "dart",
  sql: "sql",
  sh: "shell",
  bash: "shell",
  md: "markdown",
  json: "json",
  yaml: "yaml",
  yml: "yaml",
  toml: "toml",
  xml: "xml",
  html: "html",
  css: "css",
  scss: "scss",
};

/**
 * The editor language of a file: the text after the last "." of the whole
 * path, lower-cased; anything unknown is plain text.
 */
export function languageForPath(path: string): string {
  const dot = path.lastIndexOf(".");
  if (dot < 0) return "plaintext";
  return LANGUAGES[path.slice(dot + 1).toLowerCase()] ?? "plaintext";
}

/** What the user asked for that would throw away unsaved edits. */
type PendingDiscard = { kind: "open"; path: string } | { kind: "leave"; tab: MainTab };

export interface EditorPanelProps {
  collapsed: boolean;
  onToggle: () => void;
}


/** File tree over the workspace folders and the Monaco editor beside it. */
export function EditorPanel({ collapsed, onToggle }: EditorPanelProps) {
  const { t } = useTranslation();
  const workspace = useAppStore((s) => s.workspace);
  const workspaces = useAppStore((s) => s.workspaces);
  const editorFontSize = useAppStore((s) => s.editorFontSize);
  const openFileRequest = useAppStore((s) => s.openFileRequest);
  const addWorkspaceFolder = useAppStore((s) => s.addWorkspaceFolder);
  const removeWorkspaceFolder = useAppStore((s) => s.removeWorkspaceFolder);
  const setEditorFontSize = useAppStore((s) => s.setEditorFontSize);

  const [doc] = useState(() => new EditorDocument({ read: readFileContent, write: writeFileContent }));
  const { path: selectedFile, content, dirty, status, readError } = useSyncExternalStore(doc.subscribe, doc.snapshot);
  const tree = useFileTree();
  const [editing, setEditing] = useState(false);
  const [folderToConfirm, setFolderToConfirm] = useState<string | null>(null);
  const [pendingDiscard, setPendingDiscard] = useState<PendingDiscard | null>(null);
  const [overwriteAsk, setOverwriteAsk] = useState<string | null>(null);
  const [monacoState, setMonacoState] = useState<"loading" | "ready" | "failed">("loading");

  const leavingRef = useRef(false);
  const editorRef = useRef<Parameters<OnMount>[0] | null>(null);

  // Monaco is large: its code loads the first time the panel is expanded, not
  // while the panel sits collapsed beside the chat.
  useEffect(() => {
    if (collapsed) return;
    let live = true;
    loadMonaco().then(
      () => live && setMonacoState("ready"),
      (reason) => {
        console.warn("[editor] Monaco failed to load", reason);
        if (live) setMonacoState("failed");
      },
    );
    return () => {
      live = false;
    };
  }, [collapsed]);

  /** Opens a file, asking first when that would drop unsaved edits. */
  const requestOpen = useCallback(
    (path: string) => {
      const now = doc.snapshot();
      if (now.dirty && now.path !== null) {
        setPendingDiscard({ kind: "open", path });
        return;
      }
      doc.open(path);
    },
    [doc],
  );

  const save = useCallback(async () => {
    const result = await doc.save();
    if (result.kind === "conflict") setOverwriteAsk(result.path);
  }, [doc]);

  // Open requests from other views (and the one stored when the panel mounts).
  useEffect(() => {
    if (openFileRequest) requestOpen(openFileRequest.path);
  }, [openFileRequest, requestOpen]);

  // Files changed by agents.
  useEffect(() => {
    const onChanged = (event: Event) => {
      const path = (event as CustomEvent<{ path?: unknown } | null>).detail?.path;
      if (typeof path !== "string" || path === "") return;
      doc.fileChanged(path);
      tree.fileChanged(path);
    };
    window.addEventListener(WINDOW_EVENTS.fileChanged, onChanged);
    return () => window.removeEventListener(WINDOW_EVENTS.fileChanged, onChanged);
  }, [doc, tree.fileChanged]);

  // Leaving the agent tab removes the panel and its unsaved edits: hold the
  // tab where it is and ask first.
  useEffect(
    () =>
      useAppStore.subscribe((state, prev) => {
        if (prev.activeTab !== "agent" || state.activeTab === "agent") return;
        if (leavingRef.current || !doc.snapshot().dirty) return;
        const tab = state.activeTab;
        useAppStore.setState({ activeTab: "agent" });
        setPendingDiscard({ kind: "leave", tab });
      }),
    [doc],
  );

  const confirmDiscard = () => {
    const pending = pendingDiscard;
    setPendingDiscard(null);
    if (!pending) return;
    if (pending.kind === "open") {
      doc.open(pending.path);
    } else {
      leavingRef.current = true;
      try {
        useAppStore.getState().setActiveTab(pending.tab);
      } finally {
        leavingRef.current = false;
      }
    }
  };

  const confirmOverwrite = () => {
    const path = overwriteAsk;
    setOverwriteAsk(null);
    if (path !== null) void doc.overwrite(path);
  };

  const addFolder = async () => {
    let folder: string | null;
    try {
      // This dialog's title is the same English text in every language.
      folder = await pickFolder("Add folder to workspace");
    } catch {
      return;
    }
    if (folder !== null) setFolderToConfirm(folder);
  };

  const onEditorMount: OnMount = (editor, monaco) => {
    editorRef.current = editor;
    editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => void save());
  };

  // The editor keeps one model per path across mounts; a model left from an
  // earlier visit could hold older text than the file just read.
  useEffect(() => {
    const model = editorRef.current?.getModel?.();
    if (model && selectedFile !== null && model.getValue() !== content) model.setValue(content);
  }, [selectedFile, content]);

  const discardFile = pendingDiscard ? lastComponent(selectedFile ?? "") : "";

  if (collapsed) {
    return (
      <div className="flex h-full w-10 shrink-0 flex-col items-center border-l bg-muted/30 py-2" data-testid="editor-panel">
        <Button variant="ghost" size="icon" className="size-7" title="Expand editor" onClick={onToggle}>
          <PanelRightOpen size={14} />
        </Button>
      </div>
    );
  }

  return (
    <div className="flex h-full w-full min-w-0 flex-col overflow-hidden" data-testid="editor-panel">
      <div className="flex h-9 shrink-0 items-center gap-1 border-b bg-muted px-2">
        <div className="flex min-w-0 flex-1 items-center gap-1 text-xs">
          <span className="truncate font-medium" title={selectedFile ?? undefined} data-testid="editor-title">
            {selectedFile !== null ? lastComponent(selectedFile) : "Code Editor"}
          </span>
          {dirty && (
            <span className="text-warning" title="Unsaved changes">
              ●
            </span>
          )}
        </div>
        {selectedFile !== null && (
          <>
            <Button
              variant={editing ? "secondary" : "ghost"}
              size="icon"
              className="size-6"
              title={editing ? "Switch to read-only" : "Edit file"}
              aria-pressed={editing}
              onClick={() => setEditing((e) => !e)}
            >
              <Pencil size={12} className={editing ? "text-primary" : undefined} />
            </Button>
            {editing && (
              <Button
                variant="ghost"
                size="icon"
                className="size-6"
                title="Save (Cmd+S)"
                // Unsaved edits were made on text that was read; when the last
                // save could not read the file again, pressing Save retries it.
                disabled={!dirty}
                onClick={() => void save()}
              >
                <Save size={12} />
              </Button>
            )}
          </>
        )}
        <Button variant="ghost" size="icon" className="size-6" title="Zoom out" onClick={() => setEditorFontSize(editorFontSize - 1)}>
          <ZoomOut size={12} />
        </Button>
        <span className="text-[9px] tabular-nums text-muted-foreground" data-testid="editor-font-size">
          {editorFontSize}px
        </span>
        <Button variant="ghost" size="icon" className="size-6" title="Zoom in" onClick={() => setEditorFontSize(editorFontSize + 1)}>
          <ZoomIn size={12} />
        </Button>
        <Button variant="ghost" size="icon" className="size-6" title="Collapse editor" onClick={onToggle}>
          <PanelRightClose size={12} />
        </Button>
      </div>

      {selectedFile !== null && readError !== null && (
        <div
          role="alert"
          className="shrink-0 border-b border-destructive/40 bg-destructive/10 px-2 py-1 text-xs text-destructive-foreground"
          data-testid="editor-read-error"
        >
          {t("editor.unreadable", { file: lastComponent(selectedFile), error: readError })}
        </div>
      )}

      <div className="flex min-h-0 flex-1">
        <FileTree
          tree={tree}
          roots={workspaces}
          current={workspace}
          selectedFile={selectedFile}
          onSelect={requestOpen}
          onAddFolder={() => void addFolder()}
          onRemoveFolder={removeWorkspaceFolder}
        />

        <div className="relative min-w-0 flex-1">
          {selectedFile === null ? (
            <div className="flex h-full items-center justify-center text-xs text-muted-foreground">
              Select a file to preview
            </div>
          ) : monacoState === "ready" ? (
            <Editor
              height="100%"
              path={selectedFile}
              value={content}
              language={languageForPath(selectedFile)}
              theme="vs-dark"
              options={{
                // Only a file that was read can be edited: nothing else is ever saved over it.
                readOnly: !editing || status !== "ready",
                minimap: { enabled: false },
                fontSize: editorFontSize,
                automaticLayout: true,
                mouseWheelZoom: false,
              }}
              onChange={(value) => {
                if (editing) doc.edit(value ?? "");
              }}
              onMount={onEditorMount}
            />
          ) : monacoState === "failed" ? (
            <div className="flex h-full items-center justify-center px-4 text-center text-xs text-destructive">
              {t("editor.load_failed")}
            </div>
          ) : null}
        </div>
      </div>

      <ConfirmDialog
        open={folderToConfirm !== null}
        onOpenChange={(open) => {
          if (!open) setFolderToConfirm(null);
        }}
        tone="primary"
        title={t("agent.folder_access_title")}
        description={t("agent.folder_access_desc_workspace", { folder: folderToConfirm ?? "" })}
        confirmLabel={t("agent.folder_access_confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={() => {
          if (folderToConfirm !== null) addWorkspaceFolder(folderToConfirm);
        }}
      />
      <ConfirmDialog
        open={pendingDiscard !== null}
        onOpenChange={(open) => {
          if (!open) setPendingDiscard(null);
        }}
        title={t("editor.discard_title")}
        description={t("editor.discard_desc", { file: discardFile })}
        confirmLabel={t("editor.discard_confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={confirmDiscard}
      />
      <ConfirmDialog
        open={overwriteAsk !== null}
        onOpenChange={(open) => {
          if (!open) setOverwriteAsk(null);
        }}
        title={t("editor.overwrite_title")}
        description={t("editor.overwrite_desc", { file: lastComponent(overwriteAsk ?? "") })}
        confirmLabel={t("editor.overwrite_confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={confirmOverwrite}
      />
    </div>
  );
}

export default EditorPanel;

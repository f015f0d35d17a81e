import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { useTranslation } from "react-i18next";
import Editor, { type OnMount } from "@monaco-editor/react";
import {
  ChevronDown,
  ChevronRight,
  FileText,
  Folder,
  FolderPlus,
  PanelRightClose,
  PanelRightOpen,
  Pencil,
  Save,
  X,
  ZoomIn,
  ZoomOut,
} from "lucide-react";
import { Button } from "@/components/ui/button";
import { ConfirmDialog } from "@/components/ui/confirm-dialog";
import { loadMonaco } from "@/lib/editor";
import { invokeCommand } from "@/lib/invoke";
import { displayName, lastComponent, parentFolder } from "@/lib/pathNames";
import { WINDOW_EVENTS } from "@/lib/pageEvents";
import { mergeClassNames } from "@/lib/utils";
import { useAppStore } from "@/store";
import type { MainTab } from "@/store";
import { pickFolder } from "../folderDialog";

/** One element of the host's folder listing. */
export interface DirectoryEntry {
  is_dir: boolean;
  name: string;
  path: string;
}

const LOAD_ERROR_TEXT = "// Error loading file";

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

export interface FileTreeNodeProps {
  name: string;
  path: string;
  expandedFolders: Set<string>;
  listings: Record<string, DirectoryEntry[]>;
  selectedFile: string | null;
  setExpandedFolders: Dispatch<SetStateAction<Set<string>>>;
  loadFolder: (path: string) => void;
  onSelect: (path: string) => void;
  depth?: number;
  highlight?: boolean;
}

/** One folder of the tree and, while it is expanded, its children. */
export function FileTreeNode({
  name,
  path,
  expandedFolders,
  listings,
  selectedFile,
  setExpandedFolders,
  loadFolder,
  onSelect,
  depth = 0,
  highlight = false,
}: FileTreeNodeProps) {
  const expanded = expandedFolders.has(path);
  const children = expanded ? listings[path] ?? [] : [];

  const toggle = () => {
    if (expanded) {
      setExpandedFolders((prev) => {
        const next = new Set(prev);
        next.delete(path);
        return next;
      });
    } else {
      setExpandedFolders((prev) => new Set(prev).add(path));
      // Every expansion reads the folder afresh.
      loadFolder(path);
    }
  };

  const Chevron = expanded ? ChevronDown : ChevronRight;
  return (
    <div>
      <button
        type="button"
        onClick={toggle}
        title={path}
        aria-expanded={expanded}
        data-folder={path}
        className={mergeClassNames(
          "flex w-full items-center gap-1 py-0.5 pr-2 text-left hover:bg-accent/50",
          highlight ? "font-semibold text-foreground" : "text-muted-foreground",
        )}
        style={{ paddingLeft: 12 + 14 * depth }}
      >
        <Chevron className="shrink-0" size={10} aria-hidden />
        <Folder className={mergeClassNames("shrink-0", highlight && "text-primary")} size={12} aria-hidden />
        <span className="truncate">{name}</span>
      </button>
      {children.map((entry) =>
        entry.is_dir ? (
          <FileTreeNode
            key={entry.path}
            name={entry.name}
            path={entry.path}
            expandedFolders={expandedFolders}
            listings={listings}
            selectedFile={selectedFile}
            setExpandedFolders={setExpandedFolders}
            loadFolder={loadFolder}
            onSelect={onSelect}
            depth={depth + 1}
          />
        ) : (
          <button
            key={entry.path}
            type="button"
            title={entry.path}
            data-file={entry.path}
            aria-current={entry.path === selectedFile ? "true" : undefined}
            onClick={() => onSelect(entry.path)}
            className={mergeClassNames(
              "flex w-full items-center gap-1 py-0.5 pr-2 text-left hover:bg-accent/50",
              entry.path === selectedFile ? "bg-accent text-foreground" : "text-muted-foreground",
            )}
            style={{ paddingLeft: 24 + 14 * depth }}
          >
            <FileText className="shrink-0" size={12} aria-hidden />
            <span className="truncate">{entry.name}</span>
          </button>
        ),
      )}
    </div>
  );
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

  const [selectedFile, setSelectedFile] = useState<string | null>(null);
  const [content, setContent] = useState("");
  const [expandedFolders, setExpandedFolders] = useState<Set<string>>(() => new Set());
  const [listings, setListings] = useState<Record<string, DirectoryEntry[]>>({});
  const [editing, setEditing] = useState(false);
  const [dirty, setDirty] = useState(false);
  const [folderToConfirm, setFolderToConfirm] = useState<string | null>(null);
  const [pendingDiscard, setPendingDiscard] = useState<PendingDiscard | null>(null);
  const [overwriteAsk, setOverwriteAsk] = useState<string | null>(null);
  const [monacoState, setMonacoState] = useState<"loading" | "ready" | "failed">("loading");

  // Current copies for handlers that are registered once (the editor's key
  // binding, window and store listeners).
  const selectedRef = useRef<string | null>(null);
  const contentRef = useRef("");
  const dirtyRef = useRef(false);
  const listingsRef = useRef(listings);
  // The file's text as last read from or written to disk; null when the
  // last read failed. A save compares the disk against it.
  const baseRef = useRef<string | null>(null);
  // An agent reported a change to the selected file while it had unsaved edits.
  const changedOnDiskRef = useRef(false);
  // Each open bumps this so that a late answer for an earlier open is dropped.
  const readTokenRef = useRef(0);
  const leavingRef = useRef(false);
  const saveRef = useRef<() => void>(() => undefined);
  const editorRef = useRef<Parameters<OnMount>[0] | null>(null);

  selectedRef.current = selectedFile;
  contentRef.current = content;
  dirtyRef.current = dirty;
  listingsRef.current = listings;

  const markDirty = (value: boolean) => {
    dirtyRef.current = value;
    setDirty(value);
  };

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

  const loadFolder = useCallback((path: string) => {
    invokeCommand<DirectoryEntry[]>("read_directory", { path }).then(
      (entries) => {
        if (!Array.isArray(entries)) return;
        setListings((prev) => ({ ...prev, [path]: entries }));
      },
      () => undefined,
    );
  }, []);

  const openNow = useCallback((path: string) => {
    const token = ++readTokenRef.current;
    selectedRef.current = path;
    setSelectedFile(path);
    markDirty(false);
    changedOnDiskRef.current = false;
    invokeCommand<string>("read_file_content", { path }).then(
      (text) => {
        if (token !== readTokenRef.current) return;
        const value = typeof text === "string" ? text : String(text ?? "");
        baseRef.current = value;
        contentRef.current = value;
        setContent(value);
      },
      () => {
        if (token !== readTokenRef.current) return;
        baseRef.current = null;
        contentRef.current = LOAD_ERROR_TEXT;
        setContent(LOAD_ERROR_TEXT);
      },
    );
  }, []);

  /** Opens a file, asking first when that would drop unsaved edits. */
  const requestOpen = useCallback(
    (path: string) => {
      if (dirtyRef.current && selectedRef.current !== null) {
        setPendingDiscard({ kind: "open", path });
        return;
      }
      openNow(path);
    },
    [openNow],
  );

  const writeNow = useCallback(async (path: string) => {
    const text = contentRef.current;
    try {
      await invokeCommand("write_file_content", { path, content: text });
    } catch {
      // A failed save stays dirty; the user can try again.
      return;
    }
    if (selectedRef.current !== path) return;
    baseRef.current = text;
    changedOnDiskRef.current = false;
    // Typing that went on during the write keeps the file dirty.
    if (contentRef.current === text) markDirty(false);
  }, []);

  const save = useCallback(async () => {
    const path = selectedRef.current;
    if (path === null || !dirtyRef.current) return;
    let changed = changedOnDiskRef.current;
    if (!changed) {
      try {
        const disk = await invokeCommand<string>("read_file_content", { path });
        changed = disk !== baseRef.current;
      } catch {
        // An unreadable file is written as usual: nothing on disk to keep.
      }
    }
    if (selectedRef.current !== path || !dirtyRef.current) return;
    if (changed) {
      setOverwriteAsk(path);
      return;
    }
    await writeNow(path);
  }, [writeNow]);
  saveRef.current = () => void save();

  // Open requests from other views (and the one stored when the panel mounts).
  useEffect(() => {
    if (openFileRequest) requestOpen(openFileRequest.path);
  }, [openFileRequest, requestOpen]);

  // Files changed by agents.
  useEffect(() => {
    const onChanged = (event: Event) => {
      const path = (event as CustomEvent<{ path?: unknown } | null>).detail?.path;
      if (typeof path !== "string" || path === "") return;
      if (path === selectedRef.current) {
        if (dirtyRef.current) {
          changedOnDiskRef.current = true;
        } else {
          const token = readTokenRef.current;
          invokeCommand<string>("read_file_content", { path }).then(
            (text) => {
              if (token !== readTokenRef.current || selectedRef.current !== path) return;
              const value = typeof text === "string" ? text : String(text ?? "");
              if (dirtyRef.current) {
                // The user started typing while the file was being re-read.
                changedOnDiskRef.current = true;
                return;
              }
              baseRef.current = value;
              contentRef.current = value;
              setContent(value);
            },
            () => undefined,
          );
        }
      }
      const parent = parentFolder(path);
      if (parent !== null && listingsRef.current[parent]) loadFolder(parent);
    };
    window.addEventListener(WINDOW_EVENTS.fileChanged, onChanged);
    return () => window.removeEventListener(WINDOW_EVENTS.fileChanged, onChanged);
  }, [loadFolder]);

  // Leaving the agent tab removes the panel and its unsaved edits: hold the
  // tab where it is and ask first.
  useEffect(
    () =>
      useAppStore.subscribe((state, prev) => {
        if (prev.activeTab !== "agent" || state.activeTab === "agent") return;
        if (leavingRef.current || !dirtyRef.current) return;
        const tab = state.activeTab;
        useAppStore.setState({ activeTab: "agent" });
        setPendingDiscard({ kind: "leave", tab });
      }),
    [],
  );

  const confirmDiscard = () => {
    const pending = pendingDiscard;
    setPendingDiscard(null);
    if (!pending) return;
    if (pending.kind === "open") {
      openNow(pending.path);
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
    if (path !== null && path === selectedRef.current && dirtyRef.current) void writeNow(path);
  };

  const addFolder = async () => {
    let folder: string | null;
    try {
      folder = await pickFolder(t("editor.add_folder_title"));
    } catch {
      return;
    }
    if (folder !== null) setFolderToConfirm(folder);
  };

  const onEditorMount: OnMount = (editor, monaco) => {
    editorRef.current = editor;
    editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => saveRef.current());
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
              <Button variant="ghost" size="icon" className="size-6" title="Save (Cmd+S)" disabled={!dirty} onClick={() => void save()}>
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

      <div className="flex min-h-0 flex-1">
        <div className="w-52 shrink-0 overflow-y-auto border-r text-xs" data-testid="file-tree">
          <div className="flex items-center justify-between px-3 py-1.5">
            <span className="text-[9px] uppercase tracking-wider text-muted-foreground">Folders</span>
            <Button variant="ghost" size="icon" className="size-5" title="Add folder" onClick={() => void addFolder()}>
              <FolderPlus size={12} />
            </Button>
          </div>
          {workspaces.length === 0 ? (
            <p className="px-3 py-2 text-[10px] text-muted-foreground/60">Open a workspace</p>
          ) : (
            workspaces.map((root) => (
              <div key={root} className="group relative">
                <FileTreeNode
                  name={displayName(root)}
                  path={root}
                  expandedFolders={expandedFolders}
                  listings={listings}
                  selectedFile={selectedFile}
                  setExpandedFolders={setExpandedFolders}
                  loadFolder={loadFolder}
                  onSelect={requestOpen}
                  highlight={root === workspace}
                />
                <button
                  type="button"
                  title="Remove folder from workspace"
                  onClick={() => removeWorkspaceFolder(root)}
                  className="absolute right-1 top-0.5 hidden rounded p-0.5 text-muted-foreground hover:bg-accent hover:text-foreground group-hover:block group-focus-within:block"
                >
                  <X size={10} />
                </button>
              </div>
            ))
          )}
        </div>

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
                readOnly: !editing,
                minimap: { enabled: false },
                fontSize: editorFontSize,
                automaticLayout: true,
                mouseWheelZoom: false,
              }}
              onChange={(value) => {
                if (!editing) return;
                contentRef.current = value ?? "";
                setContent(value ?? "");
                markDirty(true);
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

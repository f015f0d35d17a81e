// The editor panel's file tree: the workspace folders as roots, each folder's
// last listing, and which folders are expanded. The state lives in the panel
// (through `useFileTree`) so that collapsing the panel keeps it.

import { useCallback, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { ChevronDown, ChevronRight, FileText, Folder, FolderPlus, X } from "lucide-react";
import { Button } from "@/components/ui/button";
import { readDirectory, type DirectoryEntry } from "@/lib/host/commands";
import { displayName, parentFolder } from "@/lib/pathNames";
import { mergeClassNames } from "@/lib/utils";

/** Expanded folders (by path, shared by all roots) and the last listing of every folder ever expanded. */
export function useFileTree() {
  const [expandedFolders, setExpandedFolders] = useState<Set<string>>(() => new Set());
  const [listings, setListings] = useState<Record<string, DirectoryEntry[]>>({});
  const listingsRef = useRef(listings);
  listingsRef.current = listings;

  const loadFolder = useCallback((path: string) => {
    readDirectory(path).then(
      (entries) => {
        setListings((prev) => ({ ...prev, [path]: entries }));
      },
      // A folder that cannot be listed keeps its earlier listing.
      () => undefined,
    );
  }, []);

  /** A file changed: its folder is listed again when it has a listing. */
  const fileChanged = useCallback(
    (path: string) => {
      const parent = parentFolder(path);
      if (parent !== null && listingsRef.current[parent]) loadFolder(parent);
    },
    [loadFolder],
  );

  return { expandedFolders, setExpandedFolders, listings, loadFolder, fileChanged };
}

export type FileTreeState = ReturnType<typeof useFileTree>;

export interface FileTreeProps {
  tree: FileTreeState;
  roots: string[];
  current: string;
  selectedFile: string | null;
  onSelect: (path: string) => void;
  onAddFolder: () => void;
  onRemoveFolder: (path: string) => void;
}

/** The tree column: the "Folders" caption with the add button, then one node per root. */
export function FileTree({ tree, roots, current, selectedFile, onSelect, onAddFolder, onRemoveFolder }: FileTreeProps) {
  return (
    <div className="w-52 shrink-0 overflow-y-auto border-r text-xs" data-testid="file-tree">
      <div className="flex items-center justify-between px-3 py-1.5">
        <span className="text-[9px] uppercase tracking-wider text-muted-foreground">Folders</span>
        <Button variant="ghost" size="icon" className="size-5" title="Add folder" onClick={onAddFolder}>
          <FolderPlus size={12} />
        </Button>
      </div>
      {roots.length === 0 ? (
        <p className="px-3 py-2 text-[10px] text-muted-foreground/60">Open a workspace</p>
      ) : (
        roots.map((root) => (
          <div key={root} className="group relative">
            <FileTreeNode
              name={displayName(root)}
              path={root}
              expandedFolders={tree.expandedFolders}
              listings={tree.listings}
              selectedFile={selectedFile}
              setExpandedFolders={tree.setExpandedFolders}
              loadFolder={tree.loadFolder}
              onSelect={onSelect}
              highlight={root === current}
            />
            <Button
              type="button"
              variant="muted"
              size="icon-xs"
              title="Remove folder from workspace"
              onClick={() => onRemoveFolder(root)}
              className="absolute right-1 top-0.5 hidden hover:text-foreground group-hover:block group-focus-within:block"
            >
              <X size={10} />
            </Button>
          </div>
        ))
      )}
    </div>
  );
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

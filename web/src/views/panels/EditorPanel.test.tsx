import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "@/i18n";
import { setHostBridge } from "@/lib/host/bridge";
import { initialData, useAppStore } from "@/store";
import { EditorPanel, languageForPath } from "./EditorPanel";
import type { DirectoryEntry } from "@/lib/host/commands";
import { deferred, installFakeHost, type FakeHost } from "./test-support";

vi.mock("@monaco-editor/react", async () => {
  const fake = await import("./test-support");
  return { default: fake.FakeMonacoEditor, Editor: fake.FakeMonacoEditor };
});
const monacoLoads = vi.hoisted(() => ({ count: 0 }));
vi.mock("@/lib/editor", () => ({
  loadMonaco: () => {
    monacoLoads.count += 1;
    return Promise.resolve({});
  },
}));

/**
 * A folder tree on a fake disk: read_directory lists the direct children of a
 * folder (folders first, then by name), files are read and written in place.
 */
function fakeDisk(host: FakeHost, initial: Record<string, string>) {
  const files = new Map(Object.entries(initial));
  host.on("read_directory", ({ path }) => {
    const prefix = `${String(path)}/`;
    const seen = new Map<string, DirectoryEntry>();
    for (const file of files.keys()) {
      if (!file.startsWith(prefix)) continue;
      const rest = file.slice(prefix.length);
      const name = rest.split("/")[0];
      seen.set(name, { is_dir: rest.includes("/"), name, path: prefix + name });
    }
    if (seen.size === 0) throw "No such file or directory (os error 2)";
    return [...seen.values()].sort((a, b) => Number(b.is_dir) - Number(a.is_dir) || a.name.localeCompare(b.name));
  });
  host.on("read_file_content", ({ path }) => {
    const text = files.get(String(path));
    if (text === undefined) throw "No such file or directory (os error 2)";
    return text;
  });
  host.on("write_file_content", ({ path, content }) => {
    files.set(String(path), String(content));
    return null;
  });
  return files;
}

let host: FakeHost;
let onToggle: ReturnType<typeof vi.fn<() => void>>;

beforeEach(async () => {
  host = installFakeHost();
  onToggle = vi.fn<() => void>();
  await i18n.changeLanguage("en");
  useAppStore.setState({ ...initialData(), workspaces: ["/w/app"], workspace: "/w/app", activeTab: "agent" });
});

afterEach(() => {
  setHostBridge(null);
});

function renderPanel(collapsed = false) {
  return render(<EditorPanel collapsed={collapsed} onToggle={onToggle} />);
}

const tree = () => screen.getByTestId("file-tree");
const folderRow = (path: string) => tree().querySelector<HTMLElement>(`[data-folder="${path}"]`);
const fileRow = (path: string) => tree().querySelector<HTMLElement>(`[data-file="${path}"]`);
const editor = () => screen.getByLabelText<HTMLTextAreaElement>("code editor");
const pressSave = () => fireEvent.keyDown(editor(), { key: "s", ctrlKey: true });

async function openFile(path: string) {
  // Expand every folder on the way that is not expanded yet.
  const parts = path.split("/");
  for (let i = 3; i < parts.length; i++) {
    const folder = parts.slice(0, i).join("/");
    await waitFor(() => expect(folderRow(folder)).not.toBeNull());
    if (folderRow(folder)!.getAttribute("aria-expanded") !== "true") fireEvent.click(folderRow(folder)!);
  }
  await waitFor(() => expect(fileRow(path)).not.toBeNull());
  fireEvent.click(fileRow(path)!);
  await waitFor(() => expect(editor()).toHaveAttribute("data-path", path));
}

async function startEditing(text: string) {
  fireEvent.click(screen.getByTitle("Edit file"));
  fireEvent.change(editor(), { target: { value: text } });
  await screen.findByTitle("Unsaved changes");
}

describe("paths and languages", () => {
  it.each([
    ["/w/app/main.ts", "typescript"],
    ["/w/app/view.TSX", "typescript"],
    ["C:/work/app/main.rs", "rust"],
    ["/w/app/lib.hpp", "cpp"],
    ["/w/app/run.bash", "shell"],
    ["/w/app/conf.yml", "yaml"],
    ["/w/app/Makefile", "plaintext"],
    ["/w/app/archive.tar.gz", "plaintext"],
    ["/w/app.d/README", "plaintext"],
  ])("%s opens as %s", (path, language) => {
    expect(languageForPath(path)).toBe(language);
  });
});

describe("file tree", () => {
  it("expands a root, reads a folder afresh on every expansion and keeps the listing when collapsed", async () => {
    fakeDisk(host, { "/w/app/src/main.ts": "x", "/w/app/README.md": "r", "/w/app/.env": "" });
    renderPanel();
    expect(folderRow("/w/app")).toHaveClass("font-semibold", "text-foreground");

    fireEvent.click(folderRow("/w/app")!);
    await waitFor(() => expect(fileRow("/w/app/README.md")).not.toBeNull());
    const rows = [...tree().querySelectorAll("[data-folder],[data-file]")].map((e) => e.textContent);
    expect(rows).toEqual(["app", "src", ".env", "README.md"]);
    expect(folderRow("/w/app/src")).not.toHaveClass("font-semibold");

    fireEvent.click(folderRow("/w/app")!);
    expect(fileRow("/w/app/README.md")).toBeNull();
    fireEvent.click(folderRow("/w/app")!);
    // The kept listing shows at once, and the folder is read again.
    expect(fileRow("/w/app/README.md")).not.toBeNull();
    expect(host.callsOf("read_directory")).toEqual([{ path: "/w/app" }, { path: "/w/app" }]);
  });

  it("expands the same folder under two roots together", async () => {
    fakeDisk(host, { "/w/app/src/main.ts": "x", "/w/app/src/util.ts": "u" });
    useAppStore.setState({ workspaces: ["/w/app", "/w/app/src"] });
    renderPanel();
    fireEvent.click(folderRow("/w/app")!);
    await waitFor(() => expect(tree().querySelectorAll('[data-folder="/w/app/src"]')).toHaveLength(2));
    fireEvent.click(tree().querySelectorAll<HTMLElement>('[data-folder="/w/app/src"]')[1]);
    await waitFor(() => expect(tree().querySelectorAll('[data-file="/w/app/src/main.ts"]')).toHaveLength(2));
    fireEvent.click(tree().querySelectorAll<HTMLElement>('[data-folder="/w/app/src"]')[0]);
    expect(tree().querySelectorAll('[data-file="/w/app/src/main.ts"]')).toHaveLength(0);
  });

  it("keeps the earlier listing when a folder cannot be read", async () => {
    const files = fakeDisk(host, { "/w/app/a.txt": "a" });
    renderPanel();
    fireEvent.click(folderRow("/w/app")!);
    await waitFor(() => expect(fileRow("/w/app/a.txt")).not.toBeNull());
    files.clear();
    fireEvent.click(folderRow("/w/app")!);
    fireEvent.click(folderRow("/w/app")!);
    await waitFor(() => expect(host.callsOf("read_directory")).toHaveLength(2));
    expect(fileRow("/w/app/a.txt")).not.toBeNull();
  });

  it("removes a root at once and makes the next folder current", () => {
    useAppStore.setState({ workspaces: ["/w/app", "/w/lib"], workspace: "/w/app" });
    renderPanel();
    fireEvent.click(within(folderRow("/w/app")!.parentElement!.parentElement!).getByTitle("Remove folder from workspace"));
    expect(useAppStore.getState().workspaces).toEqual(["/w/lib"]);
    expect(useAppStore.getState().workspace).toBe("/w/lib");
    expect(folderRow("/w/lib")).toHaveClass("font-semibold");
  });

  it("invites to open a workspace when there is no folder", () => {
    useAppStore.setState({ workspaces: [], workspace: "" });
    renderPanel();
    expect(screen.getByText("Open a workspace")).toBeInTheDocument();
    expect(screen.getByText("Select a file to preview")).toBeInTheDocument();
    expect(screen.getByTestId("editor-title")).toHaveTextContent("Code Editor");
  });

  it.each([
    { answer: "/w/new", lng: "en", title: "Add folder to workspace", confirm: "Allow access", added: true },
    { answer: "/w/new", lng: "pt-BR", title: "Add folder to workspace", confirm: "Cancelar", added: false },
    { answer: null, lng: "en", title: "Add folder to workspace", confirm: null, added: false },
  ])("adding folder $answer ($lng) and pressing $confirm", async ({ answer, lng, title, confirm, added }) => {
    await i18n.changeLanguage(lng);
    host.on("plugin:dialog|open", () => answer);
    renderPanel();
    fireEvent.click(screen.getByTitle("Add folder"));
    await waitFor(() => expect(host.callsOf("plugin:dialog|open")).toEqual([{ directory: true, multiple: false, title }]));
    if (confirm) {
      const dialog = await screen.findByRole("dialog");
      expect(dialog).toHaveTextContent(answer!);
      expect(dialog).toHaveTextContent(lng === "en" ? "Allow access to this folder?" : "Permitir acesso a esta pasta?");
      fireEvent.click(within(dialog).getByRole("button", { name: confirm }));
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    } else {
      await act(async () => undefined);
      expect(screen.queryByRole("dialog")).toBeNull();
    }
    expect(useAppStore.getState().workspaces.includes("/w/new")).toBe(added);
  });
});

describe("opening, editing and saving", () => {
  it("opens read-only, edits, saves with Ctrl+S, and writes nothing when nothing changed", async () => {
    const files = fakeDisk(host, { "/w/app/src/main.rs": "fn main() {}\n" });
    renderPanel();
    await openFile("/w/app/src/main.rs");

    await waitFor(() => expect(editor()).toHaveValue("fn main() {}\n"));
    expect(editor()).toHaveAttribute("readonly");
    expect(editor()).toHaveAttribute("data-language", "rust");
    expect(editor()).toHaveAttribute("data-theme", "vs-dark");
    expect(editor()).toHaveAttribute("data-minimap", "false");
    expect(screen.getByTestId("editor-title")).toHaveTextContent("main.rs");
    expect(fileRow("/w/app/src/main.rs")).toHaveClass("bg-accent");

    // Typing while read-only is not taken.
    fireEvent.change(editor(), { target: { value: "ignored" } });
    expect(editor()).toHaveValue("fn main() {}\n");
    expect(screen.queryByTitle("Unsaved changes")).toBeNull();

    await startEditing("fn main() { run(); }\n");
    expect(editor()).not.toHaveAttribute("readonly");
    expect(screen.getByTitle("Save (Cmd+S)")).toBeEnabled();
    pressSave();
    await waitFor(() => expect(screen.queryByTitle("Unsaved changes")).toBeNull());
    expect(files.get("/w/app/src/main.rs")).toBe("fn main() { run(); }\n");
    expect(screen.getByTitle("Save (Cmd+S)")).toBeDisabled();

    pressSave();
    await act(async () => undefined);
    expect(host.callsOf("write_file_content")).toHaveLength(1);
  });

  it("shows the read error in place of the content", async () => {
    fakeDisk(host, { "/w/app/a.txt": "a" });
    host.on("read_file_content", () => Promise.reject("Permission denied (os error 13)"));
    renderPanel();
    await openFile("/w/app/a.txt");
    await waitFor(() => expect(editor()).toHaveValue("// Error loading file"));
    expect(screen.getByTestId("editor-title")).toHaveTextContent("a.txt");
  });

  it.each([
    { lng: "en", says: "big.log could not be read" },
    { lng: "pt-BR", says: "Não foi possível ler big.log" },
  ])("($lng) a file over the read bound is shown read-only, never written, and says why until a read succeeds", async ({ lng, says }) => {
    await i18n.changeLanguage(lng);
    const files = fakeDisk(host, { "/w/app/big.log": "the real text" });
    const tooBig = "arquivo grande demais: 34603008 bytes, acima do limite de 33554432 bytes: /w/app/big.log";
    host.on("read_file_content", ({ path }) => (path === "/w/app/big.log" ? Promise.reject(tooBig) : files.get(String(path))));
    renderPanel();
    await openFile("/w/app/big.log");
    await waitFor(() => expect(editor()).toHaveValue("// Error loading file"));
    const notice = screen.getByRole("alert");
    expect(notice).toHaveTextContent(says);
    expect(notice).toHaveTextContent(tooBig);

    fireEvent.click(screen.getByTitle("Edit file"));
    fireEvent.change(editor(), { target: { value: "// Error loading filetyped" } });
    pressSave();
    await act(async () => undefined);
    expect(editor()).toHaveAttribute("readonly");
    expect(editor()).toHaveValue("// Error loading file");
    expect(screen.queryByTitle("Unsaved changes")).toBeNull();
    expect(host.callsOf("write_file_content")).toEqual([]);
    expect(files.get("/w/app/big.log")).toBe("the real text");

    // The file shrinks and an agent reports it: read, it is edited and saved as any other.
    host.on("read_file_content", ({ path }) => files.get(String(path)));
    act(() => {
      window.dispatchEvent(new CustomEvent("nalvo:file-changed", { detail: { path: "/w/app/big.log" } }));
    });
    await waitFor(() => expect(editor()).toHaveValue("the real text"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(editor()).not.toHaveAttribute("readonly");
    fireEvent.change(editor(), { target: { value: "edited" } });
    pressSave();
    await waitFor(() => expect(files.get("/w/app/big.log")).toBe("edited"));
  });

  it("keeps the edits after a failed save and after leaving edit mode; Ctrl+S still saves them", async () => {
    const files = fakeDisk(host, { "/w/app/a.txt": "a" });
    host.on("write_file_content", () => Promise.reject("No space left on device (os error 28)"));
    renderPanel();
    await openFile("/w/app/a.txt");
    await waitFor(() => expect(editor()).toHaveValue("a"));
    await startEditing("a2");
    pressSave();
    await waitFor(() => expect(host.callsOf("write_file_content")).toHaveLength(1));
    expect(screen.getByTitle("Unsaved changes")).toBeInTheDocument();

    fireEvent.click(screen.getByTitle("Switch to read-only"));
    expect(editor()).toHaveAttribute("readonly");
    expect(editor()).toHaveValue("a2");
    host.on("write_file_content", ({ path, content }) => {
      files.set(String(path), String(content));
      return null;
    });
    pressSave();
    await waitFor(() => expect(screen.queryByTitle("Unsaved changes")).toBeNull());
    expect(files.get("/w/app/a.txt")).toBe("a2");
  });

  it.each([
    {
      retry: "pressing Save again",
      then: async (files: Map<string, string>) => {
        fireEvent.click(screen.getByTitle("Save (Cmd+S)"));
        await waitFor(() => expect(files.get("/w/app/a.txt")).toBe("mine"));
      },
    },
    {
      retry: "an agent's report of the file",
      then: async (files: Map<string, string>) => {
        act(() => {
          window.dispatchEvent(new CustomEvent("nalvo:file-changed", { detail: { path: "/w/app/a.txt" } }));
        });
        await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
        expect(editor()).not.toHaveAttribute("readonly");
        expect(editor()).toHaveValue("mine");
        expect(files.get("/w/app/a.txt")).toBe("a");
        // The file changed since it was read: the save asks before writing.
        fireEvent.click(screen.getByTitle("Save (Cmd+S)"));
        fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Overwrite" }));
        await waitFor(() => expect(files.get("/w/app/a.txt")).toBe("mine"));
      },
    },
  ])("after a save found the file unreadable, $retry writes the kept edits once it reads", async ({ then }) => {
    const files = fakeDisk(host, { "/w/app/a.txt": "a" });
    renderPanel();
    await openFile("/w/app/a.txt");
    await waitFor(() => expect(editor()).toHaveValue("a"));
    await startEditing("mine");
    const denied = "Permission denied (os error 13)";
    host.on("read_file_content", () => Promise.reject(denied));
    fireEvent.click(screen.getByTitle("Save (Cmd+S)"));
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent(denied));
    expect(editor()).toHaveValue("mine");
    expect(editor()).toHaveAttribute("readonly");

    // Save stays a way to try again; while the file cannot be read, it writes nothing.
    expect(screen.getByTitle("Save (Cmd+S)")).toBeEnabled();
    fireEvent.click(screen.getByTitle("Save (Cmd+S)"));
    await waitFor(() => expect(host.callsOf("read_file_content")).toHaveLength(3));
    expect(host.callsOf("write_file_content")).toEqual([]);
    expect(screen.getByRole("alert")).toHaveTextContent(denied);

    host.on("read_file_content", ({ path }) => files.get(String(path)));
    await then(files);
    await waitFor(() => expect(screen.queryByTitle("Unsaved changes")).toBeNull());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(host.callsOf("write_file_content")).toHaveLength(1);
  });

  it("shows the file opened last even when an earlier read answers after it", async () => {
    fakeDisk(host, { "/w/app/a.txt": "A", "/w/app/b.txt": "B" });
    const slow = deferred<string>();
    host.on("read_file_content", ({ path }) => (path === "/w/app/a.txt" ? slow.promise : "B"));
    renderPanel();
    await openFile("/w/app/a.txt");
    await openFile("/w/app/b.txt");
    await waitFor(() => expect(editor()).toHaveValue("B"));
    await act(async () => slow.resolve("A"));
    expect(editor()).toHaveValue("B");
    expect(editor()).toHaveAttribute("data-path", "/w/app/b.txt");
  });

  it("opens the stored request on mount and again for a new request of the same file", async () => {
    const files = fakeDisk(host, { "/w/app/a.txt": "one" });
    useAppStore.getState().openFile("/w/app/a.txt");
    renderPanel();
    await waitFor(() => expect(editor()).toHaveValue("one"));
    files.set("/w/app/a.txt", "two");
    act(() => useAppStore.getState().openFile("/w/app/a.txt"));
    await waitFor(() => expect(editor()).toHaveValue("two"));
    expect(host.callsOf("read_file_content")).toHaveLength(2);
  });
});

describe("unsaved edits are never dropped without asking", () => {
  const triggers = {
    "clicking another file": () => fireEvent.click(fileRow("/w/app/b.txt")!),
    "an open request from a chat link": () => act(() => useAppStore.getState().openFile("/w/app/b.txt")),
    "leaving the agent tab": () => act(() => useAppStore.getState().setActiveTab("memory")),
  };

  it.each(Object.keys(triggers) as (keyof typeof triggers)[])("%s asks; cancel keeps the edits, confirm goes on", async (name) => {
    fakeDisk(host, { "/w/app/a.txt": "A", "/w/app/b.txt": "B" });
    renderPanel();
    await openFile("/w/app/a.txt");
    await waitFor(() => expect(editor()).toHaveValue("A"));
    await startEditing("A edited");

    triggers[name]();
    let dialog = await screen.findByRole("dialog");
    expect(dialog).toHaveTextContent("Discard unsaved changes?");
    expect(dialog).toHaveTextContent("a.txt has changes that were not saved");
    expect(useAppStore.getState().activeTab).toBe("agent");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(editor()).toHaveValue("A edited");
    expect(editor()).toHaveAttribute("data-path", "/w/app/a.txt");
    expect(useAppStore.getState().activeTab).toBe("agent");

    triggers[name]();
    dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Discard changes" }));
    if (name === "leaving the agent tab") {
      expect(useAppStore.getState().activeTab).toBe("memory");
    } else {
      await waitFor(() => expect(editor()).toHaveValue("B"));
      expect(screen.queryByTitle("Unsaved changes")).toBeNull();
    }
    expect(host.callsOf("write_file_content")).toEqual([]);
  });

  it("asks in Portuguese too, and lets a clean editor go without asking", async () => {
    await i18n.changeLanguage("pt-BR");
    fakeDisk(host, { "/w/app/a.txt": "A", "/w/app/b.txt": "B" });
    renderPanel();
    await openFile("/w/app/a.txt");
    await openFile("/w/app/b.txt");
    expect(screen.queryByRole("dialog")).toBeNull();

    await startEditing("B2");
    fireEvent.click(fileRow("/w/app/a.txt")!);
    const dialog = await screen.findByRole("dialog");
    expect(dialog).toHaveTextContent("Descartar alterações não salvas?");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancelar" }));
    fireEvent.click(screen.getByTitle("Save (Cmd+S)"));
    await waitFor(() => expect(screen.queryByTitle("Unsaved changes")).toBeNull());
    act(() => useAppStore.getState().setActiveTab("graph"));
    expect(useAppStore.getState().activeTab).toBe("graph");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("files changed by agents", () => {
  const changed = (path: unknown) =>
    act(() => {
      window.dispatchEvent(new CustomEvent("nalvo:file-changed", { detail: { path } }));
    });

  it("reloads the open file and the listing of its folder when nothing is unsaved", async () => {
    const files = fakeDisk(host, { "/w/app/a.txt": "old" });
    renderPanel();
    await openFile("/w/app/a.txt");
    await waitFor(() => expect(editor()).toHaveValue("old"));
    files.set("/w/app/a.txt", "new");
    files.set("/w/app/b.txt", "made by agent");
    changed("/w/app/a.txt");
    await waitFor(() => expect(editor()).toHaveValue("new"));
    await waitFor(() => expect(fileRow("/w/app/b.txt")).not.toBeNull());
  });

  it.each([
    { path: undefined, reads: 1, lists: 1 },
    { path: "/w/app\\a.txt", reads: 1, lists: 1 },
    { path: "/w/other/x.txt", reads: 1, lists: 1 },
    { path: "/w/app/new.txt", reads: 1, lists: 2 },
  ])("a change to $path rereads $reads file(s) and $lists listing(s) in all", async ({ path, reads, lists }) => {
    fakeDisk(host, { "/w/app/a.txt": "A", "/w/app/new.txt": "N" });
    renderPanel();
    await openFile("/w/app/a.txt");
    changed(path);
    await act(async () => undefined);
    expect(host.callsOf("read_file_content")).toHaveLength(reads);
    expect(host.callsOf("read_directory")).toHaveLength(lists);
  });

  it.each([
    { how: "reported by the agent", report: true },
    { how: "found on disk at save time", report: false },
  ])("a change $how to a file with unsaved edits is kept until the user agrees to overwrite", async ({ report }) => {
    const files = fakeDisk(host, { "/w/app/a.txt": "base" });
    renderPanel();
    await openFile("/w/app/a.txt");
    await waitFor(() => expect(editor()).toHaveValue("base"));
    await startEditing("mine");
    files.set("/w/app/a.txt", "agent's");
    if (report) changed("/w/app/a.txt");
    await act(async () => undefined);
    expect(editor()).toHaveValue("mine");

    pressSave();
    let dialog = await screen.findByRole("dialog");
    expect(dialog).toHaveTextContent("File changed on disk");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(files.get("/w/app/a.txt")).toBe("agent's");
    expect(screen.getByTitle("Unsaved changes")).toBeInTheDocument();

    pressSave();
    dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Overwrite" }));
    await waitFor(() => expect(files.get("/w/app/a.txt")).toBe("mine"));
    await waitFor(() => expect(screen.queryByTitle("Unsaved changes")).toBeNull());

    // Once written, the next save compares against what was written.
    fireEvent.change(editor(), { target: { value: "mine 2" } });
    pressSave();
    await waitFor(() => expect(files.get("/w/app/a.txt")).toBe("mine 2"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("layout and font size", () => {
  it("collapsed, shows only the expand button", () => {
    renderPanel(true);
    fireEvent.click(screen.getByTitle("Expand editor"));
    expect(onToggle).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId("file-tree")).toBeNull();
  });

  it("loads the editor's code when first expanded, not while it sits collapsed beside the chat", async () => {
    const before = monacoLoads.count;
    const { rerender } = renderPanel(true);
    await act(async () => {});
    expect(monacoLoads.count).toBe(before);
    rerender(<EditorPanel collapsed={false} onToggle={onToggle} />);
    await waitFor(() => expect(monacoLoads.count).toBe(before + 1));
  });

  it("zooms within 8..22 and hands the size to the editor", async () => {
    fakeDisk(host, { "/w/app/a.txt": "a" });
    useAppStore.setState({ editorFontSize: 21 });
    renderPanel();
    await openFile("/w/app/a.txt");
    fireEvent.click(screen.getByTitle("Zoom in"));
    fireEvent.click(screen.getByTitle("Zoom in"));
    expect(screen.getByTestId("editor-font-size")).toHaveTextContent("22px");
    expect(editor()).toHaveAttribute("data-font-size", "22");
    fireEvent.click(screen.getByTitle("Zoom out"));
    expect(useAppStore.getState().editorFontSize).toBe(21);
    fireEvent.click(screen.getByTitle("Collapse editor"));
    expect(onToggle).toHaveBeenCalledTimes(1);
  });
});

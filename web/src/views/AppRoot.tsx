import {
  Component,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ComponentType,
  type MouseEvent as ReactMouseEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { Toaster } from "sonner";
import { ensureAgentListeners } from "@/acp";
import { useAppStore } from "@/store";
import { errorText } from "@/lib/errorText";
import { loadOnce, type Loader } from "@/lib/loadOnce";
import { AgentList } from "./AgentList";
import { AuthGate } from "./AuthGate";
import { CreationProgressDialog } from "./CreationProgressDialog";
import { SaveFailureNotice } from "./SaveFailureNotice";
import { SaveLeftOutNotice } from "./SaveLeftOutNotice";
import { SidebarRail } from "./SidebarRail";
import { WelcomeScreen } from "./WelcomeScreen";
import { subscribeTerminalEvents } from "./terminalBuffers";
import { loadAgentView } from "./agentViewCode";
import { editorSideWidth } from "./chatColumns";
import { mergeClassNames } from "@/lib/utils";

/**
 * A view whose code is a chunk of its own, loaded the first time the view is
 * shown: the first screen does not wait for code it does not draw. Code that
 * is in already (shown before, or loaded ahead) is drawn in the same render;
 * otherwise the view's place stays empty until its code is in and is drawn
 * then. (React.lazy behind Suspense holds a view back for 300 ms after its
 * placeholder was drawn, however quickly the code comes.) A load that fails
 * goes to the enclosing PanelSlot.
 */
function onDemand<M, P extends object>(load: Loader<M>, view: (module: M) => ComponentType<P>) {
  return function OnDemand(props: P) {
    // The load starts while the first render runs, not after it is drawn.
    const [code, setCode] = useState(() => {
      const loaded = load.loaded();
      if (!loaded) load().catch(() => undefined);
      return loaded;
    });
    const [failure, setFailure] = useState<{ reason: unknown } | null>(null);
    useEffect(() => {
      if (code) return;
      let live = true;
      load().then(
        (loaded) => live && setCode(() => loaded),
        (reason) => live && setFailure({ reason }),
      );
      return () => {
        live = false;
      };
    }, [code]);
    if (failure) throw failure.reason;
    if (!code) return null;
    const View = view(code);
    return <View {...props} />;
  };
}

const AgentView = onDemand(loadAgentView, (m) => m.AgentView);
const EditorPanel = onDemand(loadOnce(() => import("./panels/EditorPanel")), (m) => m.EditorPanel);
const GraphPanel = onDemand(loadOnce(() => import("./panels/GraphPanel")), (m) => m.GraphPanel);
const MemoryPanel = onDemand(loadOnce(() => import("./panels/MemoryPanel")), (m) => m.MemoryPanel);
const ActivityPanel = onDemand(loadOnce(() => import("./panels/ActivityPanel")), (m) => m.ActivityPanel);

/**
 * Should a view's code not load, the view's place says why and the rest of
 * the interface stays usable.
 */
export class PanelSlot extends Component<{ children: ReactNode }, { failure: string | null }> {
  state = { failure: null as string | null };

  static getDerivedStateFromError(reason: unknown) {
    return { failure: errorText(reason) };
  }

  render() {
    if (this.state.failure !== null) {
      return (
        <div role="alert" className="flex flex-1 items-center justify-center p-4 text-xs text-destructive">
          {this.state.failure}
        </div>
      );
    }
    return this.props.children;
  }
}

/** Relays the host's terminal events for the life of the root. */
export function TerminalEventBridge() {
  useEffect(() => subscribeTerminalEvents(), []);
  return null;
}

/**
 * Subscribes to the agents' events once the interface is up, so that the
 * first agent made does not wait for the subscriptions. A failure is left to
 * the next agent's set-up, which subscribes again.
 */
function AgentEventSubscriptions() {
  useEffect(() => {
    ensureAgentListeners().catch(() => undefined);
  }, []);
  return null;
}

interface EditorState {
  collapsed: boolean;
  toggle: () => void;
}

/** The editor side, `width` px wide, or hidden (its state kept) when `width` is null. */
function EditorSide({ collapsed, toggle, width }: EditorState & { width: number | null }) {
  const setEditorWidth = useAppStore((s) => s.setEditorWidth);
  const drag = useRef<{ startX: number; startWidth: number } | null>(null);
  const cleanup = useRef<(() => void) | null>(null);
  const drawn = useRef(width);
  drawn.current = width;

  useEffect(() => () => cleanup.current?.(), []);

  const startResize = (e: ReactMouseEvent) => {
    e.preventDefault();
    cleanup.current?.();
    // From the width on screen: where the editor gives way, that is what the
    // user takes hold of.
    drag.current = { startX: e.clientX, startWidth: drawn.current ?? useAppStore.getState().editorWidth };
    const body = document.body.style;
    const previous = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    const onMove = (m: MouseEvent) => {
      const d = drag.current;
      if (d) setEditorWidth(d.startWidth + (d.startX - m.clientX));
    };
    const onUp = () => cleanup.current?.();
    cleanup.current = () => {
      drag.current = null;
      body.cursor = previous.cursor;
      body.userSelect = previous.userSelect;
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
      cleanup.current = null;
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
  };

  return (
    <div
      className={mergeClassNames("relative hidden h-full shrink-0", width !== null && "lg:flex")}
      style={width !== null ? { width } : undefined}
      data-testid="editor-side"
    >
      {!collapsed ? (
        <div
          role="separator"
          aria-orientation="vertical"
          title="Drag to resize"
          data-testid="editor-resize"
          onMouseDown={startResize}
          className="absolute inset-y-0 left-0 z-10 w-1.5 cursor-col-resize hover:bg-primary/30"
        />
      ) : null}
      <PanelSlot>
        <EditorPanel collapsed={collapsed} onToggle={toggle} />
      </PanelSlot>
    </div>
  );
}

/** The width of the element `ref` holds, kept current as it changes; 0 until laid out. */
function useWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    setWidth(element.getBoundingClientRect().width);
    if (typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => setWidth(element.getBoundingClientRect().width));
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

/** The agent's view and, beside it, the editor side, sharing the row's width (see chatColumns). */
function AgentColumns(editor: EditorState) {
  const editorWidth = useAppStore((s) => s.editorWidth);
  const [objectivesOpen, setObjectivesOpen] = useState(false);
  const row = useRef<HTMLDivElement>(null);
  const room = useWidth(row);
  const width = editorSideWidth({ room, editorWidth, editorCollapsed: editor.collapsed, objectivesOpen });
  return (
    <div ref={row} className="flex h-full min-w-0 flex-1" data-testid="agent-columns">
      <div className="flex h-full min-w-0 flex-1 flex-col border-r border-border">
        <PanelSlot>
          <AgentView objectives={{ open: objectivesOpen, toggle: () => setObjectivesOpen((o) => !o) }} />
        </PanelSlot>
      </div>
      <EditorSide {...editor} width={width} />
    </div>
  );
}

function MainArea(editor: EditorState) {
  const activeTab = useAppStore((s) => s.activeTab);
  const activeAgentId = useAppStore((s) => s.activeAgentId);
  switch (activeTab) {
    case "graph":
      return (
        <PanelSlot key="graph">
          <GraphPanel />
        </PanelSlot>
      );
    case "memory":
      return (
        <PanelSlot key="memory">
          <MemoryPanel />
        </PanelSlot>
      );
    case "activity":
      return (
        <PanelSlot key="activity">
          <ActivityPanel />
        </PanelSlot>
      );
    default:
      if (activeAgentId) return <AgentColumns {...editor} />;
      return (
        <div className="flex h-full flex-1 items-center justify-center overflow-auto p-8">
          <WelcomeScreen />
        </div>
      );
  }
}

/** The whole interface. */
export function AppRoot() {
  const restoring = useAppStore((s) => s.restoring);
  const loadOrgPolicy = useAppStore((s) => s.loadOrgPolicy);
  const openFileRequest = useAppStore((s) => s.openFileRequest);
  // The editor panel's state outlives the agent view, so it is kept here.
  const [editorCollapsed, setEditorCollapsed] = useState(true);
  const policyAsked = useRef(false);

  useEffect(() => {
    if (policyAsked.current) return;
    policyAsked.current = true;
    void loadOrgPolicy().catch(() => {
      // The policy file is optional.
    });
  }, [loadOrgPolicy]);

  // A file opened from anywhere shows the panel.
  useEffect(() => {
    if (openFileRequest) setEditorCollapsed(false);
  }, [openFileRequest]);

  return (
    <>
      <TerminalEventBridge />
      <AgentEventSubscriptions />
      <AuthGate>
        <div className="flex h-screen w-screen flex-col overflow-hidden bg-background text-foreground" data-testid="workspace">
          {restoring ? <div className="progress-indeterminate w-full shrink-0" data-testid="restoring-strip" /> : null}
          <SaveFailureNotice />
          <SaveLeftOutNotice />
          <CreationProgressDialog />
          <div className="flex min-h-0 flex-1">
            <SidebarRail />
            <AgentList />
            <main className="flex h-full min-w-0 flex-1">
              <MainArea collapsed={editorCollapsed} toggle={() => setEditorCollapsed((c) => !c)} />
            </main>
          </div>
        </div>
        <Toaster theme="dark" position="bottom-right" />
      </AuthGate>
    </>
  );
}

export default AppRoot;

// The application store: one zustand store with its actions, saved to the
// host's state file and restored when the page starts.

import { create } from "zustand";
import { persist } from "zustand/middleware";
import type { AgentCallbacks } from "../acp";
import { detectLocale, switchLanguage } from "../i18n/setup";
import { registerFlushHook } from "../lib/flush";
import { addNotice, bindStore, getState } from "./access";
import * as audit from "./audit";
import * as bus from "./bus";
import { FrameNotifier } from "./frame-notify";
import * as lifecycle from "./lifecycle";
import {
  PERSIST_NAME,
  PERSIST_VERSION,
  SaveScheduler,
  buildSave,
  createStateFileStorage,
  loadStoredValue,
  migrateState,
} from "./persistence";
import * as oversized from "./oversized";
import * as permissions from "./permissions";
import { readOrgPolicy } from "./roles";
import * as rooms from "./rooms";
import { routeTurnReply } from "./routing";
import * as turns from "./turns";
import type { AppData, AppState } from "./types";
import * as updates from "./updates";

export const EDITOR_WIDTH_MIN = 320;
export const EDITOR_WIDTH_MAX = 1100;
export const EDITOR_FONT_MIN = 8;
export const EDITOR_FONT_MAX = 22;

function clamp(n: number, lo: number, hi: number): number {
  if (!Number.isFinite(n)) return lo;
  return Math.min(hi, Math.max(lo, n));
}

export function initialData(): AppData {
  return {
    locale: detectLocale(),
    userEmail: "",
    agents: [],
    creating: null,
    orgPolicy: null,
    activeAgentId: null,
    activeTab: "agent",
    workspace: "",
    workspaces: [],
    acpCommand: "",
    messages: {},
    plans: {},
    permissions: {},
    usage: {},
    planAnchors: {},
    queued: {},
    busEvents: [],
    rooms: [],
    activeRoomId: null,
    toolTitlesTech: false,
    openFileRequest: null,
    editorWidth: 560,
    editorFontSize: 11,
    agentListCollapsed: false,
    restoring: false,
  };
}

/** The callbacks every agent connection reports to; each finds its agent by connection id. */
export const agentCallbacks: AgentCallbacks = {
  onSessionUpdate: (acpId, params) => updates.onSessionUpdate(acpId, params),
  onRequestPermission: (acpId, params) => permissions.onRequestPermission(acpId, params),
  onFsDenied: (acpId, path, operation) => permissions.onFsDenied(acpId, path, operation),
  onMessageDropped: (acpId, dropped) => oversized.onMessageDropped(acpId, dropped),
  onExit: (acpId, detail, end) => lifecycle.onExit(acpId, detail, end),
  onListAgents: (acpId) => bus.onListAgents(acpId),
  onAgentMessage: (acpId, params) => bus.onAgentMessage(acpId, params),
};

const ptBrCollator = new Intl.Collator("pt-BR");

export interface StoreDeps {
  /** Where saves were kept before the state file; read when the file holds nothing. */
  localStorage?: Pick<Storage, "getItem"> | null;
}

function browserLocalStorage(): Pick<Storage, "getItem"> | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

const defaultDeps: StoreDeps = {
  localStorage: browserLocalStorage(),
};

export type AppStore = ReturnType<typeof createAppStore>["useAppStore"];

/**
 * Build the store and start loading the saved state. Called once when the
 * page's script loads; tests call it with fakes.
 */
export function createAppStore(deps: StoreDeps = defaultDeps) {
  // The turn engine knows nothing of where replies go; this is where it learns.
  turns.onTurnEnd(routeTurnReply);
  const scheduler = new SaveScheduler({
    snapshot: () => buildSave(getState()),
  });
  const storage = createStateFileStorage(scheduler, () =>
    // The page may have asked for the saved state already when it started:
    // the load takes that answer.
    loadStoredValue({ localStorage: deps.localStorage }),
  );

  const afterLoad = () => {
    // The saved language wins over the starting one; then the agents that
    // were open come back.
    switchLanguage(getState().locale);
    void getState()
      .restoreSessions()
      .catch((err) => console.warn("[acp] restoring agents failed", err));
    startBusSweeperOnce();
  };

  const frames = new FrameNotifier<AppState>();
  const useAppStore = create<AppState>()(
    frames.middleware(persist(
      (set) => ({
        ...initialData(),

        setLocale: (locale) => {
          set({ locale });
          switchLanguage(locale);
        },
        setUserEmail: (userEmail) => set({ userEmail }),
        setActiveTab: (activeTab) => set({ activeTab }),
        setWorkspace: (folder) =>
          set((s) => ({
            workspace: folder,
            workspaces: s.workspaces.includes(folder) ? s.workspaces : [...s.workspaces, folder],
          })),
        addWorkspaceFolder: (folder) =>
          set((s) => ({
            workspaces: s.workspaces.includes(folder) ? s.workspaces : [...s.workspaces, folder],
            workspace: s.workspace === "" ? folder : s.workspace,
          })),
        removeWorkspaceFolder: (folder) =>
          set((s) => {
            const workspaces = s.workspaces.filter((f) => f !== folder);
            const workspace = s.workspace === folder ? (workspaces[0] ?? "") : s.workspace;
            return { workspaces, workspace };
          }),
        setAcpCommand: (acpCommand) => set({ acpCommand }),
        renameAgent: (agentId, name) => {
          const trimmed = (name ?? "").trim();
          if (trimmed === "") return;
          set((s) => ({
            agents: s.agents.map((a) => (a.id === agentId ? { ...a, name: trimmed } : a)),
          }));
        },
        setAgentGroupColor: (agentId, groupColor) =>
          set((s) => ({
            agents: s.agents.map((a) => (a.id === agentId ? { ...a, groupColor } : a)),
          })),
        setToolTitlesTech: (toolTitlesTech) => set({ toolTitlesTech }),
        sortAgents: (by) =>
          set((s) => {
            const agents = s.agents.slice();
            if (by === "name") {
              agents.sort((a, b) => ptBrCollator.compare(a.name, b.name));
            } else {
              agents.sort((a, b) => {
                if (a.groupColor === b.groupColor) return 0;
                if (a.groupColor === null) return 1;
                if (b.groupColor === null) return -1;
                return a.groupColor.localeCompare(b.groupColor);
              });
            }
            return { agents };
          }),
        reorderAgents: (movedId, targetId) =>
          set((s) => {
            if (movedId === targetId) return {};
            const from = s.agents.findIndex((a) => a.id === movedId);
            const to = s.agents.findIndex((a) => a.id === targetId);
            if (from < 0 || to < 0) return {};
            const agents = s.agents.slice();
            const [moved] = agents.splice(from, 1);
            agents.splice(to, 0, moved);
            return { agents };
          }),
        setActiveAgent: (agentId) => set({ activeAgentId: agentId, activeTab: "agent" }),
        dismissCreating: () => set({ creating: null }),
        addNotice: (agentId, text) => addNotice(agentId, text),
        openFile: (path) =>
          set((s) => ({ openFileRequest: { path, nonce: (s.openFileRequest?.nonce ?? 0) + 1 } })),
        setEditorWidth: (width) =>
          set({ editorWidth: clamp(width, EDITOR_WIDTH_MIN, EDITOR_WIDTH_MAX) }),
        setEditorFontSize: (size) =>
          set({ editorFontSize: clamp(size, EDITOR_FONT_MIN, EDITOR_FONT_MAX) }),
        setAgentListCollapsed: (agentListCollapsed) => set({ agentListCollapsed }),

        newAgent: (folder, role = null) => lifecycle.newAgent(agentCallbacks, folder, role ?? null),
        killAgent: (agentId) => lifecycle.killAgent(agentId),
        restoreSessions: () => lifecycle.restoreSessions(agentCallbacks),
        addAgentFolder: (agentId, folder) => lifecycle.addAgentFolder(agentId, folder),
        removeAgentFolder: (agentId, folder) => lifecycle.removeAgentFolder(agentId, folder),
        setMode: (agentId, modeId) => lifecycle.setMode(agentId, modeId),
        setSovereign: (agentId, on) => lifecycle.setSovereign(agentId, on),
        setAgentRole: (agentId, role) => lifecycle.setAgentRole(agentId, role),

        sendPrompt: (agentId, text, meta) => turns.sendPrompt(agentId, text, meta),
        queuePrompt: (agentId, text, meta) => turns.queuePrompt(agentId, text, meta),
        removeQueued: (agentId, queuedId) => turns.removeQueued(agentId, queuedId),
        cancelTurn: (agentId) => turns.cancelTurn(agentId, "user"),

        respondPermission: (agentId, outcome) => permissions.respondPermission(agentId, outcome),

        sendBus: (fromId, fromUser, toId, kind, text, replyTo) =>
          bus.sendBus(fromId, fromUser, toId, kind, text, replyTo),
        sendHandoff: (fromId, toId, text) => bus.sendHandoff(fromId, toId, text),

        createRoom: (name, memberIds) => rooms.createRoom(name, memberIds),
        deleteRoom: (roomId) => rooms.deleteRoom(roomId),
        setActiveRoom: (roomId) => rooms.setActiveRoom(roomId),
        toggleRoomMember: (roomId, agentId) => rooms.toggleRoomMember(roomId, agentId),
        sendRoomMessage: (roomId, text) => rooms.sendRoomMessage(roomId, text),

        exportAudit: (agentId) => audit.exportAudit(agentId),

        loadOrgPolicy: async () => {
          const orgPolicy = await readOrgPolicy();
          set({ orgPolicy });
        },
      }),
      {
        name: PERSIST_NAME,
        version: PERSIST_VERSION,
        storage: createStateFileStorageTyped(storage),
        migrate: (persisted, version) => migrateState(persisted, version) as unknown as AppState,
        onRehydrateStorage: () => (_state, error) => {
          if (error) {
            console.warn("[persist] load failed", error);
            scheduler.settle(false);
            return;
          }
          scheduler.settle(true);
          setTimeout(afterLoad, 0);
        },
      },
    )),
  );

  bindStore(useAppStore, frames);
  return { useAppStore, scheduler };
}

// The middleware's storage type is generic over the saved shape; ours ignores it.
function createStateFileStorageTyped(
  storage: ReturnType<typeof createStateFileStorage>,
): import("zustand/middleware").PersistStorage<AppState> {
  return storage as unknown as import("zustand/middleware").PersistStorage<AppState>;
}

function startBusSweeperOnce(): void {
  const w = (typeof window !== "undefined" ? window : globalThis) as unknown as {
    __nalvoBusSweeper?: boolean;
  };
  if (w.__nalvoBusSweeper) return;
  w.__nalvoBusSweeper = true;
  try {
    bus.startBusSweeper();
  } catch (err) {
    console.warn("[persist] bus sweeper not started", err);
  }
}

/** Save what is pending when the page reloads or the window closes. */
export function installFlushHandlers(scheduler: SaveScheduler): void {
  if (typeof window === "undefined") return;
  window.addEventListener("beforeunload", () => {
    void scheduler.flush();
  });
  registerFlushHook(() => scheduler.flushAll());
}

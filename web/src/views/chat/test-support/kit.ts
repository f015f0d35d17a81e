import "./bridge";
import { vi } from "vitest";
import { i18n } from "@/i18n";
import { useAppStore, initialData, type AgentRecord, type AppState } from "@/store";
import { restingAgent } from "@/store/test-support/records";
import { commandHandlers, hostInvoke } from "./bridge";

export { commandHandlers, hostInvoke, useAppStore };

let counter = 0;

export function makeAgent(over: Partial<AgentRecord> = {}): AgentRecord {
  counter += 1;
  const basics = {
    id: `agent-${counter}`,
    acpId: `acp-${counter}`,
    sessionId: `sess-${counter}`,
    name: `Agent ${counter}`,
    agentLabel: "demo-agent",
    color: "#6457F6",
    workspace: "/w/proj",
  };
  return { ...restingAgent(basics), ...over };
}

/** Store actions the views call, replaced by spies for each test. */
export function spyActions() {
  const actions = {
    queuePrompt: vi.fn(),
    sendBus: vi.fn(),
    removeQueued: vi.fn(),
    cancelTurn: vi.fn(),
    respondPermission: vi.fn(),
    setMode: vi.fn(async () => undefined),
    setSovereign: vi.fn(),
    setAgentRole: vi.fn(),
    killAgent: vi.fn(async () => undefined),
    addAgentFolder: vi.fn(),
    removeAgentFolder: vi.fn(),
    openFile: vi.fn(),
    exportAudit: vi.fn(async () => undefined),
  } satisfies Partial<AppState>;
  return actions;
}

let hydrated: Promise<void> | null = null;

/** Wait until the store has finished its start-up load, so it will not restore anything later. */
function storeReady(): Promise<void> {
  if (!hydrated) {
    hydrated = new Promise<void>((resolve) => {
      if (useAppStore.persist.hasHydrated()) resolve();
      else useAppStore.persist.onFinishHydration(() => resolve());
    }).then(() => new Promise<void>((r) => setTimeout(r, 5)));
  }
  return hydrated;
}

/** A fresh store with these entries and spied actions; English texts. */
export async function resetStore(state: Partial<AppState> = {}) {
  await storeReady();
  await i18n.changeLanguage("en");
  commandHandlers.clear();
  hostInvoke.mockClear();
  const actions = spyActions();
  useAppStore.setState({ ...initialData(), locale: "en", ...actions, ...state });
  return actions;
}

/** The host commands called so far, other than the store's own saving. */
export function hostCalls(): [string, Record<string, unknown>][] {
  return hostInvoke.mock.calls
    .filter(([cmd]) => cmd !== "save_app_state" && cmd !== "load_app_state")
    .map(([cmd, args]) => [cmd, (args ?? {}) as Record<string, unknown>]);
}

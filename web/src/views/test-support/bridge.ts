// A stand-in host bridge for the view tests: scripted command answers,
// recorded calls, and host events delivered to whoever listens.

import { act } from "@testing-library/react";
import { vi } from "vitest";
import { setHostBridge, type HostEvent } from "@/lib/host/bridge";
import { initialData, useAppStore, type AgentRecord } from "@/store";
import { restingAgent } from "@/store/test-support/records";

export type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  /** Every command call, in order. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  callsOf(cmd: string): Record<string, unknown>[];
  /** Answer a command; a thrown value (or a rejected promise) is the host's error. */
  on(cmd: string, answer: Answer): void;
  /** Deliver a host event to every listener of that name. */
  emit(event: string, payload: unknown): void;
  listeners(event: string): number;
}

/** What the store asks at every start: no saved state yet, and saves accepted. */
export const STATE_FILE_ANSWERS: [string, Answer][] = [
  ["load_app_state", () => ""],
  ["save_app_state", () => null],
];

/** A page start as the views see it: also no files yet, and a home folder. */
const VIEW_ANSWERS: [string, Answer][] = [
  ...STATE_FILE_ANSWERS,
  ["read_file_content", () => Promise.reject("No such file or directory (os error 2)")],
  ["plugin:path|resolve_directory", () => "/home/ana"],
];

/** Any command without an answer fails with "unexpected command <name>". */
export function installBridge(startAnswers: [string, Answer][] = VIEW_ANSWERS): FakeBridge {
  const calls: FakeBridge["calls"] = [];
  const answers = new Map<string, Answer>(startAnswers);
  const handlers = new Map<string, Set<(e: HostEvent) => void>>();
  let nextId = 1;
  setHostBridge({
    invoke: vi.fn(async (cmd: string, args: unknown = {}) => {
      const a = (args ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      const answer = answers.get(cmd);
      if (!answer) throw `unexpected command ${cmd}`;
      return answer(a);
    }),
    listen: async (event, handler) => {
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return async () => {
        set.delete(handler);
      };
    },
  });
  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    on: (cmd, answer) => answers.set(cmd, answer),
    emit: (event, payload) => {
      act(() => {
        for (const h of handlers.get(event) ?? []) h({ event, id: nextId++, payload });
      });
    },
    listeners: (event) => handlers.get(event)?.size ?? 0,
  };
}

export function removeBridge(): void {
  setHostBridge(null);
}

/** Puts the store back to a fresh start, keeping its actions. */
export function resetStore(patch: Partial<ReturnType<typeof initialData>> = {}): void {
  useAppStore.setState({ ...initialData(), locale: "en", ...patch });
}

export function agent(over: Partial<AgentRecord> & { id: string }): AgentRecord {
  const basics = {
    id: over.id,
    acpId: `acp-${over.id}`,
    sessionId: `s-${over.id}`,
    name: `Agent ${over.id}`,
    agentLabel: "",
    color: "#FF8A5B",
    workspace: `/home/ana/${over.id}`,
  };
  return { ...restingAgent(basics), ...over };
}

/** Lets pending promise callbacks run inside act. */
export async function settle(rounds = 5): Promise<void> {
  await act(async () => {
    for (let i = 0; i < rounds; i++) await Promise.resolve();
  });
}

// Fakes for store tests: a host that keeps the state file in memory, and
// scriptable agent connections.

import { vi } from "vitest";
import type { HostBridge } from "../../lib/host/bridge";
import type { ModeState } from "../types";
import { restingAgent } from "./records";

export interface FakeHost {
  invoke: ReturnType<typeof vi.fn>;
  /** The state file's text as the host holds it. */
  file: { text: string };
  /** Every content handed to save_app_state, in order (failed ones included). */
  saves: string[];
  /** Fail this many save_app_state calls (from now on) with the given text. */
  failNextSaves: (n: number, text?: string) => void;
  /** Files readable through read_file_content. */
  files: Map<string, string>;
  /**
   * Where resolve_attached_files says a path leads; a path not listed leads to
   * itself. The file found there is `fakeIdentity` of its place.
   */
  places: Map<string, string | null>;
}

/** The identity the fake host gives the file at a place. */
export const fakeIdentity = (place: string): string => `file at ${place}`;

/** The home folder the fake host reports. */
export const FAKE_HOME = "/home/u";

export function fakeHost(initial = ""): FakeHost {
  const file = { text: initial };
  const saves: string[] = [];
  const files = new Map<string, string>();
  const places = new Map<string, string | null>();
  let failing = 0;
  let failText = "disk full";
  const invoke = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    switch (name) {
      case "load_app_state":
        return file.text;
      case "save_app_state": {
        const content = String(args.content);
        saves.push(content);
        if (failing > 0) {
          failing -= 1;
          throw failText;
        }
        file.text = content;
        return null;
      }
      case "plugin:path|resolve_directory":
        return FAKE_HOME;
      case "read_file_content": {
        const p = String(args.path);
        if (!files.has(p)) throw `No such file or directory (os error 2)`;
        return files.get(p);
      }
      case "resolve_attached_files":
        return (args.paths as string[]).map((p) => {
          const place = places.has(p) ? places.get(p)! : p;
          return place === null ? null : { place, identity: fakeIdentity(place) };
        });
      default:
        throw `unexpected command ${name}`;
    }
  });
  return {
    invoke,
    file,
    saves,
    files,
    places,
    failNextSaves: (n, text = "disk full") => {
      failing = n;
      failText = text;
    },
  };
}

/**
 * Puts the host behind the page's bridge. The bridge module is imported here,
 * so after vi.resetModules this is the one the freshly imported store uses.
 */
export async function installHost(host: Pick<FakeHost, "invoke">): Promise<void> {
  const { setHostBridge } = await import("../../lib/host/bridge");
  setHostBridge({ invoke: host.invoke as HostBridge["invoke"] });
}

export interface FakeConnection {
  request: ReturnType<typeof vi.fn>;
  notify: ReturnType<typeof vi.fn>;
  isClosed: boolean;
}

export function fakeConnection(
  answer: (method: string, params: unknown) => unknown = () => ({}),
): FakeConnection {
  return {
    request: vi.fn(async (method: string, params: unknown) => answer(method, params)),
    notify: vi.fn(),
    isClosed: false,
  };
}

export interface FakeConnectResult {
  acpId: string;
  sessionId: string;
  connection: FakeConnection;
  agentName: string;
  modes: ModeState | null;
  resumed: boolean;
}

let counter = 0;

export function connectResult(over: Partial<FakeConnectResult> = {}): FakeConnectResult {
  counter += 1;
  return {
    acpId: `acp-${counter}`,
    sessionId: `sess-${counter}`,
    connection: fakeConnection(),
    agentName: "Demo Agent",
    modes: null,
    resumed: false,
    ...over,
  };
}

/** A stored state file text. */
export function storedText(state: Record<string, unknown>, version?: number): string {
  return JSON.stringify(version === undefined ? { state } : { state, version });
}

export function savedAgent(over: Record<string, unknown> = {}): Record<string, unknown> {
  counter += 1;
  const basics = {
    id: `agent-${counter}`,
    acpId: "",
    sessionId: `saved-sess-${counter}`,
    name: `Agent ${counter}`,
    agentLabel: "agent",
    color: "#FF8A5B",
    workspace: "/work/proj",
  };
  return { ...restingAgent(basics), ...over };
}

/** Let pending promise callbacks and zero-delay timers run. */
export async function settle(fakeTimers: boolean): Promise<void> {
  for (let i = 0; i < 5; i++) {
    if (fakeTimers) await vi.advanceTimersByTimeAsync(0);
    else await new Promise((r) => setTimeout(r, 0));
  }
}

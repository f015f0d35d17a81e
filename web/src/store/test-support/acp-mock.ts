// The agent module as the booted-store tests see it: the real one, with the
// calls that reach agents or the host replaced by spies. A test file takes it
// in before anything else loads the agent module:
//
//   const { acp, withMockedAcp, FRESH_STORE_TIMEOUTS } = await vi.hoisted(() => import("./test-support/acp-mock"));
//   vi.mock("../acp", withMockedAcp);

import { vi } from "vitest";

export const acp = {
  getConnection: vi.fn(),
  postAuditEvent: vi.fn(),
  setGrantedFolders: vi.fn(),
  setAttachedFiles: vi.fn(),
  closeAgent: vi.fn(async (_acpId: string) => {}),
  connectAgent: vi.fn(),
};

export async function withMockedAcp(importOriginal: <T>() => Promise<T>) {
  return { ...(await importOriginal<typeof import("../../acp")>()), ...acp };
}

/** Each test boots a fresh store with fresh modules; on a busy machine that import takes a while. */
export const FRESH_STORE_TIMEOUTS = { hookTimeout: 30_000, testTimeout: 30_000 };

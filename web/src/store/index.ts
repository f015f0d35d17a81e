// The page's one application store. Created when this module is first
// imported; it starts loading the saved state at once and writes every change
// back to the host's state file.

import { createAppStore, installFlushHandlers } from "./app";
import type { SaveStatus } from "./persistence";

export type * from "./types";
export { DEFAULT_MODES, defaultModes, isOpenToolCall, isTurnRunning, toolCallStatus } from "./types";
export { EDITOR_WIDTH_MIN, agentCallbacks, initialData } from "./app";
export type { SaveStatus } from "./persistence";
export {
  AGENT_PALETTE,
  GROUP_PALETTE,
  contrastTextColor,
  pickAgentColor,
  randomAgentName,
} from "./names";
export {
  GENERALIST,
  REVIEWER_ROLES,
  ROLE_AREAS,
  ROLE_IDS,
  busPairLimit,
  effectiveCostLimit,
  makerCheckerRequired,
  roleLabelKey,
} from "./roles";

const created = createAppStore();
installFlushHandlers(created.scheduler);

export const useAppStore = created.useAppStore;
/** Whether the state file is being saved; the shell tells the user while it is not. */
export const saveStatus: SaveStatus = created.scheduler;

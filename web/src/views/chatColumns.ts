// How the agent's screen shares its width: the chat column first, then the
// side columns beside it. The chat keeps a width at which it stays readable;
// the editor gives way down to its own minimum before the chat would go under
// that, and is hidden (its state kept) when even its minimum does not fit.
// The user's chosen editor width is never changed by this: it is drawn again
// as soon as the room is there.

import { EDITOR_WIDTH_MIN } from "@/store";

/**
 * The narrowest chat column drawn beside the side columns. Measured in the
 * window: the header's fixed parts (colour dot, context figure, three
 * buttons, paddings and gaps) take 196 px, which leaves 204 px for the
 * agent's name with its rename button (165–170 px for the longest names the
 * page gives, such as "Leonardo Hernández") and the role chip at its 32 px;
 * the composer's toolbar (368 px inside its paddings) holds the folder,
 * attach and dictation buttons, three mode pills, Stop and Send in 362 px,
 * and the sovereign switch and the mode's description wrap under the pills;
 * a tool card's header keeps about 270 px for its title. A round figure
 * under 423 px, the most that a 1024 px window with the agent list open
 * leaves beside the editor at its minimum.
 */
export const CHAT_MIN_PX = 400;
/** The objectives panel's width (its class `w-60`). */
export const OBJECTIVES_PX = 240;
/** The editor side's width while collapsed. */
export const EDITOR_COLLAPSED_PX = 40;
/** The border between the agent's view and the editor side. */
const DIVIDER_PX = 1;

export interface ChatColumnsInput {
  /** The width of the row holding the agent's view and the editor side; 0 while not measured. */
  room: number;
  /** The user's chosen editor width (the store's `editorWidth`). */
  editorWidth: number;
  editorCollapsed: boolean;
  objectivesOpen: boolean;
}

/** The width the editor side is drawn at, or null when it is hidden for want of room. */
export function editorSideWidth({ room, editorWidth, editorCollapsed, objectivesOpen }: ChatColumnsInput): number | null {
  if (editorCollapsed) return EDITOR_COLLAPSED_PX;
  // Not laid out yet (or no layout at all): the chosen width, as before any measure.
  if (!Number.isFinite(room) || room <= 0) return editorWidth;
  const spare = room - DIVIDER_PX - (objectivesOpen ? OBJECTIVES_PX : 0) - CHAT_MIN_PX;
  if (spare < EDITOR_WIDTH_MIN) return null;
  return Math.min(editorWidth, spare);
}

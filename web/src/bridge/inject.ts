// The bridge as the host injects it. The host wraps this file's build in a
// function whose parameters are this run's key and the table of lanes, and
// runs it in the top frame at document start: the file itself holds no key,
// and neither parameter is visible to the page's own scripts.
import { installBridge, type BridgeWindow, type LaneTable } from "./install";

declare const __NALVO_BRIDGE_KEY__: string;
declare const __NALVO_BRIDGE_LANES__: LaneTable;

installBridge(window as unknown as BridgeWindow, __NALVO_BRIDGE_KEY__, __NALVO_BRIDGE_LANES__);

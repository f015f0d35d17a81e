// The bridge as the host injects it, twice, into the top frame at document
// start: into the script world of the host's message handler as the gate,
// given this run's key, and into the page's world as the page's end, given
// the table of lanes. The host wraps this file's build in a function whose
// parameters say which and give what it needs: the file itself holds no key,
// and the page's own scripts see none of the parameters.
import { installGate, type GateWindow } from "./gate";
import { installBridge, type BridgeWindow, type LaneTable } from "./install";

declare const __NALVO_BRIDGE_WORLD__: "gate" | "page";
declare const __NALVO_BRIDGE_KEY__: string | null;
declare const __NALVO_BRIDGE_LANES__: LaneTable | null;

if (__NALVO_BRIDGE_WORLD__ === "gate") {
  if (typeof __NALVO_BRIDGE_KEY__ === "string") installGate(window as unknown as GateWindow, __NALVO_BRIDGE_KEY__);
} else {
  installBridge(window as unknown as BridgeWindow, __NALVO_BRIDGE_LANES__ ?? {});
}

// The top frame's two script worlds as the bridge sees them, for its tests.
import type { BridgeChannel, GateWindow } from "../gate";
import type { BridgeWindow } from "../install";

/**
 * The two script worlds of the top frame over one window's events: the gate's,
 * where the host's message handler is (`handler`; none: a page opened
 * elsewhere), and the page's, which has none. The port both ends use is an
 * event target here; WebKit hands over the same port object to the other
 * world and copies an event's detail into it.
 */
export function twoWorlds(handler?: BridgeChannel) {
  const events = new EventTarget();
  class Channel {
    port1 = new EventTarget();
    port2 = new EventTarget();
  }
  class PortEvent extends Event {
    readonly ports: readonly EventTarget[];
    constructor(type: string, init?: { ports?: EventTarget[] }) {
      super(type);
      this.ports = init?.ports ?? [];
    }
  }
  const shared = () => ({
    addEventListener: events.addEventListener.bind(events),
    removeEventListener: events.removeEventListener.bind(events),
    dispatchEvent: events.dispatchEvent.bind(events),
    Event,
    CustomEvent,
    MessageEvent: PortEvent as unknown as typeof MessageEvent,
    MessageChannel: Channel as unknown as typeof MessageChannel,
  });
  const gate: GateWindow = { ...shared(), ...(handler ? { webkit: { messageHandlers: { nalvo: handler } } } : {}) };
  const page: BridgeWindow = shared();
  return { gate, page };
}

// Streamed text arrives far more often than the window paints: one chunk per
// word, a hundred a second per agent. Each chunk is applied to the store at
// once, so every reader of the state (the turn's end, the bus, the save, any
// other update) always sees the whole chat in order; only the telling of the
// store's subscribers (the views' selectors and renders) waits for the next
// frame, so that all chunks of a frame reach the screen in one render. Any
// other change tells the subscribers at once, with the held chunks in it.

import type { StateCreator, StoreApi, StoreMutatorIdentifier } from "zustand";

/** The longest a change waits for its subscribers to be told when no frame comes (a hidden window paints none). */
export const FRAME_FALLBACK_MS = 50;

type Listener<T> = (state: T, previous: T) => void;

export interface FrameClock {
  requestFrame: (fn: () => void) => unknown;
  cancelFrame: (handle: unknown) => void;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

function windowClock(): FrameClock {
  const hasFrames = typeof requestAnimationFrame === "function";
  return {
    requestFrame: (fn) => (hasFrames ? requestAnimationFrame(fn) : null),
    cancelFrame: (h) => {
      if (hasFrames && h !== null) cancelAnimationFrame(h as number);
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

const UNTOLD = Symbol("untold");

export class FrameNotifier<T> {
  private store: StoreApi<T> | null = null;
  private readonly listeners = new Set<Listener<T>>();
  /** The state the subscribers last heard of. */
  private told: T | typeof UNTOLD = UNTOLD;
  private holding = false;
  private frame: unknown = null;
  private timer: unknown = null;

  constructor(private readonly clock: FrameClock = windowClock()) {}

  /** The store's outermost layer: it takes over the store's subscriptions. */
  middleware<Mps extends [StoreMutatorIdentifier, unknown][] = [], Mcs extends [StoreMutatorIdentifier, unknown][] = []>(
    inner: StateCreator<T, Mps, Mcs>,
  ): StateCreator<T, Mps, Mcs> {
    return ((set: StoreApi<T>["setState"], get: StoreApi<T>["getState"], api: StoreApi<T>) => {
      this.store = api;
      api.subscribe((_state, previous) => {
        if (this.told === UNTOLD) this.told = previous;
        if (this.holding) this.arm();
        else this.tell();
      });
      api.subscribe = (listener) => {
        this.listeners.add(listener);
        return () => {
          this.listeners.delete(listener);
        };
      };
      return (inner as unknown as StateCreator<T>)(set, get, api);
    }) as unknown as StateCreator<T, Mps, Mcs>;
  }

  /** Apply a change now; its subscribers hear of it at the next frame (or sooner, with any other change). */
  setInFrame(partial: Partial<T> | ((s: T) => Partial<T>)): void {
    const store = this.store;
    if (!store) throw new Error("the store is not created yet");
    this.holding = true;
    try {
      store.setState(partial);
    } finally {
      this.holding = false;
    }
  }

  private arm(): void {
    if (this.frame === null) this.frame = this.clock.requestFrame(() => this.tell());
    if (this.timer === null) this.timer = this.clock.setTimer(() => this.tell(), FRAME_FALLBACK_MS);
  }

  private tell(): void {
    if (this.frame !== null) this.clock.cancelFrame(this.frame);
    if (this.timer !== null) this.clock.clearTimer(this.timer);
    this.frame = null;
    this.timer = null;
    const store = this.store;
    if (!store || this.told === UNTOLD) return;
    const state = store.getState();
    const previous = this.told;
    if (Object.is(state, previous)) return;
    this.told = state;
    for (const listener of [...this.listeners]) listener(state, previous);
  }
}

import { useEffect, useRef, type RefObject } from "react";

/**
 * How long after the user's last input (or the last scroll it set going) a
 * change of the list's position may still be theirs: the first scroll event
 * of a wheel turn or a key comes a frame or more later, and a smooth or
 * kinetic scroll goes on after the input, each of its steps extending this.
 */
export const USER_SCROLL_GRACE_MS = 400;

/**
 * How often a key's scroll is told while it may go on. Below the time a
 * wheel's hold lasts after its last event (150 ms in the virtualizer), so the
 * hold never lapses between two frames of a loaded machine.
 */
export const KEY_SCROLL_TELL_MS = 100;

/** Keys that scroll the element that takes the keys. */
const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || target.tagName === "TEXTAREA" || target.tagName === "INPUT" || target.tagName === "SELECT";
}

export interface UserScrollInput {
  /** Whether the user may be scrolling the element now. */
  active: () => boolean;
  /** A scroll the user set going moved the element: it may go on a while. */
  extend: () => void;
  /** Runs `then` once the user's input is over (in place of one still waiting). */
  afterInput: (then: () => void) => void;
}

export interface UserScrollOptions {
  /**
   * Told when a key sets the element scrolling, and every
   * `KEY_SCROLL_TELL_MS` as long as that scroll may go on.
   */
  onKeyScroll?: (el: HTMLElement) => void;
}

/**
 * Watches what the user does that can scroll the element: the wheel (a touch
 * pad's swipes included) over it, a scrolling key pressed in it or with the
 * focus nowhere (the browser then scrolls what was last clicked), a pointer
 * held down on it (its scroll bar, a selection dragged past its edge) and a
 * finger on it. Anything else that moves it is the layout's doing, the
 * browser keeping the view inside content that got shorter or a view that got
 * taller, or a script's.
 */
export function useUserScrollInput(ref: RefObject<HTMLElement | null>, options: UserScrollOptions = {}): UserScrollInput {
  const onKeyScrollRef = useRef(options.onKeyScroll);
  onKeyScrollRef.current = options.onKeyScroll;
  // A finger's pointer is cancelled once the browser pans: the touch itself says when it lifts.
  // `keyUntil`: until when a scroll of the element may still be a key's.
  const state = useRef({ pointer: false, touch: false, until: 0, keyUntil: 0 });
  const waiting = useRef<{ then: (() => void) | null; timer: ReturnType<typeof setTimeout> | undefined }>({
    then: null,
    timer: undefined,
  });
  const input = useRef<UserScrollInput | null>(null);
  if (!input.current) {
    const active = () => {
      const s = state.current;
      return s.pointer || s.touch || performance.now() < s.until;
    };
    const check = () => {
      const w = waiting.current;
      w.timer = undefined;
      if (active()) {
        const s = state.current;
        w.timer = setTimeout(check, s.pointer || s.touch ? USER_SCROLL_GRACE_MS : s.until - performance.now());
        return;
      }
      const then = w.then;
      w.then = null;
      then?.();
    };
    input.current = {
      active,
      extend: () => void (state.current.until = performance.now() + USER_SCROLL_GRACE_MS),
      afterInput: (then) => {
        const w = waiting.current;
        w.then = then;
        if (w.timer === undefined) w.timer = setTimeout(check, 0);
      },
    };
  }

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const s = state.current;
    const { extend } = input.current!;
    const release = (what: "pointer" | "touch") => () => {
      if (!s[what]) return;
      s[what] = false;
      extend();
    };
    const onKey = (e: KeyboardEvent) => {
      if (!SCROLL_KEYS.has(e.key) || isEditable(e.target)) return;
      const target = e.target;
      const focusNowhere = !(target instanceof Node) || target === document.body || target === document.documentElement;
      if (!focusNowhere && !el.contains(target)) return;
      extend();
      s.keyUntil = s.until;
      clearTimeout(keyTimer);
      tellKeyScroll();
    };
    // Told on a timer, not at each step: a step can come later than the hold lasts.
    let keyTimer: ReturnType<typeof setTimeout> | undefined;
    const tellKeyScroll = () => {
      keyTimer = undefined;
      if (performance.now() >= s.keyUntil) return;
      onKeyScrollRef.current?.(el);
      keyTimer = setTimeout(tellKeyScroll, KEY_SCROLL_TELL_MS);
    };
    const onScroll = () => {
      if (performance.now() < s.keyUntil) s.keyUntil = performance.now() + USER_SCROLL_GRACE_MS;
    };
    const pointerUp = release("pointer");
    const touchEnd = release("touch");
    const onBlur = () => {
      pointerUp();
      touchEnd();
    };
    const listeners: Array<[EventTarget, string, EventListener]> = [
      [el, "wheel", extend],
      [el, "scroll", onScroll],
      [el, "pointerdown", () => void (s.pointer = true)],
      [el, "touchstart", () => void (s.touch = true)],
      [window, "keydown", onKey as EventListener],
      [window, "pointerup", pointerUp],
      [window, "pointercancel", pointerUp],
      [window, "touchend", touchEnd],
      [window, "touchcancel", touchEnd],
      [window, "blur", onBlur],
    ];
    // Captured on the window: a handler that stops an event cannot hide it.
    for (const [target, type, listener] of listeners) target.addEventListener(type, listener, { capture: true, passive: true });
    const w = waiting.current;
    return () => {
      for (const [target, type, listener] of listeners) target.removeEventListener(type, listener, { capture: true });
      clearTimeout(w.timer);
      clearTimeout(keyTimer);
      w.timer = undefined;
      w.then = null;
    };
  }, [ref]);

  return input.current;
}

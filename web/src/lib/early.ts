// Host answers the first screen is drawn from (the saved state, the sign-in
// status), asked for as soon as the page's script starts rather than when the
// code that uses them first runs: the host answers while the page is still
// evaluating its modules, so the first render can already have them.

import { invokeCommand } from "./invoke";

export type EarlyOutcome = { ok: true; value: unknown } | { ok: false; reason: unknown };

interface EarlyCall {
  answer: Promise<unknown>;
  outcome: EarlyOutcome | null;
  taken: boolean;
}

const calls = new Map<string, EarlyCall>();

/** Calls these commands (without arguments) now, in this order. */
export function askEarly(...names: string[]): void {
  for (const name of names) {
    const call: EarlyCall = { answer: invokeCommand(name), outcome: null, taken: false };
    call.answer.then(
      (value) => {
        call.outcome = { ok: true, value };
      },
      (reason) => {
        call.outcome = { ok: false, reason };
      },
    );
    calls.set(name, call);
  }
}

/** How the early call of `name` ended, or undefined while it runs or when there was none. */
export function earlyOutcome(name: string): EarlyOutcome | undefined {
  return calls.get(name)?.outcome ?? undefined;
}

/**
 * Hands the early answer of `name` to its one user, or undefined when there
 * was no early call or it was handed out already: later calls go to the host.
 */
export function takeEarly<T = unknown>(name: string): Promise<T> | undefined {
  const call = calls.get(name);
  if (!call || call.taken) return undefined;
  call.taken = true;
  return call.answer as Promise<T>;
}


/**
 * Settles when every early call has its answer (or failure), or after
 * `limitMs` at the latest; it never fails.
 */
export function earlyAnswers(limitMs: number): Promise<void> {
  const answered = Promise.allSettled([...calls.values()].map((call) => call.answer));
  return Promise.race([
    answered.then(() => undefined),
    new Promise<void>((resolve) => setTimeout(resolve, limitMs)),
  ]);
}

/** Forgets every early call; for tests. */
export function resetEarly(): void {
  calls.clear();
}

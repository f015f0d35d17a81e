// Host answers the first screen is drawn from (the saved state, the sign-in
// status), asked for as soon as the page's script starts rather than when the
// code that uses them first runs: the host answers while the page is still
// evaluating its modules, so the first render can already have them. A call is
// known by its host command function, which takes its early answer itself.

export type EarlyOutcome<T = unknown> = { ok: true; value: T } | { ok: false; reason: unknown };

type HostCall<T = unknown> = () => Promise<T>;

interface EarlyCall {
  answer: Promise<unknown>;
  outcome: EarlyOutcome | null;
  taken: boolean;
}

const calls = new Map<HostCall, EarlyCall>();

/** Makes these calls now, in this order. */
export function askEarly(...hostCalls: HostCall[]): void {
  for (const hostCall of hostCalls) {
    // The call itself would take an earlier answer still kept for it.
    calls.delete(hostCall);
    const call: EarlyCall = { answer: hostCall(), outcome: null, taken: false };
    call.answer.then(
      (value) => {
        call.outcome = { ok: true, value };
      },
      (reason) => {
        call.outcome = { ok: false, reason };
      },
    );
    calls.set(hostCall, call);
  }
}

/** How the early call ended, or undefined while it runs or when there was none. */
export function earlyOutcome<T>(hostCall: HostCall<T>): EarlyOutcome<T> | undefined {
  return (calls.get(hostCall)?.outcome ?? undefined) as EarlyOutcome<T> | undefined;
}

/**
 * Hands the early answer to its one user, or undefined when there was no
 * early call or it was handed out already: later calls go to the host.
 */
export function takeEarly<T>(hostCall: HostCall<T>): Promise<T> | undefined {
  const call = calls.get(hostCall);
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

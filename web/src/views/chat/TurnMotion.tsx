// What moves in an agent's chat and plan moves only while its turn runs. A
// status is the agent's last word on an item, and a turn can end without a
// last word for every item: Stop, the agent's death, a restart or the page's
// own death end it where it stood. A spinner or a pulse drawn from such a
// status would move for ever, and with it the repaints of the window.
//
// The turn's state reaches the parts that can move through a context of their
// own, so that a turn's start or end draws those parts again and not the rows
// around them (a chat can hold thousands).

import { createContext, useContext, type ReactNode } from "react";
import { LoaderCircle } from "lucide-react";
import { mergeClassNames } from "@/lib/utils";

const TurnRunningContext = createContext(false);

/** Tells the parts below whether their agent's turn runs; outside one, nothing moves. */
export function TurnRunningProvider({ running, children }: { running: boolean; children: ReactNode }) {
  return <TurnRunningContext.Provider value={running}>{children}</TurnRunningContext.Provider>;
}

function useTurnRunning(): boolean {
  return useContext(TurnRunningContext);
}

/** The loader icon, turning while the turn runs and still, as it is, once it ended. */
export function TurnSpinner({ className, label }: { className?: string; label?: string }) {
  const running = useTurnRunning();
  return (
    <LoaderCircle
      className={mergeClassNames(className, running && "animate-spin")}
      aria-label={label}
      aria-hidden={label === undefined ? true : undefined}
    />
  );
}

/** A small dot of a call still waiting, pulsing while the turn runs. */
export function TurnPulse({ label }: { label: string }) {
  const running = useTurnRunning();
  return (
    <span
      className={mergeClassNames("size-1.5 shrink-0 rounded-full bg-muted-foreground", running && "animate-pulse")}
      aria-label={label}
    />
  );
}

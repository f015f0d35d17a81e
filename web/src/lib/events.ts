import { errorText } from "./errorText";
import { bridgeMember, missingBridgeText, type HostEvent } from "./host/bridge";

export type { HostEvent } from "./host/bridge";
export type UnlistenFn = () => Promise<void>;

/**
 * Subscribes to a host event. Resolves with the function that ends the
 * subscription; calling that function more than once releases it only once.
 * Rejects with a string when the host cannot subscribe.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (e: HostEvent<T>) => void,
): Promise<UnlistenFn> {
  const subscribe = bridgeMember("listen");
  if (!subscribe) throw missingBridgeText(`listening to "${event}"`);
  let release: UnlistenFn;
  try {
    release = await subscribe(event, handler as (e: HostEvent) => void);
  } catch (reason) {
    throw errorText(reason);
  }
  let released: Promise<void> | null = null;
  return () => {
    if (!released) {
      released = Promise.resolve()
        .then(() => release())
        .catch((reason) => {
          throw errorText(reason);
        });
    }
    return released;
  };
}

import { useEffect, useState } from "preact/hooks";
import type { Store } from "./store";

/** Re-renders the calling component whenever the store changes. */
export function useStore<S extends object>(store: Store<S>): S {
  const state = store.state;
  const [, setTick] = useState(0);
  useEffect(() => {
    const unsubscribe = store.subscribe(() => setTick((n) => n + 1));
    // A change between this render and the subscription would otherwise be missed.
    if (store.state !== state) setTick((n) => n + 1);
    return unsubscribe;
  }, [store]);
  return state;
}

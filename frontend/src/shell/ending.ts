import type { Unlisten } from './index';

/**
 * The end of a subscription that may still be on its way: the returned function ends it now,
 * or as soon as it has started. A subscription that fails to start, or that the shell already
 * dropped, needs no ending.
 */
export function ending(subscribing: Promise<Unlisten>): Unlisten {
  let off: Unlisten | null = null;
  let gone = false;
  const stop = (f: Unlisten) => {
    try {
      f();
    } catch {
      // Ending a subscription that the shell already dropped is harmless.
    }
  };
  subscribing.then(
    (f) => {
      if (gone) stop(f);
      else off = f;
    },
    () => undefined,
  );
  return () => {
    gone = true;
    if (off) stop(off);
    off = null;
  };
}

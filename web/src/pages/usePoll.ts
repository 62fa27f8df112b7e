import { useEffect, useRef } from "react";
import { documentVisible } from "../client/stores";

/** Runs fn now and every ms while the document is visible, until the page is left. */
export function usePoll(fn: () => void, ms: number, alsoOnVisible = false): void {
  const f = useRef(fn);
  f.current = fn;
  useEffect(() => {
    f.current();
    const t = setInterval(() => {
      if (documentVisible()) f.current();
    }, ms);
    const onVis = () => {
      if (documentVisible()) f.current();
    };
    if (alsoOnVisible) document.addEventListener("visibilitychange", onVis);
    return () => {
      clearInterval(t);
      if (alsoOnVisible) document.removeEventListener("visibilitychange", onVis);
    };
  }, [ms, alsoOnVisible]);
}

/** Whether the component is still mounted, for dropping late results. */
export function useAlive(): React.MutableRefObject<boolean> {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

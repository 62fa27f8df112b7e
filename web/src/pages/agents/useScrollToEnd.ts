// Keeps a scrolling box at its end while new content arrives.

import { useEffect, useRef, useState } from "react";

/** Keeps the box at its end when new content arrives while it was near the end; tells when it is far away. */
export function useScrollToEnd(el: HTMLElement | null, change: number): boolean {
  const [far, setFar] = useState(false);
  const height = useRef(0);
  useEffect(() => {
    if (!el) return;
    const onScroll = () => setFar(el.scrollHeight - el.scrollTop - el.clientHeight > 240);
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => el.removeEventListener("scroll", onScroll);
  }, [el]);
  const seen = useRef(-1);
  useEffect(() => {
    if (!el || change === seen.current) return;
    const first = seen.current < 0;
    seen.current = change;
    // Near the end as it stood before this change: within 200 px of its old height.
    if (first || height.current - el.scrollTop - el.clientHeight <= 200) el.scrollTop = el.scrollHeight;
    height.current = el.scrollHeight;
  }, [el, change]);
  return far;
}

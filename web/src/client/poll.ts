// The one way the front end repeats work on a timer: poll() (and usePoll() for a component).
// Ticks are skipped while the document is hidden, so a page in the background costs nothing.

import { useEffect, useRef } from "react";

export function documentVisible(): boolean {
  return typeof document === "undefined" || !document.hidden;
}

export interface PollOptions {
  /** Run fn at once, before the first interval (default true). */
  now?: boolean;
  /** Also run fn when the document becomes visible again (default false). */
  onShow?: boolean;
}

/** Runs fn (at once, unless now is false) and then every ms while the document is visible. Returns the stop function. */
export function poll(fn: () => void, ms: number, opts: PollOptions = {}): () => void {
  if (opts.now !== false) fn();
  const timer = setInterval(() => {
    if (documentVisible()) fn();
  }, ms);
  const onShow = () => {
    if (documentVisible()) fn();
  };
  if (opts.onShow) document.addEventListener("visibilitychange", onShow);
  return () => {
    clearInterval(timer);
    if (opts.onShow) document.removeEventListener("visibilitychange", onShow);
  };
}

/**
 * One poll shared by any number of users: the first start runs it (as poll() does), the last
 * stop stops it. Each start returns its own stop function, which counts once.
 */
export function sharedPoll(fn: () => void, ms: number, opts: PollOptions = {}): () => () => void {
  let users = 0;
  let stopPoll: (() => void) | null = null;
  return () => {
    users += 1;
    if (users === 1) stopPoll = poll(fn, ms, opts);
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      users -= 1;
      if (users === 0 && stopPoll) {
        stopPoll();
        stopPoll = null;
      }
    };
  };
}

/** poll() for as long as the component is shown; fn may change between renders. */
export function usePoll(fn: () => void, ms: number, opts: PollOptions = {}): void {
  const f = useRef(fn);
  f.current = fn;
  const { now = true, onShow = false } = opts;
  useEffect(() => poll(() => f.current(), ms, { now, onShow }), [ms, now, onShow]);
}

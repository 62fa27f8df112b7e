import { useCallback, useLayoutEffect, useRef } from "react";

/**
 * Sets CSS custom properties on an element through the CSSOM. The page's content-security
 * policy blocks style attributes in markup, so truly dynamic values go this way.
 */
export function useCssVars<T extends HTMLElement | SVGElement>(vars: Record<string, string | number | null | undefined>) {
  const ref = useRef<T | null>(null);
  const key = JSON.stringify(vars);
  const apply = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    for (const [k, v] of Object.entries(vars)) {
      if (v === null || v === undefined) el.style.removeProperty(k);
      else el.style.setProperty(k, String(v));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  useLayoutEffect(apply, [apply]);
  return ref;
}

import { useCssVars } from "../../ui/cssVars";

/** A bar of pct percent (the width goes through the CSSOM: the page's policy refuses style attributes). */
export function Bar({ pct, className = "bar" }: { pct: number; className?: string }) {
  const ref = useCssVars<HTMLSpanElement>({ "--pct": `${pct}%` });
  return <span ref={ref} className={className} role="progressbar" aria-valuenow={Math.round(pct)} />;
}

// A determinate progress bar whose width is set through CSSOM, so the page keeps its strict
// content-security policy.

import { useCssVars } from "../../ui/cssVars";

export function ProgressBar({ label, value }: { label: string; value: number }) {
  const v = Math.max(0, Math.min(100, Number.isFinite(value) ? value : 0));
  const ref = useCssVars<HTMLDivElement>({ "--fill": `${v}%` });
  return (
    <div ref={ref} className="progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(v)}>
      <div className="progress-fill" />
    </div>
  );
}

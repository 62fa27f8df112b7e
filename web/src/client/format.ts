// Money and token counts, as every page writes them.

export function money(n: number): string {
  if (!Number.isFinite(n) || n === 0) return "$0";
  if (Math.abs(n) < 0.01) return `$${n.toFixed(4)}`;
  return `$${n.toFixed(2)}`;
}

/** A cost, with "≈" in front when any part of it is an estimate. */
export function cost(n: number, estimated: boolean): string {
  return `${estimated ? "≈" : ""}${money(n)}`;
}

export function tokens(n: number): string {
  if (!Number.isFinite(n)) return "0";
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
  return String(Math.round(n));
}

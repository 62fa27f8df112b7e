// Money, token counts and counts of things, as every page writes them.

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

/** "1 file", "2 files": a count and its noun, the plural made by adding "s" unless given. */
export function countOf(n: number, one: string, many: string = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

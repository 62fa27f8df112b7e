// Activity levels as the pages show them.

export const LEVEL_LABEL: Record<string, string> = { info: "INFO", warn: "WARN", error: "ERR" };
export const LEVEL_CLASS: Record<string, string> = { info: "cyan", warn: "amber", error: "red" };

export function levelLabel(level: string): string {
  return LEVEL_LABEL[level] ?? level.toUpperCase();
}

/** Time of day, 24-hour; the characters 12 to 19 of the stored text when it does not parse. */
export function timeOfDay(at: string): string {
  const t = Date.parse(at);
  if (!Number.isFinite(t)) return at.slice(11, 19);
  const d = new Date(t);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

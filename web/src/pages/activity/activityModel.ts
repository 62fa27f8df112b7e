// The activity page's filters and text forms, apart from the view.

import type { ActivityEntry } from "../../client/types";
import { levelLabel } from "../levels";

export const LEVELS = ["info", "warn", "error"] as const;

export interface Filter {
  query: string;
  levels: Set<string>;
  hiddenSources: Set<string>;
}

export function matches(e: ActivityEntry, f: Filter): boolean {
  if (!f.levels.has(e.level)) return false;
  if (f.hiddenSources.has(e.source)) return false;
  const q = f.query.trim().toLowerCase();
  if (q === "") return true;
  return e.text.toLowerCase().includes(q) || e.source.toLowerCase().includes(q) || levelLabel(e.level).toLowerCase().includes(q);
}

export function isFiltered(f: Filter): boolean {
  return f.query !== "" || LEVELS.some((l) => !f.levels.has(l)) || f.hiddenSources.size > 0;
}

/** Sources by entry count, most first, then by name. */
export function sourceCounts(entries: ActivityEntry[]): [string, number][] {
  const m = new Map<string, number>();
  for (const e of entries) m.set(e.source, (m.get(e.source) ?? 0) + 1);
  return [...m.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}

export function asText(entries: ActivityEntry[]): string {
  return entries.map((e) => `${e.at}  ${levelLabel(e.level).padEnd(4)}  ${e.source.padEnd(10)}  ${e.text}\n`).join("");
}

export function asJson(entries: ActivityEntry[]): string {
  return `${JSON.stringify(entries, null, 2)}\n`;
}

export function exportName(now: Date, ext: "txt" | "json"): string {
  return `morrowvane-activity-${now.toISOString().slice(0, 19).replace(/[:T]/g, "-")}.${ext}`;
}

/** How many of `entries` are newer than the last id seen. */
export function newerThan(entries: ActivityEntry[], lastSeen: number | null): number {
  if (lastSeen === null) return entries.length;
  return entries.filter((e) => e.id > lastSeen).length;
}

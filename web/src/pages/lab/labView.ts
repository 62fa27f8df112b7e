// How the lab's table shows a result.

import type { LabResult } from "./labStore";

export const toolsMark = (r: LabResult | undefined, failed: boolean): { text: string; colour: string } => {
  if (failed) return { text: "error", colour: "var(--red)" };
  if (!r) return { text: "—", colour: "var(--dim)" };
  if (r.tool_call === "native") return { text: "✓ native", colour: "var(--mint)" };
  if (r.tool_call === "text") return { text: "~ text", colour: "var(--amber)" };
  return { text: "✗ none", colour: "var(--red)" };
};

export const speedText = (r: LabResult | undefined): string => (r ? r.tokens_per_second.toFixed(1).padStart(5, " ") : "—");
export const wakeText = (r: LabResult | undefined): string => (r ? `${r.first_token.toFixed(1)}s` : "—");
export const contextText = (r: LabResult | undefined): string => {
  if (!r) return "—";
  return r.context >= 1000 ? `${Math.round(r.context / 1024)}k` : "?";
};
export const gradeColour = (g: string | undefined): string =>
  g === "A" ? "var(--mint)" : g === "B" ? "var(--cyan)" : g === "C" ? "var(--amber)" : g === "F" ? "var(--red)" : "var(--dim)";

/** "Dec 26, 14:05" in the user's locale. */
export function shortDate(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

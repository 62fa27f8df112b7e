// The models page's state changes and texts, kept apart from the components so they can be
// checked on their own.

import type { OllamaModel } from "../../client/types";
import { fmtBytes } from "../../ui/text";

export const DASH = "—";

export interface ModelDetails {
  capabilities: string[];
  context_length: number | null;
  license: string | null;
}

export function sortByName(models: OllamaModel[]): OllamaModel[] {
  return [...models].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

/** Case-insensitive match on name, family, parameter size and quantization. */
export function filterModels(models: OllamaModel[], search: string): OllamaModel[] {
  const q = search.trim().toLowerCase();
  if (q === "") return models;
  return models.filter((m) =>
    [m.name, m.family, m.parameter_size, m.quantization].some((v) => typeof v === "string" && v.toLowerCase().includes(q)),
  );
}

export function orDash(v: string | null | undefined): string {
  return typeof v === "string" && v !== "" ? v : DASH;
}

export function sizeText(bytes: number | null | undefined): string {
  return fmtBytes(typeof bytes === "number" ? bytes : NaN);
}

export function contextText(n: number | null | undefined): string {
  if (typeof n !== "number" || !Number.isFinite(n)) return DASH;
  return `${Math.round(n).toLocaleString("en-US")} tokens`;
}

export function capabilityColour(cap: string): "mint" | "violet" | "cyan" | "muted" {
  if (cap === "tools") return "mint";
  if (cap === "thinking") return "violet";
  if (cap === "vision") return "cyan";
  return "muted";
}

export function agentLine(caps: string[]): string {
  return caps.includes("tools")
    ? "✓ Can drive agents (supports tool calls)."
    : "No tool support, so this model can chat but can't drive agents.";
}

// ---- pulling ----------------------------------------------------------------------------------

export interface PullState {
  name: string | null;
  status: string;
  done: number;
  total: number;
  error: string;
  cancelled: boolean;
}

export const idlePull: PullState = { name: null, status: "", done: 0, total: 0, error: "", cancelled: false };

export function startPull(name: string): PullState {
  return { name, status: "starting", done: 0, total: 0, error: "", cancelled: false };
}

export type PullEvent =
  | { type: "progress"; status?: string; completed?: number | null; total?: number | null }
  | { type: "error"; message?: string }
  | { type: string; [k: string]: unknown };

const count = (v: unknown, keep: number) => (typeof v === "number" && Number.isFinite(v) ? v : keep);

/** One progress-channel message applied to the pull state; counts it lacks keep their values. */
export function applyPullEvent(s: PullState, e: PullEvent): PullState {
  if (!e || typeof e !== "object") return s;
  if (e.type === "progress") {
    const p = e as { status?: unknown; completed?: unknown; total?: unknown };
    return {
      ...s,
      status: typeof p.status === "string" ? p.status : s.status,
      done: count(p.completed, s.done),
      total: count(p.total, s.total),
    };
  }
  if (e.type === "error") {
    // A cancelled pull ends with an error from the runtime; the user asked for it, so it is not shown.
    if (s.cancelled) return s;
    const m = (e as { message?: unknown }).message;
    return { ...s, error: typeof m === "string" && m !== "" ? m : "The download failed." };
  }
  return s;
}

export function pullPercent(s: Pick<PullState, "done" | "total">): number {
  if (!(s.total > 0)) return 0;
  return Math.max(0, Math.min(100, (s.done / s.total) * 100));
}

/** "<percent>%  <done> / <total>", or "" while the total is unknown. */
export function byteLine(s: Pick<PullState, "done" | "total">): string {
  if (!(s.total > 0)) return "";
  return `${pullPercent(s).toFixed(0)}%  ${fmtBytes(s.done)} / ${fmtBytes(s.total)}`;
}

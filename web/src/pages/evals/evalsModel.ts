// What the evals page shows, as plain functions: formats, marks, and how channel events change
// the list of runs.

import type { EvalEvent, EvalRun, TaskResult } from "../../client/evals";

export const STATUS_MARK: Record<string, { mark: string; cls: string }> = {
  pass: { mark: "✓", cls: "ev-mint" },
  fail: { mark: "✗", cls: "ev-red" },
  timeout: { mark: "⧗", cls: "ev-amber" },
  error: { mark: "!", cls: "ev-amber" },
};

export const HARNESS_NAMES: Record<string, string> = {
  wren: "MORROWVANE",
  claude: "CLAUDE CODE",
  codex: "CODEX",
  gemini: "GEMINI CLI",
};

/** "42s" below a minute, else "3m 05s". */
export function formatTime(ms: number): string {
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s`;
  return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, "0")}s`;
}

export function formatTokens(n: number): string {
  const a = Math.abs(n);
  if (a >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (a >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(n);
}

export function formatCost(c: number | null | undefined): string {
  if (c === null || c === undefined) return "—";
  if (c === 0) return "$0";
  return Math.abs(c) < 0.01 ? `$${c.toFixed(4)}` : `$${c.toFixed(2)}`;
}

export const percent = (rate: number) => `${Math.round(rate * 100)}%`;

const MINUS = "−";

/** A signed change: "+" or "−" in front, nothing for 0. */
export function signed(n: number, fmt: (x: number) => string = String): string {
  if (n === 0) return fmt(0);
  return (n > 0 ? "+" : MINUS) + fmt(Math.abs(n));
}

/** The pass-rate change in points: "+25 pts", "−50 pts", "0 pts". */
export function points(delta: number): string {
  return `${signed(Math.round(delta * 100))} pts`;
}

export function rateClass(run: EvalRun): string {
  if (run.state === "running") return "ev-cyan";
  const r = run.totals.pass_rate;
  return r >= 0.8 ? "ev-mint" : r >= 0.5 ? "ev-amber" : "ev-red";
}

export function configText(run: Pick<EvalRun, "model" | "harness">): string {
  const model = run.model || "signed-in account";
  return run.harness === "wren" ? model : `${model} · ${HARNESS_NAMES[run.harness] ?? run.harness}`;
}

export function changeMark(change: string): string {
  return change === "regressed" ? "▼" : change === "fixed" ? "▲" : change === "error" ? "!" : "";
}

/** The runs after one channel event; the active run id after it (null when none is). */
export function applyEvent(runs: EvalRun[], event: EvalEvent): { runs: EvalRun[]; active: string | null } {
  switch (event.type) {
    case "begin":
      return { runs: [event.run, ...runs.filter((r) => r.id !== event.run.id)], active: event.run.id };
    case "task_start":
      return { runs, active: runs[0]?.id ?? null };
    case "task_done": {
      const out = runs.map((r, i) => {
        if (i !== 0) return r;
        const results: TaskResult[] = r.results.filter((x) => x.task_id !== event.result.task_id);
        results.push(event.result);
        return { ...r, results };
      });
      return { runs: out, active: out[0]?.id ?? null };
    }
    case "finished":
      return { runs: runs.map((r) => (r.id === event.run.id ? event.run : r)), active: null };
  }
}

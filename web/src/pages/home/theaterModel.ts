// The agent theater's entries: the six most relevant runs, each with what its card and its
// workshop character show.

import { cost } from "../../client/format";
import { duration } from "../../ui/text";
import { stageProgress } from "../../ui/meter";
import { isActive, type AgentSession, type AgentSessions } from "../../client/agents";
import { baseObjective, followUpRequest, matchEvidence, nowLine, type ActRow, type Evidence, type Row, type Timeline } from "../agents/timeline";

export type Activity = "done" | "failed" | "stopped" | "waiting" | "thinking" | "reading" | "building" | "testing";

export interface TheaterEntry {
  id: string;
  title: string;
  state: string;
  chip: { label: string; colour: string };
  activity: Activity;
  now: string;
  stage: string;
  stale: boolean;
  progress: number;
  harness: string;
  project: string;
  startedAt: number | null;
  endedAt: number | null;
  steps: number;
  cost: string;
  approval: { id: string; tool: string } | null;
  verdict: { key: string; ok: boolean } | null;
  tint: number;
}

const GROUP = (state: string) => (state === "waiting_approval" ? 0 : state === "running" ? 1 : 2);

/** Waiting runs first, then running ones, then the rest; newest first within each; the first six. */
export function chosenRuns(state: AgentSessions, n = 6): AgentSession[] {
  return Object.values(state.sessions)
    .sort((a, b) => {
      const g = GROUP(a.summary.state) - GROUP(b.summary.state);
      if (g !== 0) return g;
      if (a.summary.started_at !== b.summary.started_at) return a.summary.started_at < b.summary.started_at ? 1 : -1;
      return a.summary.id < b.summary.id ? -1 : a.summary.id > b.summary.id ? 1 : 0;
    })
    .slice(0, n);
}

/** The 32-bit FNV-1a hash of the id, modulo 10007, over 10007. */
export function tint(id: string): number {
  let h = 2166136261;
  for (const b of new TextEncoder().encode(id)) {
    h ^= b;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return (h % 10007) / 10007;
}

export function titleOf(objective: string): string {
  const text = followUpRequest(objective) || baseObjective(objective);
  const line = (text.split("\n").find((l) => l.trim()) ?? "").replace(/\s+/g, " ").trim();
  if (!line) return "Untitled run";
  const chars = Array.from(line);
  return chars.length <= 90 ? line : `${chars.slice(0, 89).join("")}…`;
}

const CHIPS: Record<string, [string, string]> = {
  running: ["RUNNING", "cyan"],
  waiting_approval: ["WAITING FOR YOU", "amber"],
  done: ["DONE", "mint"],
  failed: ["FAILED", "red"],
  interrupted: ["INTERRUPTED", "amber"],
};

const CHECK_WORDS = /\b(test|tests|jest|vitest|pytest|mocha|check|build|compile|tsc|cargo|make|gradle|mvn|lint)\b/i;
const CHECK_TEXT = /^(Ran tests|Running tests|Built the project|Building the project)/;

function isCheckRun(a: ActRow, shown: ReturnType<typeof matchEvidence>): boolean {
  const s = shown.get(a.callId);
  return CHECK_TEXT.test(s?.past ?? a.past) || CHECK_TEXT.test(s?.present ?? a.present) || CHECK_WORDS.test(a.command);
}

export function activityOf(state: string, rows: readonly Row[], shown: ReturnType<typeof matchEvidence>): Activity {
  if (state === "done") return "done";
  if (state === "failed") return "failed";
  if (!isActive(state)) return "stopped";
  for (let i = rows.length - 1; i >= 0; i--) {
    const r = rows[i] as Row;
    if (r.t === "approval") {
      if (r.answer === null) return "waiting";
      continue;
    }
    if (r.t === "say") return "thinking";
    if (r.t === "reads") return "reading";
    if (r.t === "act") {
      if (r.kind === "read" || r.kind === "look" || r.kind === "web" || r.kind === "view") return "reading";
      if (r.kind === "write" || r.kind === "edit" || r.kind === "image") return "building";
      if (r.kind === "run") return isCheckRun(r, shown) ? "testing" : "building";
      return "thinking";
    }
  }
  return state === "waiting_approval" ? "waiting" : "thinking";
}

export function verdictOf(rows: readonly Row[], shown: ReturnType<typeof matchEvidence>): { key: string; ok: boolean } | null {
  for (let i = rows.length - 1; i >= 0; i--) {
    const r = rows[i] as Row;
    if (r.t === "act" && r.kind === "run" && r.state !== "running" && isCheckRun(r, shown)) return { key: `${r.callId}:${r.state}`, ok: r.state === "ok" };
    if (r.t === "act" || r.t === "reads") return null;
  }
  return null;
}

export function costOf(harness: string, usage: { calls?: number; cost?: number | null; estimated?: number } | undefined): string {
  if (!usage || !usage.calls) return harness !== "wren" ? "plan" : "–";
  const c = usage.cost ?? 0;
  if (harness !== "wren" && c === 0) return "plan";
  return cost(c, !!usage.estimated);
}

export function timeText(start: number | null, end: number | null): string {
  if (start === null || end === null || !Number.isFinite(start) || !Number.isFinite(end)) return "–";
  const s = Math.max(0, Math.floor((end - start) / 1000));
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${String(Math.floor((s % 3600) / 60)).padStart(2, "0")}m`;
  return duration(s);
}

export function theaterEntry(s: AgentSession, tl: Timeline, usage: Record<string, unknown>, now: number): TheaterEntry {
  const sm = s.summary;
  const active = isActive(sm.state);
  const evidence = (Array.isArray(s.meter?.evidence) ? s.meter?.evidence : []) as Evidence[];
  const shown = matchEvidence(tl.rows, evidence);
  let approval: { id: string; tool: string } | null = null;
  if (active) {
    for (let i = tl.rows.length - 1; i >= 0; i--) {
      const r = tl.rows[i] as Row;
      if (r.t === "approval" && r.answer === null && s.answered[r.approvalId] === undefined) {
        approval = { id: r.approvalId, tool: r.tool };
        break;
      }
    }
  }
  const nowText = sm.state === "waiting_approval" || approval || active
    ? nowLine(tl.rows, tl.root)
    : sm.state === "done"
      ? "Finished"
      : sm.state === "failed"
        ? "Stopped with an error"
        : sm.state === "interrupted"
          ? "Interrupted when the app closed"
          : "Stopped";
  const stage = s.meter?.stage || sm.stage || "planned";
  const [label, colour] = CHIPS[sm.state] ?? ["STOPPED", "muted"];
  const startedAt = Date.parse(sm.started_at);
  const last = s.events[s.events.length - 1];
  const endedAt = active ? now : last ? Date.parse(last.at) : null;
  return {
    id: sm.id,
    title: titleOf(sm.objective),
    state: sm.state,
    chip: { label, colour },
    activity: activityOf(sm.state, tl.rows, shown),
    now: nowText,
    stage,
    stale: !!s.meter?.stale,
    progress: stageProgress(stage),
    harness: sm.harness,
    project: sm.project_path,
    startedAt: Number.isFinite(startedAt) ? startedAt : null,
    endedAt,
    steps: sm.steps,
    cost: costOf(sm.harness, usage[sm.id] as { calls?: number; cost?: number | null; estimated?: number } | undefined),
    approval,
    verdict: verdictOf(tl.rows, shown),
    tint: tint(sm.id),
  };
}

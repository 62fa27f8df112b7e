// The flight recorder (a run replayed step by step) and the context panel (what the model was given).

import { useEffect, useState } from "react";
import type { AgentSession } from "../../client/agents";
import { errorText } from "../../client/bridge";
import { call } from "../../client/index";
import { money, tokens } from "../../client/format";
import { useAlive } from "../useAlive";
import { DetailedView } from "./DetailedView";

export interface FlightStep {
  label: string;
  kind: string;
  ok: boolean | null;
  seq: number;
  offset_ms: number;
  duration_ms: number | null;
  detail: string | null;
  stage: string;
  files_so_far: number;
  input_tokens_so_far: number;
  output_tokens_so_far: number;
  cost_so_far: number | null;
}

export interface Flight {
  steps: FlightStep[];
  totals: { cost_partial: boolean };
  first_failure: number | null;
  slowest: number | null;
}

/** Where the recorder stands after the record is read again. */
export function nextPosition(old: number | null, oldCount: number, count: number, sameRun: boolean): number {
  const last = Math.max(0, count - 1);
  if (!sameRun || old === null || old >= oldCount - 1) return last;
  return Math.min(old, last);
}

export function tickClass(s: FlightStep): string {
  if (s.kind === "error" || s.ok === false) return "bad";
  if (s.kind === "tool") return s.ok ? "good" : "tool";
  if (s.kind === "file") return "file";
  return "dim";
}

export function costText(cost: number | null, usedTokens: boolean): string {
  if (cost === null) return "unpriced";
  if (cost === 0) return usedTokens ? "local $0" : "$0";
  return money(cost);
}

function clock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `T+${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

export function FlightRecorder({ s }: { s: AgentSession }) {
  const alive = useAlive();
  const id = s.summary.id;
  const [flight, setFlight] = useState<{ id: string; f: Flight } | null>(null);
  const [error, setError] = useState("");
  const [pos, setPos] = useState<number | null>(null);

  useEffect(() => {
    call<Flight>("agent_flight", { id }).then(
      (f) => {
        if (!alive.current) return;
        setFlight((old) => {
          setPos((p) => nextPosition(p, old?.f.steps.length ?? 0, f.steps.length, old?.id === id));
          return { id, f };
        });
        setError("");
      },
      (e) => alive.current && setError(errorText(e)),
    );
  }, [id, s.events.length, alive]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT")) return;
      if (!flight) return;
      const n = flight.f.steps.length;
      if (e.key === "ArrowLeft") setPos((p) => Math.max(0, (p ?? 0) - 1));
      else if (e.key === "ArrowRight") setPos((p) => Math.min(n - 1, (p ?? 0) + 1));
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [flight]);

  if (error)
    return (
      <p className="error-line" role="alert">
        {error}
      </p>
    );
  if (!flight) return <p className="hint">Loading the recording…</p>;
  const steps = flight.f.steps;
  if (steps.length === 0) return <p className="hint">Nothing to replay yet. This run has no steps.</p>;
  const i = Math.min(pos ?? steps.length - 1, steps.length - 1);
  const st = steps[i] as FlightStep;
  const used = st.input_tokens_so_far + st.output_tokens_so_far > 0;
  const ff = flight.f.first_failure;
  const slow = flight.f.slowest;
  return (
    <div className="ag-flight" aria-label="Flight recorder">
      <div className="ag-ticks">
        {steps.map((x, k) => (
          <button key={k} type="button" className={`ag-tick ${tickClass(x)}${k === i ? " on" : ""}`} aria-label={`Step ${k + 1}: ${x.label}`} onClick={() => setPos(k)} />
        ))}
      </div>
      <div className="ag-actions">
        <button type="button" className="btn ghost" aria-label="Previous step" onClick={() => setPos(Math.max(0, i - 1))}>
          ◀
        </button>
        <input type="range" aria-label="Step" min={0} max={steps.length - 1} value={i} onChange={(e) => setPos(Number(e.currentTarget.value))} />
        <button type="button" className="btn ghost" aria-label="Next step" onClick={() => setPos(Math.min(steps.length - 1, i + 1))}>
          ▶
        </button>
        <button type="button" className="btn ghost" disabled={ff === null} onClick={() => ff !== null && setPos(ff)}>
          ⚑ FIRST FAILURE
        </button>
        <button type="button" className="btn ghost" disabled={slow === null} onClick={() => slow !== null && setPos(slow)}>
          ⧗ SLOWEST
        </button>
      </div>
      <div className="ag-flight-stats" aria-label="Step details">
        <span>{clock(st.offset_ms)}</span> <span>
          step {i + 1}/{steps.length}
        </span>{" "}
        <span>files {st.files_so_far}</span>{" "}
        <span>
          tokens {tokens(st.input_tokens_so_far)}/{tokens(st.output_tokens_so_far)}
        </span>{" "}
        <span>
          {costText(st.cost_so_far, used)}
          {flight.f.totals.cost_partial ? " (some calls unpriced)" : ""}
        </span>{" "}
        <span className="chip">{st.stage.toUpperCase()}</span> {st.ok === false && <span className="red">failed</span>}{" "}
        {st.duration_ms !== null && <span>{(st.duration_ms / 1000).toFixed(1)}s</span>}
        <div className="ag-flight-label">{st.label}</div>
        {st.detail && <pre className="dim">{st.detail}</pre>}
      </div>
      <DetailedView s={s} upTo={st.seq + 1} />
    </div>
  );
}

interface ContextItem {
  kind: string;
  name: string;
  detail: string;
  tokens: number;
}

const GROUPS: [string, string][] = [
  ["system", "SYSTEM PROMPT"],
  ["objective", "OBJECTIVE"],
  ["tool", "TOOLS"],
  ["skill", "SKILLS"],
  ["library", "LIBRARY"],
  ["mcp", "MCP TOOLS"],
  ["flags", "FLAGS"],
  ["env", "ENVIRONMENT"],
];
const EXPANDS = new Set(["system", "objective", "flags", "env"]);
const n = (v: number) => v.toLocaleString("en-US");

export function ContextPanel({ s }: { s: AgentSession }) {
  const ev = s.events.find((e) => e.event.type === "context")?.event as
    | { items: ContextItem[]; total: number; window: number | null; note: string }
    | undefined;
  if (!ev) {
    return (
      <aside className="ag-context panel" aria-label="Context">
        <p className="hint">No context was recorded for this run (it started before this feature).</p>
      </aside>
    );
  }
  return (
    <aside className="ag-context panel" aria-label="Context">
      <div>
        ≈ {n(ev.total)} tokens
        {ev.window ? ` of ${n(ev.window)} (${((ev.total / ev.window) * 100).toFixed(1)}% of the model's context)` : ""}
      </div>
      {ev.note && <p className="hint">{ev.note}</p>}
      {GROUPS.map(([kind, label]) => {
        const items = (ev.items ?? []).filter((x) => x.kind === kind);
        if (items.length === 0) return null;
        const sum = items.reduce((a, x) => a + x.tokens, 0);
        return (
          <div key={kind} className="ag-ctx-group">
            <div className="eyebrow">
              {label} · ≈ {n(sum)}
            </div>
            {items.map((x, i) =>
              EXPANDS.has(kind) ? (
                <details key={i}>
                  <summary>
                    {x.name} ≈ {n(x.tokens)}
                  </summary>
                  <pre className="dim">{x.detail}</pre>
                </details>
              ) : (
                <div key={i}>
                  {x.name} ≈ {n(x.tokens)} <span className="dim">{x.detail}</span>
                </div>
              ),
            )}
          </div>
        );
      })}
    </aside>
  );
}

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { channel, errorText } from "../../client/index";
import { agentList, listAllModels } from "../../client/core";
import {
  evalCompare, evalDelete, evalList, evalStart, evalStop, evalSuites,
  type EvalComparison, type EvalEvent, type EvalRun, type SuiteSummary,
} from "../../client/evals";
import type { ModelEntry } from "../../client/types";
import { Panel } from "../../ui/components";
import { ModelSelect } from "../../ui/ModelSelect";
import { useAlive } from "../useAlive";
import {
  applyEvent, changeMark, configText, formatCost, formatTime, formatTokens, HARNESS_NAMES, percent, points, rateClass,
  signed, STATUS_MARK,
} from "./evalsModel";
import "./evals.css";

const shortDate = (iso: string) =>
  new Date(iso).toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });

function Mark({ status }: { status: string | null }) {
  if (!status) return <span className="dim">—</span>;
  const m = STATUS_MARK[status] ?? { mark: "?", cls: "" };
  return <span className={m.cls} title={status}>{m.mark}</span>;
}

export function EvalsPage() {
  const alive = useAlive();
  const navigate = useNavigate();
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [model, setModel] = useState("");
  const [harness, setHarness] = useState("wren");
  const [label, setLabel] = useState("");
  const [suitePath, setSuitePath] = useState("");
  const [suites, setSuites] = useState<SuiteSummary[]>([]);
  const [suiteIndex, setSuiteIndex] = useState(0);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [runs, setRuns] = useState<EvalRun[]>([]);
  const [kept, setKept] = useState<Set<string>>(new Set());
  const [active, setActive] = useState<string | null>(null);
  const [runningTask, setRunningTask] = useState<{ task_id: string; run_id: string | null } | null>(null);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [viewed, setViewed] = useState<string | null>(null);
  const [pickA, setPickA] = useState<string | null>(null);
  const [pickB, setPickB] = useState<string | null>(null);
  const [comparison, setComparison] = useState<EvalComparison | null>(null);
  const [error, setError] = useState("");
  const asked = useRef(0);

  const suite = suites[suiteIndex];

  const refresh = useCallback(async () => {
    try {
      const list = await evalList();
      if (!alive.current) return;
      setRuns(list);
      try {
        const agents = (await agentList()) as { id: string }[];
        if (alive.current) setKept(new Set(agents.map((a) => a.id)));
      } catch {
        if (alive.current) setKept(new Set());
      }
      setActive((a) => (a && list.find((r) => r.id === a)?.state !== "running" ? null : a));
      return list;
    } catch (e) {
      if (alive.current) setError(errorText(e));
      return undefined;
    }
  }, [alive]);

  const loadSuites = useCallback(
    async (path: string) => {
      try {
        const got = await evalSuites(path.trim() ? path.trim() : null);
        if (!alive.current) return;
        setSuites(got);
        const index = path.trim() ? got.length - 1 : 0;
        setSuiteIndex(index);
        setTicked(new Set((got[index]?.tasks ?? []).map((t) => t.id)));
      } catch (e) {
        if (alive.current) setError(errorText(e));
      }
    },
    [alive],
  );

  useEffect(() => {
    void (async () => {
      try {
        const all = await listAllModels();
        if (!alive.current) return;
        setModels(all);
        const local = all.filter((m) => m.source === "local");
        setModel(local.find((m) => m.id === "llama3.2:3b")?.id ?? local[0]?.id ?? all[0]?.id ?? "");
      } catch (e) {
        if (alive.current) setError(errorText(e));
      }
      await loadSuites("");
      const list = await refresh();
      const running = list?.find((r) => r.state === "running");
      if (running) setActive(running.id);
      setViewed(running?.id ?? list?.[0]?.id ?? null);
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => void refresh(), 3000);
    return () => clearInterval(t);
  }, [active, refresh]);

  useEffect(() => {
    setComparison(null);
    if (!pickA || !pickB || pickA === pickB) return;
    const mine = ++asked.current;
    evalCompare(pickA, pickB).then(
      (c) => { if (alive.current && mine === asked.current) setComparison(c); },
      (e) => { if (alive.current && mine === asked.current) setError(errorText(e)); },
    );
  }, [pickA, pickB, alive]);

  const onEvent = (e: EvalEvent) => {
    if (!alive.current) return;
    if (e.type === "task_start") setRunningTask({ task_id: e.task_id, run_id: e.run_id });
    if (e.type === "finished") {
      setRunningTask(null);
      setStopping(false);
    }
    if ((e.type === "task_done" || e.type === "finished") && e.save_error) setError(e.save_error);
    setRuns((rs) => {
      const next = applyEvent(rs, e);
      setActive(next.active);
      if (e.type === "begin") setViewed(e.run.id);
      return next.runs;
    });
  };

  const run = async () => {
    setStarting(true);
    setError("");
    try {
      const id = await evalStart(
        {
          model: harness === "wren" ? model : "",
          harness,
          suite_path: suitePath.trim() ? suitePath.trim() : null,
          task_ids: (suite?.tasks ?? []).filter((t) => ticked.has(t.id)).map((t) => t.id),
          label: label.trim(),
        },
        channel<EvalEvent>(onEvent),
      );
      if (alive.current) {
        setActive((a) => a ?? id);
        setViewed(id);
      }
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setStarting(false);
    }
  };

  const remove = async (id: string) => {
    try {
      await evalDelete(id);
      if (pickA === id) setPickA(null);
      if (pickB === id) setPickB(null);
      if (viewed === id) setViewed(null);
      await refresh();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const viewedRun = useMemo(() => runs.find((r) => r.id === viewed) ?? null, [runs, viewed]);
  const canRun = !active && !starting && ticked.size > 0 && (harness !== "wren" || !!model);
  const shared = comparison?.shared_tasks ?? 0;

  return (
    <div className="evals">
      <div className="ev-col">
        {error && <div className="banner error" role="alert">{error}</div>}
        <Panel title="RUN SUITE">
          <label className="ev-field">
            Harness
            <select value={harness} disabled={!!active} onChange={(e) => setHarness(e.target.value)} aria-label="Harness">
              {Object.entries(HARNESS_NAMES).map(([id, name]) => <option key={id} value={id}>{name}</option>)}
            </select>
          </label>
          {harness === "wren" && <ModelSelect value={model} choices={models} onpick={setModel} />}
          <label className="ev-field">
            Label (optional)
            <input value={label} maxLength={60} placeholder="e.g. after prompt change" onChange={(e) => setLabel(e.target.value)} />
          </label>
          <label className="ev-field">
            Suite file (optional)
            <span className="ev-row">
              <input value={suitePath} placeholder="core, or a path to a suite .json" onChange={(e) => setSuitePath(e.target.value)}
                onKeyDown={(e) => { if (e.key === "Enter") void loadSuites(suitePath); }} />
              <button className="btn" onClick={() => void loadSuites(suitePath)}>LOAD</button>
            </span>
          </label>
          {suites.length > 1 && (
            <div className="ev-row" role="tablist">
              {suites.map((s, i) => (
                <button key={s.source + i} role="tab" aria-selected={i === suiteIndex}
                  className={`btn ev-tab${s.error ? " bad" : ""}${i === suiteIndex ? " on" : ""}`}
                  onClick={() => { setSuiteIndex(i); setSuitePath(s.source === "core" ? "" : s.source); setTicked(new Set(s.tasks.map((t) => t.id))); }}>
                  {s.name.toUpperCase()} · {s.tasks.length}
                </button>
              ))}
            </div>
          )}
          {suite?.error && <p className="ev-red">{suite.error}</p>}
          {suite && (
            <>
              <div className="ev-row">
                <span>TASKS · {ticked.size}/{suite.tasks.length} · {suite.name} v{suite.version}</span>
                <button className="btn ghost" onClick={() => setTicked(new Set(suite.tasks.map((t) => t.id)))}>all</button>
                <button className="btn ghost" onClick={() => setTicked(new Set())}>none</button>
              </div>
              <ul className="ev-tasks">
                {suite.tasks.map((t) => (
                  <li key={t.id}>
                    <label>
                      <input type="checkbox" checked={ticked.has(t.id)} disabled={!!active}
                        onChange={(e) => setTicked((s) => { const n = new Set(s); if (e.target.checked) n.add(t.id); else n.delete(t.id); return n; })} />
                      {" "}{t.title}
                    </label>
                  </li>
                ))}
              </ul>
            </>
          )}
          <p className="dim">Tasks run one at a time, each in a throwaway folder. Every approval is granted automatically there.</p>
          <div className="ev-row">
            <button className="btn" disabled={!canRun} onClick={() => void run()}>{starting ? "Starting…" : "▶ RUN SUITE"}</button>
            {active && (
              <button className="btn" onClick={() => { setStopping(true); void evalStop(active); }}>
                {stopping ? "■ STOPPING…" : "■ STOP"}
              </button>
            )}
          </div>
        </Panel>
        <Panel title={`SAVED RUNS · ${runs.length}`}>
          {runs.length === 0 && <p className="dim">No eval runs yet. Pick a model and run the suite.</p>}
          <ul className="ev-runs">
            {runs.map((r) => (
              <li key={r.id} className={r.id === viewed ? "viewed" : ""} data-run={r.id}>
                <button className="ev-pick" onClick={() => setViewed(r.id)}>
                  <span className={rateClass(r)}>●</span> {configText(r)} · {shortDate(r.started_at)}
                  <br />
                  <span className="dim">
                    {r.totals.passed}/{r.totals.total} passed · {percent(r.totals.pass_rate)}
                    {r.label ? ` · ${r.label}` : ""}{r.state === "stopped" ? " · stopped" : ""}
                  </span>
                </button>
                <button className={`btn ghost${pickA === r.id ? " on" : ""}`} aria-pressed={pickA === r.id} onClick={() => setPickA(r.id)}>A</button>
                <button className={`btn ghost${pickB === r.id ? " on" : ""}`} aria-pressed={pickB === r.id} onClick={() => setPickB(r.id)}>B</button>
                <button className="btn ghost" aria-label="Delete run" disabled={r.id === active} onClick={() => void remove(r.id)}>✕</button>
              </li>
            ))}
          </ul>
        </Panel>
      </div>
      <div className="ev-col">
        {comparison ? (
          <Panel title={`COMPARE · ${comparison.a.label || configText(comparison.a)} → ${comparison.b.label || configText(comparison.b)}`}>
            <p className="dim">
              A: {configText(comparison.a)} · {shortDate(comparison.a.started_at)}{"   "}B: {configText(comparison.b)} · {shortDate(comparison.b.started_at)}
            </p>
            <div className="ev-figures">
              <div>
                <div className="eyebrow">PASS RATE · {shared} SHARED TASKS</div>
                {percent(comparison.shared_pass_rate_a)} → {percent(comparison.shared_pass_rate_b)} <b className="ev-delta">{points(comparison.pass_rate_delta)}</b>
              </div>
              <div><div className="eyebrow">REGRESSIONS</div>{comparison.regressions} <span className="dim">fixes {comparison.fixes}</span></div>
              <div>
                <div className="eyebrow">MEDIAN TIME</div>
                {formatTime(comparison.median_duration_a_ms)} → {formatTime(comparison.median_duration_b_ms)} {signed(comparison.median_duration_delta_ms, formatTime)}
              </div>
              <div><div className="eyebrow">TOKENS</div>{signed(comparison.tokens_delta, formatTokens)}</div>
              <div><div className="eyebrow">COST</div>{comparison.cost_delta === null ? "" : signed(comparison.cost_delta, formatCost)}</div>
            </div>
            <p className="dim">
              Compared on {shared} shared task{shared === 1 ? "" : "s"}. Totals and medians leave out tasks only one run has, and tasks where the agent never ran (errors).
            </p>
            <button className="btn ghost" onClick={() => { setPickA(null); setPickB(null); }}>× CLEAR</button>
            <table>
              <thead><tr><th /><th>TASK</th><th>A</th><th>B</th><th>TIME</th><th>TOKENS</th><th>COST</th></tr></thead>
              <tbody>
                {comparison.tasks.map((t) => (
                  <tr key={t.task_id} title={t.change.replace(/_/g, " ")} data-change={t.change}>
                    <td className="ev-change">{changeMark(t.change)}</td>
                    <td>{t.title}</td>
                    <td><Mark status={t.a_status} /> {t.a_status ?? ""}</td>
                    <td><Mark status={t.b_status} /> {t.b_status ?? ""}</td>
                    <td>{t.duration_delta_ms === null ? "—" : signed(t.duration_delta_ms, formatTime)}</td>
                    <td>{t.tokens_delta === null ? "—" : signed(t.tokens_delta, formatTokens)}</td>
                    <td>{t.cost_delta === null ? "—" : signed(t.cost_delta, formatCost)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </Panel>
        ) : viewedRun ? (
          <Panel title={`${configText(viewedRun)}${viewedRun.label ? ` · ${viewedRun.label}` : ""}`}>
            <p className="dim">
              {viewedRun.suite} v{viewedRun.suite_version} · {shortDate(viewedRun.started_at)} · app {viewedRun.app_version} · {viewedRun.state}
            </p>
            <p>
              <b>{viewedRun.totals.passed}/{viewedRun.totals.total}</b> passed · {percent(viewedRun.totals.pass_rate)} ·{" "}
              {formatTime(viewedRun.totals.duration_ms)} · {formatTokens(viewedRun.totals.input_tokens)} in · {formatTokens(viewedRun.totals.output_tokens)} out ·{" "}
              {viewedRun.totals.cost_partial ? "≈" : ""}{formatCost(viewedRun.totals.cost)}{viewedRun.totals.cost_partial ? " (some unpriced)" : ""}
            </p>
            <table>
              <thead><tr><th>TASK</th><th>TIME</th><th>STEPS</th><th>TOKENS</th><th>COST</th><th>STAGE</th></tr></thead>
              <tbody>
                {viewedRun.results.map((r) => {
                  const open = !!r.run_id && kept.has(r.run_id);
                  const why = !r.run_id ? "No agent run (it never started)" : open ? "Open this run in Agents" : "run no longer kept";
                  return (
                    <tr key={r.task_id} data-task={r.task_id} title={why} aria-disabled={!open}
                      onClick={() => { if (open) navigate(`/agents?id=${r.run_id}`); }}>
                      <td><Mark status={r.status} /> {r.title}</td>
                      <td>{formatTime(r.duration_ms)}</td>
                      <td>{r.steps}</td>
                      <td>{formatTokens(r.input_tokens + r.output_tokens)}</td>
                      <td>{formatCost(r.cost)}</td>
                      <td><span className="chip">{(r.stage || "planned").toUpperCase()}</span></td>
                    </tr>
                  );
                })}
                {viewedRun.id === active && suite?.tasks
                  .filter((t) => ticked.has(t.id) && !viewedRun.results.some((r) => r.task_id === t.id))
                  .map((t) => (
                    <tr key={t.id} className="dim">
                      <td>{runningTask?.task_id === t.id ? "▶" : "·"} {t.title}</td>
                      <td colSpan={5}>
                        {runningTask?.task_id === t.id && runningTask.run_id && (
                          <a href={`/agents?id=${runningTask.run_id}`} onClick={(e) => { e.preventDefault(); navigate(`/agents?id=${runningTask.run_id}`); }}>watch</a>
                        )}{runningTask?.task_id === t.id ? " running…" : ""}
                      </td>
                    </tr>
                  ))}
              </tbody>
            </table>
            {viewedRun.results.length === 0 && <p className="dim">No task has finished yet.</p>}
          </Panel>
        ) : (
          <div className="ev-empty">
            <pre aria-hidden="true">{"┌────────────────────┐\n│  run or pick a suite │\n└────────────────────┘"}</pre>
            <p>Run the core suite, then compare two saved runs to see what a change did.</p>
          </div>
        )}
      </div>
    </div>
  );
}

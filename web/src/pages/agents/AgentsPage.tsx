// The agents page: the runs the last quit cut off, approvals queue, launch form and session list on the left; the selected run
// on the right.

import { useCallback, useEffect, useRef, useState } from "react";
import { useSearchParams } from "react-router";
import {
  agentSessions,
  canResume,
  clearFinished,
  isActive,
  isFinished,
  refreshAgents,
  resumeAgent,
  sortedSessions,
  type AgentSession,
} from "../../client/agents";
import { cost } from "../../client/format";
import { call } from "../../client/index";
import { poll } from "../../client/poll";
import { useStore } from "../../client/store";
import { addUsageRefs, approvalsFeed, handoff, startApprovalsFeed, usageFeed } from "../../client/stores";
import { AnswerButtons } from "./AnswerButtons";
import { keepProjectTerminal, setTerminalSelection } from "../../shell/terminalDock";
import { ConfirmDialog } from "../../ui/Dialog";
import { useAlive } from "../useAlive";
import { duration } from "../../ui/text";
import { folderName, stateColour, stateGlyph, stepPercent, waitingText, whoText } from "./harnesses";
import { CutOffBanner } from "./CutOffBanner";
import { LaunchForm, type HarnessInfo } from "./LaunchForm";
import { newestRun } from "./selection";
import { RunView } from "./RunView";
import "./agents.css";

function lastEventAt(s: AgentSession): number {
  const e = s.events[s.events.length - 1];
  return e ? Date.parse(e.at) : Date.parse(s.summary.started_at);
}

function UsageBadge({ id }: { id: string }) {
  const u = useStore(usageFeed, (f) => f.refs[id]) as { calls?: number; cost?: number | null; unpriced?: number; estimated?: number; estimate_note?: string } | undefined;
  if (!u || !u.calls) return null;
  const text = typeof u.cost === "number" ? cost(u.cost, !!u.estimated) : "unpriced";
  return (
    <span
      className={`chip${u.unpriced ? " amber" : ""}`}
      title={u.estimate_note ? `Estimate: ${u.estimate_note}` : "Cost tracker: provider-reported cost, else your price from Settings, else the list price"}
    >
      {text}
    </span>
  );
}

function SessionRow({ s, now, frame, selected, onSelect }: { s: AgentSession; now: number; frame: number; selected: boolean; onSelect: (id: string) => void }) {
  const sm = s.summary;
  const parent = useStore(agentSessions, (st) => (sm.resumed_from ? st.sessions[sm.resumed_from] : undefined));
  const active = isActive(sm.state);
  const end = active ? now : lastEventAt(s);
  const pct = stepPercent(sm.steps, s.max);
  const colour = stateColour(sm.state);
  return (
    <li className={`ag-session${selected ? " on" : ""}`}>
      <button type="button" className="ag-session-open" aria-current={selected ? "true" : undefined} onClick={() => onSelect(sm.id)}>
        <span className={colour}>{stateGlyph(sm.state, frame)}</span> <span className="ag-s-title">{sm.objective.split("\n")[0]}</span>
        <span className="hint ag-s-meta">
          {whoText(sm.harness, sm.model)} · {folderName(sm.project_path)} · {duration((end - Date.parse(sm.started_at)) / 1000)} · {sm.tool_calls} tool calls
        </span>
        <span className={`ag-bar ${colour}`} aria-hidden="true">
          <span className="ag-bar-fill" data-pct={Math.round(pct)}>
            {"█".repeat(Math.round(pct / 10))}
            <span className="dim">{"░".repeat(10 - Math.round(pct / 10))}</span>
          </span>
        </span>
        <span className="hint">
          {sm.steps}/{Math.max(s.max, sm.steps)} steps{sm.last_action ? ` · ${sm.last_action}` : ""}
        </span>
        <span className="chip">{(sm.stage || "planned").toUpperCase()}</span>
      </button>
      <UsageBadge id={sm.id} />
      {canResume(s) && (
        <button type="button" className="btn ghost" onClick={() => void resumeAgent(sm.id).then((n) => n && onSelect(n))}>
          ↻ Resume
        </button>
      )}
      {sm.resumed_from && (
        <button type="button" className="btn ghost hint" onClick={() => onSelect(sm.resumed_from as string)}>
          resumed from {parent ? parent.summary.objective.split("\n")[0]?.slice(0, 40) : sm.resumed_from.slice(0, 8)}
        </button>
      )}
    </li>
  );
}

function ApprovalsQueue() {
  const feed = useStore(approvalsFeed);
  const [now, setNow] = useState(Date.now());
  useEffect(() => startApprovalsFeed(), []);
  const items = feed.items as { id: string; source: string; kind: string; tool?: string; detail: string; since?: string; at?: string }[];
  useEffect(() => {
    if (items.length === 0) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [items.length]);
  if (items.length === 0) return feed.error ? <p className="error-line">{feed.error}</p> : null;
  return (
    <section className="ag-queue panel" aria-label="Approvals queue">
      <div className="eyebrow amber">✋ APPROVALS QUEUE · {items.length} WAITING</div>
      {items.map((a) => {
        const since = Date.parse(a.since ?? a.at ?? "");
        const detail = a.detail ?? "";
        return (
          <div key={a.id} className="ag-q-item">
            <div>
              {a.source} · <b>{a.kind === "agent" ? (a.tool ?? "agent") : a.kind === "gate" ? "gate" : "shell"}</b>
              {Number.isFinite(since) && <span className="hint"> · waiting {waitingText(now - since)}</span>}
            </div>
            <pre className="dim">{detail.length > 1200 ? `${detail.slice(0, 1200)}…` : detail}</pre>
            <AnswerButtons id={a.id} />
          </div>
        );
      })}
      {feed.error && <p className="error-line">{feed.error}</p>}
    </section>
  );
}

export function AgentsPage() {
  const alive = useAlive();
  const [params] = useSearchParams();
  const state = useStore(agentSessions);
  const [selected, setSelected] = useState<string | null>(params.get("id"));
  const [frame, setFrame] = useState(0);
  const [now, setNow] = useState(Date.now());
  const [harnessInfo, setHarnessInfo] = useState<HarnessInfo[]>([]);
  const [clear, setClear] = useState<number | null>(null);
  const [cleared, setCleared] = useState("");
  const [objective] = useState(() => {
    const o = handoff.get().agentObjective;
    if (o) handoff.set({ agentObjective: "" });
    return o;
  });
  const mine = useRef(new Set<string>());
  const project = useRef("");
  const right = useRef<HTMLDivElement>(null);
  const [launched, setLaunched] = useState<string | null>(null);
  const launchedAsks = useStore(agentSessions, (st) => launched !== null && st.sessions[launched]?.summary.state === "waiting_approval");

  // Launch is pressed at the bottom of the form, where the page stays scrolled: the new run comes
  // into view, and so does its approval card once it asks.
  useEffect(() => {
    if (launched && selected === launched) right.current?.scrollIntoView?.({ block: "start" });
  }, [launched, selected]);
  useEffect(() => {
    if (!launchedAsks) return;
    const t = setTimeout(() => right.current?.querySelector(".ag-approval")?.scrollIntoView({ block: "nearest" }), 50);
    return () => clearTimeout(t);
  }, [launchedAsks]);

  // An error shown above a run (a failed launch's, say) is about what was on screen then: it goes
  // once the user opens another run.
  const shown = useRef(selected);
  shown.current = selected;
  const select = useCallback((id: string | null) => {
    if (id !== shown.current) agentSessions.patch({ error: "" });
    setSelected(id);
  }, []);

  useEffect(() => {
    const wanted = params.get("id");
    void refreshAgents().then(() => {
      if (!alive.current) return;
      setSelected((cur) => {
        if (cur && agentSessions.get().sessions[cur]) return cur;
        if (wanted && agentSessions.get().sessions[wanted]) return wanted;
        return newestRun();
      });
    });
    void call<HarnessInfo[]>("agent_harnesses").then(
      (h) => alive.current && setHarnessInfo(Array.isArray(h) ? h : []),
      () => {},
    );
    const spin = setInterval(() => {
      setFrame((f) => (f + 1) % 10);
      setNow(Date.now());
    }, 100);
    const stopList = poll(
      () => {
        const list = Object.values(agentSessions.get().sessions);
        if (list.some((s) => isActive(s.summary.state) && !s.live && !mine.current.has(s.summary.id))) void refreshAgents();
      },
      2000,
      { now: false },
    );
    const stopUsage = poll(() => void addUsageRefs(Object.keys(agentSessions.get().sessions)), 3000);
    return () => {
      clearInterval(spin);
      stopList();
      stopUsage();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    setTerminalSelection({ runId: selected ?? "", project: project.current });
    if (project.current) keepProjectTerminal(project.current);
  }, [selected]);

  const onProject = useCallback((path: string) => {
    project.current = path;
    setTerminalSelection({ project: path });
    keepProjectTerminal(path);
  }, []);

  const list = sortedSessions(state);
  const finished = list.filter((s) => isFinished(s.summary.state)).length;

  const doClear = async () => {
    setClear(null);
    const r = await clearFinished([]);
    if (!r || !alive.current) return;
    const kept = r.skipped?.length ?? 0;
    setCleared(`Deleted ${r.deleted}.${kept > 0 ? ` Kept ${kept} (have working copies).` : ""}`);
    setSelected((cur) => (cur && agentSessions.get().sessions[cur] ? cur : newestRun()));
  };

  return (
    <div className="pg ag-page">
      <div className="ag-left">
        <CutOffBanner onResumed={() => void refreshAgents()} />
        <ApprovalsQueue />
        <LaunchForm
          harnessInfo={harnessInfo}
          objectiveInit={objective}
          shownRun={selected}
          onProject={onProject}
          onLaunched={(id) => {
            mine.current.add(id);
            select(id);
            setLaunched(id);
          }}
        />
        <section className="ag-sessions panel" aria-label="Sessions">
          <div className="ag-sessions-head">
            <h2 className="frame-title">
              ┤ SESSIONS · {list.length} ├
            </h2>
            {finished > 0 && (
              <button type="button" className="btn ghost" onClick={() => setClear(finished)}>
                CLEAR FINISHED
              </button>
            )}
          </div>
          {cleared && <p className="hint">{cleared}</p>}
          {list.length === 0 ? (
            <p className="hint">Nothing here yet. Describe what you want above and press Launch: you will watch it get built.</p>
          ) : (
            <ul className="ag-session-list">
              {list.map((s) => (
                <SessionRow key={s.summary.id} s={s} now={now} frame={frame} selected={s.summary.id === selected} onSelect={select} />
              ))}
            </ul>
          )}
        </section>
      </div>
      <div className="ag-right" ref={right}>
        {selected && state.sessions[selected] ? (
          <RunView key={selected} id={selected} onSelect={select} />
        ) : (
          <div className="ag-empty">
            <pre className="empty-box" aria-hidden="true">{"┌──────────────────┐\n│ select a session │\n└──────────────────┘"}</pre>
            <p className="hint">Launch an agent or pick a session to see what it did.</p>
          </div>
        )}
      </div>
      {clear !== null && (
        <ConfirmDialog
          title="Clear finished runs?"
          body={`Delete ${clear} finished run${clear === 1 ? "" : "s"}? Running ones stay. Project files aren't touched.`}
          confirmLabel={`DELETE ${clear}`}
          cancelLabel="Cancel"
          onCancel={() => setClear(null)}
          onConfirm={() => void doClear()}
        />
      )}
    </div>
  );
}

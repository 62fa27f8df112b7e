// One selected run: header and actions, the reality meter, and its simple, detailed or replay body.

import { memo, useEffect, useRef, useState } from "react";
import {
  agentSessions,
  canContinue,
  canResume,
  conversation,
  deleteAgent,
  isActive,
  isMovedAccountError,
  movedAccountAdvice,
  resumeAgent,
  sortedSessions,
  stopAgent,
  undoAll,
  workingRoot,
  type AgentSession,
} from "../../client/agents";
import { readStored, writeStored } from "../../client/storage";
import { useStore } from "../../client/store";
import { toggleRunTerminal } from "../../shell/terminalDock";
import { ConfirmDialog } from "../../ui/Dialog";
import { Markdown } from "../../ui/components";
import { StagePips } from "../../ui/StagePips";
import { clockText } from "../../ui/text";
import { call, phoneViewNow } from "../../client/index";
import { ContextPanel, FlightRecorder } from "./Flight";
import { launchHarness } from "./LaunchForm";
import { FollowUpBox } from "./FollowUp";
import { ACCESS_LABEL, harnessName, stateColour, stateGlyph, whoText } from "./harnesses";
import { LogLine, TimelineRow } from "./rows";
import { PreviewPane, useHasChrome, useLatestShot, type Screenshot } from "./PreviewPane";
import { ResultActions, ReviewPanel } from "./Ship";
import { SaveTaskDialog } from "./SaveTaskDialog";
import { isEvalRun } from "./selection";
import { baseObjective, EventLog, followUpRequest, matchEvidence, nowLine, offersEvalTask, progressSteps, Timeline, type Evidence, type LogRow, type Row } from "./timeline";
import { VirtualRows } from "./VirtualRows";

// The folded rows of each run, kept across renders and refreshes.
const timelines = new Map<string, Timeline>();
const logs = new Map<string, EventLog>();

export function timelineOf(s: AgentSession): Timeline {
  let t = timelines.get(s.summary.id);
  if (!t) {
    t = new Timeline(workingRoot(s));
    timelines.set(s.summary.id, t);
  }
  t.sync(s.events, s.answered);
  return t;
}

function logOf(s: AgentSession): EventLog {
  let l = logs.get(s.summary.id);
  if (!l) {
    l = new EventLog();
    logs.set(s.summary.id, l);
  }
  l.sync(s.events, s.answered);
  return l;
}

const VIEW_KEY = "mv.agents.view";

function readViews(): Record<string, string> {
  try {
    const v = JSON.parse(readStored(VIEW_KEY) ?? "{}") as unknown;
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, string>) : {};
  } catch {
    return {};
  }
}

function saveView(id: string, view: string): void {
  writeStored(VIEW_KEY, JSON.stringify({ ...readViews(), [id]: view }));
}

function evidenceOf(s: AgentSession): Evidence[] {
  return (Array.isArray(s.meter?.evidence) ? s.meter?.evidence : []) as Evidence[];
}

function RealityMeter({ s }: { s: AgentSession }) {
  const m = s.meter;
  const evidence = evidenceOf(s);
  return (
    <div className="ag-meter" aria-label="Reality meter">
      <StagePips stage={m?.stage ?? s.summary.stage} />
      {m?.stale && <span className="amber">STALE · files changed after the last pass</span>}
      {evidence.length === 0 ? (
        <div className="hint">No evidence yet. Nothing has changed and no build or test has run.</div>
      ) : (
        <ul className="ag-evidence">
          {evidence.map((e, i) => (
            <li key={i}>
              <details>
                <summary>
                  <span className={e.ok ? "mint" : "red"}>{e.kind}</span> {e.label} <span className="dim">{e.at ? clockText(new Date(e.at)) : ""}</span>
                </summary>
                {e.excerpt && <pre className="dim">{e.excerpt}</pre>}
              </details>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function resultOf(s: AgentSession): string {
  let done = "";
  let err = "";
  let said = "";
  for (const { event: e } of s.events) {
    if (e.type === "done" && typeof e.summary === "string" && e.summary.trim()) done = e.summary;
    else if (e.type === "error" && typeof e.message === "string") err = e.message;
    else if (e.type === "assistant_text" && typeof e.text === "string" && e.text.trim()) said = e.text;
  }
  return done || err || said;
}

function advice(state: string, result: string): string {
  if (state === "interrupted") return "Morrowvane closed while this was running. Press Resume to carry on.";
  if (state !== "failed") return "";
  if (/did not answer in time|empty reply|repeating the same/i.test(result)) return "Try again, or pick a bigger model.";
  if (/connect|refused|ollama/i.test(result)) return "Check that Ollama is running, then press Resume.";
  return "";
}

const RESULT: Record<string, [string, string]> = {
  done: ["✓", "Done"],
  failed: ["✗", "That did not work out"],
  stopped: ["■", "Stopped"],
  interrupted: ["◐", "Interrupted"],
};

// What the run view knows of the run's preview, for the result card.
type PreviewFacts = { hasPage: boolean; shots: Record<string, Screenshot>; open: () => void };

const NO_SHOT_BROWSER = "Screenshots need Google Chrome or Chromium installed. The live preview still works: press Open preview.";

function CardShot({ s, preview }: { s: AgentSession; preview: PreviewFacts }) {
  const phone = phoneViewNow();
  const chrome = useHasChrome();
  const shot = useLatestShot(s.summary.id, (phone || preview.hasPage) && chrome === true, preview.shots[s.summary.id] ?? null);
  const img = shot && <img src={shot.data_url} alt="Latest screenshot of the page" />;
  return (
    <>
      {img && (phone || !preview.hasPage ? (
        <div className="ag-card-shot">{img}</div>
      ) : (
        <button type="button" className="ag-card-shot" title="Open the preview" aria-label="Open the preview" onClick={preview.open}>
          {img}
        </button>
      ))}
      {!img && !phone && preview.hasPage && chrome === false && <p className="hint">{NO_SHOT_BROWSER}</p>}
      {!phone && preview.hasPage && (
        <button type="button" className="btn" onClick={preview.open}>
          ▶ OPEN PREVIEW
        </button>
      )}
    </>
  );
}

function ResultCard({ s, onSelect, onReview, preview }: { s: AgentSession; onSelect: (id: string) => void; onReview: () => void; preview: PreviewFacts }) {
  const [open, setOpen] = useState(false);
  const [glyph, label] = RESULT[s.summary.state] ?? (RESULT.stopped as [string, string]);
  const result = resultOf(s);
  const tip = advice(s.summary.state, result);
  return (
    <div className="ag-result panel" aria-label="Result">
      <div className={`ag-result-head ${stateColour(s.summary.state)}`}>
        {glyph} {label}
      </div>
      {result && <Markdown text={result} />}
      {tip && <p className="hint amber">{tip}</p>}
      <CardShot s={s} preview={preview} />
      <button type="button" className="ag-act-line" aria-expanded={open} onClick={() => setOpen(!open)}>
        ▸ {s.changed.length} files changed
      </button>
      {open && (s.changed.length === 0 ? <p className="hint">No files were changed.</p> : <ul className="ag-files">{s.changed.map((p) => <li key={p}>{p}</li>)}</ul>)}
      <ResultActions s={s} onSelect={onSelect} onReview={onReview} />
    </div>
  );
}

type Item = { k: string; kind: "head"; text: string; sub: string } | { k: string; kind: "row"; run: string; row: Row };

function SimpleView({ s, onSelect, follow, setFollow, boxRef, onReview, preview }: { s: AgentSession; onSelect: (id: string) => void; follow: string; setFollow: (t: string) => void; boxRef: React.RefObject<HTMLTextAreaElement | null>; onReview: () => void; preview: PreviewFacts }) {
  const state = useStore(agentSessions);
  const runs = conversation(s.summary.id, state);
  const [el, setEl] = useState<HTMLDivElement | null>(null);
  const items: Item[] = [];
  let version = 0;
  runs.forEach((r, i) => {
    const prev = runs[i - 1];
    let sub = "";
    if (prev && (prev.summary.harness !== r.summary.harness || prev.summary.model !== r.summary.model)) {
      sub = `Switched to ${harnessName(r.summary.harness)} · ${r.summary.model || "signed-in account"}`;
    }
    const req = i === 0 ? baseObjective(r.summary.objective) : followUpRequest(r.summary.objective);
    items.push({ k: `${r.summary.id}:h`, kind: "head", text: req ? "YOU ASKED" : "RESUMED", sub: `${sub}\n${req}` });
    const tl = timelineOf(r);
    version += tl.version;
    const last = i === runs.length - 1;
    for (const row of tl.rows) if (!(last && row.t === "done")) items.push({ k: `${r.summary.id}:${row.key}`, kind: "row", run: r.summary.id, row });
  });
  const cur = runs[runs.length - 1] ?? s;
  const tl = timelineOf(cur);
  const evidence = evidenceOf(cur);
  const shown = matchEvidence(tl.rows, evidence);
  const active = isActive(cur.summary.state);
  const steps = progressSteps(tl.rows, cur.meter, cur.summary.state, cur.changed.length);
  const showSteps = !active || steps.some((x) => x.done);
  const scrollAway = useScrollToEnd(el, version + s.events.length);
  return (
    <div className="ag-body" ref={setEl}>
      <VirtualRows
        items={items}
        keyOf={(it) => it.k}
        scroller={el}
        version={version}
        render={(it) =>
          it.kind === "head" ? (
            <div className="ag-ask">
              {it.sub.split("\n")[0] && <div className="hint">{it.sub.split("\n")[0]}</div>}
              <div className="eyebrow">{it.text}</div>
              <div>{it.sub.split("\n").slice(1).join("\n")}</div>
            </div>
          ) : (
            <TimelineRow runId={it.run} row={it.row} shown={shown} answered={state.sessions[it.run]?.answered ?? {}} />
          )
        }
      />
      {active && (
        <div className="ag-now" aria-label="Now">
          <span className="eyebrow">NOW</span> {nowLine(tl.rows, tl.root)}
        </div>
      )}
      {showSteps && (
        <ol className="ag-steps" aria-label="Progress">
          {steps.map((x) => (
            <li key={x.label} className={x.done ? "mint" : x.mark === "▶" ? "cyan" : "dim"}>
              {x.mark} {x.label}
            </li>
          ))}
        </ol>
      )}
      {!active && <ResultCard s={cur} onSelect={onSelect} onReview={onReview} preview={preview} />}
      {canContinue(cur) && <FollowUpBox s={cur} onSelect={onSelect} text={follow} setText={setFollow} boxRef={boxRef} />}
      {scrollAway && el && (
        <button type="button" className="btn ag-latest" onClick={() => el.scrollTo({ top: el.scrollHeight })}>
          ↓ LATEST
        </button>
      )}
    </div>
  );
}

/** Keeps the box at its end when new content arrives while it was near the end; tells when it is far away. */
function useScrollToEnd(el: HTMLElement | null, change: number): boolean {
  const [far, setFar] = useState(false);
  const height = useRef(0);
  useEffect(() => {
    if (!el) return;
    const onScroll = () => setFar(el.scrollHeight - el.scrollTop - el.clientHeight > 240);
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => el.removeEventListener("scroll", onScroll);
  }, [el]);
  const seen = useRef(-1);
  useEffect(() => {
    if (!el || change === seen.current) return;
    const first = seen.current < 0;
    seen.current = change;
    // Near the end as it stood before this change: within 200 px of its old height.
    if (first || height.current - el.scrollTop - el.clientHeight <= 200) el.scrollTop = el.scrollHeight;
    height.current = el.scrollHeight;
  }, [el, change]);
  return far;
}

export function DetailedView({ s, upTo }: { s: AgentSession; upTo?: number }) {
  const [el, setEl] = useState<HTMLDivElement | null>(null);
  let rows: LogRow[];
  let version: number;
  if (upTo === undefined) {
    const l = logOf(s);
    rows = l.rows;
    version = l.version;
  } else {
    const l = new EventLog();
    l.sync(s.events, s.answered, upTo);
    rows = l.rows;
    version = l.version;
  }
  const active = isActive(s.summary.state);
  const phone = phoneViewNow();
  const far = useScrollToEnd(upTo === undefined ? el : null, s.events.length);
  const [confirm, setConfirm] = useState(false);
  const [antigravity, setAntigravity] = useState(false);
  const gemini = s.summary.harness === "gemini";
  useEffect(() => {
    if (!gemini) return;
    call<{ harness: string; installed: boolean }[]>("agent_harnesses").then(
      (h) => setAntigravity(Array.isArray(h) && h.some((x) => x.harness === "antigravity" && x.installed)),
      () => {},
    );
  }, [gemini]);
  const advice = gemini
    ? (text: string) =>
        isMovedAccountError(text) ? (
          <div className="hint amber">
            {movedAccountAdvice(antigravity)}{" "}
            {antigravity && (
              <button type="button" className="btn ghost" onClick={() => launchHarness.set("antigravity")}>
                USE ANTIGRAVITY
              </button>
            )}
          </div>
        ) : null
    : undefined;
  return (
    <div className="ag-body" ref={setEl}>
      {rows.length === 0 ? (
        <p className="hint">Waiting for the first event…</p>
      ) : (
        <VirtualRows items={rows} keyOf={(r) => r.key} scroller={el} version={version} render={(r) => <LogLine runId={s.summary.id} row={r} answered={s.answered} advice={advice} />} />
      )}
      {upTo === undefined && s.changed.length > 0 && (
        <div className="ag-changes">
          <div className="eyebrow">
            CHANGES · {s.changed.length} {s.changed.length === 1 ? "FILE" : "FILES"}
          </div>
          <ul className="ag-files">{s.changed.map((p) => <li key={p}>{p}</li>)}</ul>
          {!phone && (
            <button type="button" className="btn ghost" disabled={active} onClick={() => setConfirm(true)}>
              ⟲ Undo all
            </button>
          )}
          <p className="hint">Shell commands the agent ran cannot be undone.</p>
        </div>
      )}
      {confirm && <UndoConfirm id={s.summary.id} onClose={() => setConfirm(false)} />}
      {far && el && (
        <button type="button" className="btn ag-latest" onClick={() => el.scrollTo({ top: el.scrollHeight })}>
          ↓ LATEST
        </button>
      )}
    </div>
  );
}

export function UndoConfirm({ id, onClose }: { id: string; onClose: () => void }) {
  return (
    <ConfirmDialog
      title="Revert every file this agent changed?"
      body="Modified files go back to how they were before the agent touched them. Files the agent created are deleted. Any edits you made to those files since then are lost."
      confirmLabel="Undo all changes"
      cancelLabel="Cancel"
      onCancel={onClose}
      onConfirm={() => {
        onClose();
        void undoAll(id);
      }}
    />
  );
}

export function UndoResult({ undo }: { undo: unknown }) {
  const u = undo as { restored?: string[]; deleted?: string[]; errors?: string[] } | null;
  if (!u) return null;
  const restored = u.restored ?? [];
  const deleted = u.deleted ?? [];
  const errors = u.errors ?? [];
  return (
    <div className="ag-undo" aria-label="Undo result">
      {restored.length > 0 && <div>⟲ restored: {restored.join(", ")}</div>}
      {deleted.length > 0 && <div>✕ deleted: {deleted.join(", ")}</div>}
      {errors.map((e, i) => (
        <div key={i} className="red">
          ✗ {e}
        </div>
      ))}
      {restored.length + deleted.length + errors.length === 0 && <div className="dim">Nothing to undo.</div>}
    </div>
  );
}

export const RunView = memo(function RunView({ id, onSelect }: { id: string; onSelect: (id: string | null) => void }) {
  const s = useStore(agentSessions, (st) => st.sessions[id]);
  const error = useStore(agentSessions, (st) => st.error);
  const [view, setView] = useState(() => readViews()[id] ?? "simple");
  const [replay, setReplay] = useState(false);
  const [context, setContext] = useState(false);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [hasPage, setHasPage] = useState(false);
  const [shots, setShots] = useState<Record<string, Screenshot>>({});
  const [del, setDel] = useState(false);
  const [mine, setMine] = useState(false);
  const [removeCopy, setRemoveCopy] = useState(false);
  const [follow, setFollow] = useState("");
  const [review, setReview] = useState(false);
  const box = useRef<HTMLTextAreaElement | null>(null);
  useEffect(() => {
    setView(readViews()[id] ?? "simple");
    setReplay(false);
    setContext(false);
    setDel(false);
    setReview(false);
    setHasPage(false);
  }, [id]);
  if (!s) return <p className="hint">This run is no longer listed.</p>;
  // The phone has no terminal, preview or folder here; its own bar stops and deletes.
  const phone = phoneViewNow();
  const sm = s.summary;
  const active = isActive(sm.state);
  const web = s.events.some((e) => e.event.type === "note" && typeof e.event.text === "string" && e.event.text.startsWith("🌐 WEB"));
  const pick = (v: string) => {
    setView(v);
    saveView(id, v);
  };
  const afterDelete = () => {
    const list = sortedSessions().filter((x) => x.summary.id === id || !isEvalRun(x));
    const i = list.findIndex((x) => x.summary.id === id);
    return (list[i + 1] ?? list[i - 1])?.summary.id ?? null;
  };
  return (
    <section className="ag-run" aria-label="Run">
      <header className="ag-run-head">
        <div className={`ag-run-title ${stateColour(sm.state)}`}>
          {stateGlyph(sm.state, 0)} {sm.objective.split("\n")[0]}
        </div>
        <div className="hint">
          {whoText(sm.harness, sm.model)} · {sm.project_path} · {ACCESS_LABEL[sm.access] ?? sm.access} · {sm.state.replace(/_/g, " ")}
        </div>
        <div className="ag-marks">
          {web && <span className="chip" title="This run may fetch web pages; every page it reads is a step in the timeline">🌐 WEB</span>}
          {s.thread && <span className="chip">⎇ {String(s.thread.branch ?? "")}</span>}
          {sm.resumed_from && (
            <button type="button" className="chip" onClick={() => onSelect(sm.resumed_from as string)}>
              · resumed from {sm.resumed_from.slice(0, 8)}
            </button>
          )}
        </div>
        <div className="ag-actions">
          <div className="seg" role="radiogroup" aria-label="View">
            {(["simple", "detailed"] as const).map((v) => (
              <button key={v} type="button" role="radio" aria-checked={view === v} className={`seg-opt${view === v ? " on" : ""}`} onClick={() => pick(v)}>
                {v.toUpperCase()}
              </button>
            ))}
          </div>
          {!phone && (
            <button type="button" className="btn ghost" onClick={() => toggleRunTerminal(id, workingRoot(s))}>
              TERMINAL
            </button>
          )}
          <button type="button" className="btn ghost" aria-pressed={context} onClick={() => setContext(!context)}>
            CONTEXT
          </button>
          {!phone && (
            <button type="button" className="btn ghost" aria-pressed={previewOpen} onClick={() => setPreviewOpen(!previewOpen)}>
              PREVIEW
            </button>
          )}
          <button type="button" className="btn ghost" onClick={() => setReplay(!replay)}>
            {replay ? "■ LIVE" : "▶ REPLAY"}
          </button>
          {active && !phone && (
            <button type="button" className="btn red" onClick={() => void stopAgent(id)}>
              ■ Stop
            </button>
          )}
          {canResume(s) && (
            <button
              type="button"
              className="btn"
              onClick={() =>
                void resumeAgent(id).then((n) => {
                  if (n) onSelect(n);
                })
              }
            >
              ↻ Resume
            </button>
          )}
          {!phone && offersEvalTask(sm.state, evidenceOf(s)) && (
            <button type="button" className="btn ghost" onClick={() => setMine(true)}>
              SAVE AS EVAL TASK
            </button>
          )}
          {!active && !phone && (
            <button type="button" className="btn ghost red" onClick={() => setDel(true)}>
              DELETE
            </button>
          )}
        </div>
      </header>
      {sm.state === "interrupted" && (
        <p className="hint amber">Morrowvane closed while this run was in progress. Its history and Undo all still work; Resume continues it as a new run.</p>
      )}
      {error && (
        <p className="error-line" role="alert">
          {error}
        </p>
      )}
      <RealityMeter s={s} />
      <UndoResult undo={s.undo} />
      <div className="ag-run-main">
        {replay ? (
          <FlightRecorder s={s} />
        ) : view === "detailed" ? (
          <DetailedView s={s} />
        ) : (
          <SimpleView
            s={s}
            onSelect={onSelect}
            follow={follow}
            setFollow={setFollow}
            boxRef={box}
            onReview={() => setReview(true)}
            preview={{ hasPage, shots, open: () => setPreviewOpen(true) }}
          />
        )}
        {context && <ContextPanel s={s} />}
        {!phone && (
          <PreviewPane
            key={id}
            s={s}
            open={previewOpen}
            onOpen={() => setPreviewOpen(true)}
            onClose={() => setPreviewOpen(false)}
            onInfo={(info) => setHasPage(!!info.entry)}
            onShot={(shot) => setShots((m) => ({ ...m, [id]: shot }))}
          />
        )}
      </div>
      {review && (
        <ReviewPanel
          s={s}
          onClose={() => setReview(false)}
          onAsk={(text) => {
            setFollow(follow.trim() ? `${follow}\n\n${text}` : text);
            setReview(false);
            setTimeout(() => box.current?.focus(), 0);
          }}
        />
      )}
      {mine && <SaveTaskDialog runId={id} onClose={() => setMine(false)} />}
      {del && (
        <ConfirmDialog
          title="Delete this run?"
          body={
            <>
              Delete this run's record, timeline and screenshots? Your project files aren't touched. UNDO ALL won't be available afterwards.
              {s.thread && !s.thread.removed && (
                <label className="check">
                  <input type="checkbox" checked={removeCopy} onChange={(e) => setRemoveCopy(e.currentTarget.checked)} /> Also remove its working copy (branch stays)
                </label>
              )}
            </>
          }
          confirmLabel="DELETE RUN"
          cancelLabel="Cancel"
          onCancel={() => setDel(false)}
          onConfirm={() => {
            const next = afterDelete();
            setDel(false);
            void deleteAgent(id, removeCopy).then((ok) => {
              if (ok) {
                timelines.delete(id);
                logs.delete(id);
                onSelect(next);
              }
            });
          }}
        />
      )}
    </section>
  );
});

// One selected run: header and actions, the reality meter, and its simple, detailed or replay body.

import { memo, useEffect, useRef, useState } from "react";
import { agentSessions, canResume, deleteAgent, isActive, resumeAgent, sortedSessions, stopAgent, workingRoot, type AgentSession } from "../../client/agents";
import { useStore } from "../../client/store";
import { toggleRunTerminal } from "../../shell/terminalDock";
import { ConfirmDialog } from "../../ui/Dialog";
import { StagePips } from "../../ui/StagePips";
import { clockText } from "../../ui/text";
import { phoneViewNow } from "../../client/index";
import { ContextPanel, FlightRecorder } from "./Flight";
import { ACCESS_LABEL, stateColour, stateGlyph, whoText } from "./harnesses";
import { PreviewPane, type Screenshot } from "./PreviewPane";
import { SaveTaskDialog } from "./SaveTaskDialog";
import { isEvalRun } from "./selection";
import { offersEvalTask } from "./timeline";
import { evidenceOf, forgetRun, readViews, saveView } from "./runModel";
import { DetailedView } from "./DetailedView";
import { SimpleView } from "./SimpleView";
import { ReviewPanel } from "./ReviewPanel";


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
                forgetRun(id);
                onSelect(next);
              }
            });
          }}
        />
      )}
    </section>
  );
});

// The simple view of a run: what was asked, the timeline, progress and the result card.

import { useState } from "react";
import { agentSessions, canContinue, conversation, isActive, loadMoreEvents, type AgentSession } from "../../client/agents";
import { useStore } from "../../client/store";
import { Markdown } from "../../ui/components";
import { phoneViewNow } from "../../client/index";
import { FollowUpBox } from "./FollowUp";
import { harnessName, stateColour } from "./harnesses";
import { TimelineRow } from "./rows";
import { useHasChrome, useLatestShot, type Screenshot } from "./PreviewPane";
import { baseObjective, followUpRequest, matchEvidence, nowLine, progressSteps, type Row } from "./timeline";
import { VirtualRows } from "./VirtualRows";
import { timelineOf, evidenceOf, resultOf, advice, RESULT } from "./runModel";
import { useScrollToEnd } from "./useScrollToEnd";
import { ResultActions } from "./ResultActions";
import { countOf } from "../../client/format";

// What the run view knows of the run's preview, for the result card.
export type PreviewFacts = { hasPage: boolean; shots: Record<string, Screenshot>; open: () => void };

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
  const tip = advice(s.summary.state, result, s.summary.harness);
  return (
    <div className="ag-result panel" aria-label="Result">
      <div className={`ag-result-head ${stateColour(s.summary.state)}`}>
        {glyph} {label}
      </div>
      {result && <Markdown text={result} />}
      {tip && <p className="hint amber">{tip}</p>}
      <CardShot s={s} preview={preview} />
      <button type="button" className="ag-act-line" aria-expanded={open} onClick={() => setOpen(!open)}>
        ▸ {countOf(s.changed.length, "file")} changed
      </button>
      {open && (s.changed.length === 0 ? <p className="hint">No files were changed.</p> : <ul className="ag-files">{s.changed.map((p) => <li key={p}>{p}</li>)}</ul>)}
      <ResultActions s={s} onSelect={onSelect} onReview={onReview} />
    </div>
  );
}

type Item = { k: string; kind: "head"; text: string; sub: string } | { k: string; kind: "row"; run: string; row: Row };

export function SimpleView({ s, onSelect, follow, setFollow, boxRef, onReview, preview }: { s: AgentSession; onSelect: (id: string) => void; follow: string; setFollow: (t: string) => void; boxRef: React.RefObject<HTMLTextAreaElement | null>; onReview: () => void; preview: PreviewFacts }) {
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
  // The runs are shown in order: the first one holding only a page of its events reads the next.
  const paged = runs.find((r) => typeof r.eventsNext === "number");
  return (
    <div className="ag-body" ref={setEl}>
      <VirtualRows
        items={items}
        keyOf={(it) => it.k}
        scroller={el}
        version={version}
        onEnd={paged ? () => void loadMoreEvents(paged.summary.id) : undefined}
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

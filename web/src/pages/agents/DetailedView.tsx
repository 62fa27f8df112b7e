// The detailed view of a run: every event as a log line, and the changed files with undo.

import { useEffect, useState } from "react";
import { isActive, isMovedAccountError, loadMoreEvents, movedAccountAdvice, notCheckpointed, type AgentSession } from "../../client/agents";
import { call, phoneViewNow } from "../../client/index";
import { launchHarness } from "./LaunchForm";
import { LogLine } from "./rows";
import { EventLog, type LogRow } from "./timeline";
import { VirtualRows } from "./VirtualRows";
import { logOf } from "./runModel";
import { useScrollToEnd } from "./useScrollToEnd";
import { NotCheckpointedNote, UndoConfirm, UndoResult } from "./UndoDialogs";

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
        <VirtualRows items={rows} keyOf={(r) => r.key} scroller={el} version={version} onEnd={typeof s.eventsNext === "number" ? () => void loadMoreEvents(s.summary.id) : undefined} render={(r) => <LogLine runId={s.summary.id} row={r} answered={s.answered} advice={advice} />} />
      )}
      {upTo === undefined && s.changed.length > 0 && (
        <div className="ag-changes">
          <div className="eyebrow">
            CHANGES · {s.changed.length} {s.changed.length === 1 ? "FILE" : "FILES"}
          </div>
          <ul className="ag-files">{s.changed.map((p) => <li key={p}>{p}</li>)}</ul>
          {!phone && s.checkpointed.length > 0 && (
            <button type="button" className="btn ghost" disabled={active} onClick={() => setConfirm(true)}>
              ⟲ Undo all
            </button>
          )}
          {!phone && notCheckpointed(s).length > 0 && <NotCheckpointedNote harness={s.summary.harness} canReview={false} />}
          <p className="hint">Shell commands the agent ran cannot be undone.</p>
        </div>
      )}
      {upTo === undefined && !phone && <UndoResult undo={s.undo} />}
      {confirm && <UndoConfirm id={s.summary.id} left={notCheckpointed(s)} onClose={() => setConfirm(false)} />}
      {far && el && (
        <button type="button" className="btn ag-latest" onClick={() => el.scrollTo({ top: el.scrollHeight })}>
          ↓ LATEST
        </button>
      )}
    </div>
  );
}

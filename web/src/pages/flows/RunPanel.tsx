// The run panel beside the canvas while no node is selected: the flow's size, how to edit it,
// the run log and the result; and the history sheet of earlier runs.

import { call, errorText } from "../../client/index";
import { ModalBox } from "../../ui/Dialog";
import { STATE_MARK, type Flow } from "./flowModel";
import type { RunRecord } from "./flowRun";

export function RunPanel({ flow, log, record, onHistory }: { flow: Flow; log: string[]; record: RunRecord | null; onHistory: () => void }) {
  return (
    <div>
      <div className="flows-head">┤ FLOW ├</div>
      <div>
        {flow.nodes.length} nodes · {flow.edges.length} wires
      </div>
      <div className="flows-hint">
        Drag a node from the library or click it to add. Drag from an output port to an input to wire. Drag empty space to pan; Ctrl/Cmd + wheel zooms. Click a node to configure it;
        Delete removes it. A router's unchosen branches are skipped.
      </div>
      <div className="flows-head">
        ┤ RUN LOG ├
        <button className="link" onClick={onHistory}>
          history
        </button>
      </div>
      <pre className="flows-log">{log.length ? log.join("\n") : "press ▶ RUN FLOW"}</pre>
      {record &&
        (record.status === "done" && record.result ? (
          <>
            <div className="flows-head">┤ RESULT ├</div>
            <pre className="flows-result">{record.result}</pre>
          </>
        ) : (
          <div>Run {record.status}: no result. Select a failed node to see why.</div>
        ))}
      {record?.save_error && <div role="alert">The run was not saved in the history: {record.save_error}</div>}
    </div>
  );
}

export function RunHistory({
  history,
  setHistory,
  picked,
  setPicked,
  setNotice,
}: {
  history: RunRecord[];
  setHistory: (list: RunRecord[] | null) => void;
  picked: string | null;
  setPicked: (id: string) => void;
  setNotice: (text: string) => void;
}) {
  return (
    <ModalBox onCancel={() => setHistory(null)} className="flows-sheet" role="dialog" aria-modal="true" aria-label="Run history">
      <div className="flows-head">
        ┤ RUN HISTORY ├ last {history.length}
        <button onClick={() => setHistory(null)}>CLOSE</button>
        <button
          disabled={history.length === 0}
          onClick={() => call("flow_history_clear").then(() => setHistory([]), (e) => setNotice(errorText(e)))}
        >
          CLEAR
        </button>
      </div>
      {history.length === 0 ? (
        <div>No runs yet.</div>
      ) : (
        history.map((r) => (
          <button key={r.id} className={`flows-history-row${picked === r.id ? " picked" : ""}`} onClick={() => setPicked(r.id)}>
            <span>{r.status === "done" ? "✓" : r.status === "failed" ? "✗" : "■"}</span> {r.flow_name} · {r.nodes.length} nodes
          </button>
        ))
      )}
      {(() => {
        const r = history.find((x) => x.id === picked);
        if (!r) return <div>Select a run.</div>;
        return (
          <div className="flows-history-detail">
            <div className="flows-head">
              ┤ {r.flow_name} ├ {r.status}
            </div>
            {r.nodes.map((n) => (
              <div key={n.id}>
                {STATE_MARK[n.state]} {n.title} <small>{n.kind}</small>
                {n.error ? <div className="flows-notice">{n.error}</div> : n.state === "done" && n.output ? <pre>{n.output.length > 600 ? `${n.output.slice(0, 600)}…` : n.output}</pre> : null}
              </div>
            ))}
            {r.result && (
              <>
                <div className="flows-head">RESULT</div>
                <pre>{r.result}</pre>
              </>
            )}
            <div className="flows-head">LOG</div>
            <pre>{r.log.join("\n")}</pre>
          </div>
        );
      })()}
    </ModalBox>
  );
}

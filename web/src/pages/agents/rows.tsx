// The pieces a run's timeline is drawn with: the approval card, act and reads rows, log rows.

import { useState, type ReactNode } from "react";
import { approve } from "../../client/agents";
import { Markdown } from "../../ui/components";
import { compactArgs, readsState, readsText, type ActRow, type ApprovalRow, type LogRow, type Row, type Shown } from "./timeline";
import { countOf } from "../../client/format";

const MARK = { running: "…", ok: "✓", failed: "✗" } as const;
const MARK_CLASS = { running: "amber", ok: "mint", failed: "red" } as const;

export function DiffLines({ text }: { text: string }) {
  return (
    <pre className="ag-diff">
      {text.split("\n").map((l, i) => (
        <span key={i} className={l.startsWith("@@") ? "cyan" : l.startsWith("+") ? "mint" : l.startsWith("-") ? "red" : ""}>
          {l}
          {"\n"}
        </span>
      ))}
    </pre>
  );
}

/** An approval: Allow and Deny are sent once; the store's answer shows as soon as it is known. */
export function ApprovalCard({ runId, row, answered }: { runId: string; row: ApprovalRow; answered: boolean | undefined }) {
  const [sent, setSent] = useState(false);
  const answer = answered ?? row.answer;
  const send = (allow: boolean) => {
    if (sent) return;
    setSent(true);
    void approve(runId, row.approvalId, allow).finally(() => setSent(false));
  };
  return (
    <div className="ag-approval" role="group" aria-label="Approval">
      <div className="eyebrow amber">APPROVAL NEEDED</div>
      <div>
        <b>{row.tool}</b> <span className="dim">{compactArgs(row.args)}</span>
      </div>
      {row.preview && <DiffLines text={row.preview} />}
      {answer === null || answer === undefined ? (
        <div className="ag-actions">
          <button type="button" className="btn" disabled={sent} onClick={() => send(true)}>
            Allow
          </button>
          <button type="button" className="btn red" disabled={sent} onClick={() => send(false)}>
            Deny
          </button>
        </div>
      ) : (
        <div className={answer ? "mint" : "red"}>{answer ? "✓ allowed" : "✗ denied"}</div>
      )}
    </div>
  );
}

function ActLine({ a, shown }: { a: ActRow; shown: Shown | undefined }) {
  const [open, setOpen] = useState(false);
  const text = shown ? (a.state === "running" ? shown.present : shown.past) : a.state === "running" ? a.present : a.past;
  const suffix = shown?.suffix ?? a.suffix;
  return (
    <div className="ag-act">
      <button type="button" className="ag-act-line" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className={MARK_CLASS[a.state]}>{MARK[a.state]}</span> {text}
        {suffix && <span className={suffix.startsWith("✗") ? "red" : "mint"}> {suffix}</span>}
      </button>
      {open && (
        <div className="ag-act-more">
          <pre>{JSON.stringify(a.args ?? {}, null, 2)}</pre>
          {a.output && <pre className="dim">{a.output}</pre>}
        </div>
      )}
    </div>
  );
}

export function TimelineRow({ runId, row, shown, answered }: { runId: string; row: Row; shown: Map<string, Shown>; answered: Record<string, boolean> }) {
  const [open, setOpen] = useState(false);
  switch (row.t) {
    case "say":
      return (
        <div className="ag-say">
          <Markdown text={row.text} />
        </div>
      );
    case "act":
      return <ActLine a={row} shown={shown.get(row.callId)} />;
    case "reads": {
      const st = readsState(row);
      return (
        <div className="ag-act">
          <button type="button" className="ag-act-line" aria-expanded={open} onClick={() => setOpen(!open)}>
            <span className={MARK_CLASS[st]}>{MARK[st]}</span> {readsText(row)}
          </button>
          {open && (
            <div className="ag-reads">
              {row.items.map((a) => (
                <ActLine key={a.key} a={a} shown={shown.get(a.callId)} />
              ))}
            </div>
          )}
        </div>
      );
    }
    case "approval":
      return <ApprovalCard runId={runId} row={row} answered={answered[row.approvalId]} />;
    case "error":
      return <div className="red">✗ {row.text}</div>;
    case "note":
      return <div className="dim">▸ {row.text}</div>;
    case "done":
      return <div className="mint">■ finished in {countOf(row.steps, "step")}</div>;
  }
}

export function LogLine({ runId, row, answered, advice }: { runId: string; row: LogRow; answered: Record<string, boolean>; advice?: (text: string) => ReactNode }) {
  const [open, setOpen] = useState(false);
  switch (row.t) {
    case "text":
      return <Markdown text={row.text} />;
    case "thinking":
      return (
        <div className="dim">
          <button type="button" className="ag-act-line dim" aria-expanded={open} onClick={() => setOpen(!open)}>
            thinking · {row.text.length} chars
          </button>
          {open && <pre className="dim">{row.text}</pre>}
        </div>
      );
    case "call":
      return (
        <div className="ag-act">
          <button type="button" className="ag-act-line" aria-expanded={open} onClick={() => setOpen(!open)}>
            <span className={MARK_CLASS[row.state]}>{MARK[row.state]}</span> <b>{row.name}</b> {row.summary}
            {row.result && <span className="dim"> → {row.result}</span>}
          </button>
          {open && (
            <div className="ag-act-more">
              <pre>{compactArgs(row.args)}</pre>
              {row.output && <pre className="dim">{row.output}</pre>}
            </div>
          )}
        </div>
      );
    case "approval":
      return <ApprovalCard runId={runId} row={row} answered={answered[row.approvalId]} />;
    case "note":
      return <div className="dim">▸ {row.text}</div>;
    case "error":
      return (
        <div className="red">
          ✗ {row.text}
          {advice?.(row.text)}
        </div>
      );
    case "file":
      return row.kind === "created" ? <div className="mint">+ {row.path} created</div> : <div className="amber">~ {row.path} {row.kind}</div>;
    case "done":
      return (
        <div className="mint">
          ■ finished in {countOf(row.steps, "step")}. {row.summary}
        </div>
      );
  }
}

// Reviewing a run's changes hunk by hunk: keep, revert, or ask the agent about one.

import { useEffect, useState } from "react";
import { loadThread, type AgentSession } from "../../client/agents";
import { errorText } from "../../client/bridge";
import { call } from "../../client/index";
import { ConfirmDialog, ModalBox } from "../../ui/Dialog";
import { useAlive } from "../useAlive";
import { DiffLines } from "./rows";
import { KIND_TEXT } from "./shipModel";

interface Hunk {
  id: number;
  hash: string;
  header: string;
  new_start: number;
  lines: { kind: string; text: string }[];
}
interface ReviewFile {
  path: string;
  kind: string;
  binary: boolean;
  /** The run recorded changing this file; any other change here is someone else's. */
  from_run: boolean;
  /** Its changes are all in a commit this run shipped. */
  shipped: boolean;
  hunks: Hunk[];
}
interface ReviewList {
  files: ReviewFile[];
  in_place: boolean;
  note: string | null;
}

/** The back end's questions before an undo of a change that is not the run's own. */
export const NOT_FROM_RUN_ASK = "This change was not made by the run. Undo it anyway?";
export const SHIPPED_ASK = "This change was already shipped in a commit. Undo it anyway?";

/** The question to ask before undoing a hunk of this file, or null when it is the run's own. */
export function undoQuestion(f: Pick<ReviewFile, "from_run" | "shipped">): string | null {
  if (!f.from_run) return NOT_FROM_RUN_ASK;
  return f.shipped ? SHIPPED_ASK : null;
}

interface Confirmed {
  confirmDelete: boolean;
  confirmNotFromRun: boolean;
}

const hunkText = (h: Hunk) => [h.header, ...h.lines.map((l) => `${l.kind}${l.text}`)].join("\n");

export function ReviewPanel({ s, onClose, onAsk }: { s: AgentSession; onClose: () => void; onAsk: (text: string) => void }) {
  const alive = useAlive();
  const id = s.summary.id;
  const [list, setList] = useState<ReviewList | null>(null);
  const [busy, setBusy] = useState(false);
  const [banner, setBanner] = useState("");
  const [said, setSaid] = useState("");
  const [confirm, setConfirm] = useState<{ file: string; hunk: Hunk; notFromRun: boolean } | null>(null);
  const [ask, setAsk] = useState<{ file: string; hunk: Hunk; question: string } | null>(null);
  const [asking, setAsking] = useState<{ file: string; hunk: Hunk } | null>(null);
  const [note, setNote] = useState("");
  // Hunks the user said to keep: nothing changes on disk, but the answer shows.
  const [kept, setKept] = useState<ReadonlySet<string>>(new Set());

  const read = async () => {
    try {
      const l = await call<ReviewList>("review_hunks", { runId: id });
      if (alive.current) setList(l);
    } catch (e) {
      if (alive.current) {
        setBanner(errorText(e));
        setList({ files: [], in_place: false, note: null });
      }
    }
  };
  useEffect(() => {
    void read();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  const undoHunk = async (file: string, hunk: Hunk, confirmed: Confirmed) => {
    if (busy) return;
    setBusy(true);
    setBanner("");
    try {
      const r = await call<{ path: string; deleted_file: boolean }>("review_undo_hunk", {
        runId: id,
        file,
        hunkId: hunk.id,
        hunkHash: hunk.hash,
        confirmDelete: confirmed.confirmDelete,
        confirmNotFromRun: confirmed.confirmNotFromRun,
      });
      if (alive.current) setSaid(r.deleted_file ? `Deleted ${r.path}.` : `Undid that hunk in ${r.path}.`);
      void loadThread(id, true);
    } catch (e) {
      const t = errorText(e);
      if (!alive.current) return;
      if (t === NOT_FROM_RUN_ASK || t === SHIPPED_ASK) setAsk({ file, hunk, question: t });
      else if (/Confirm to delete/i.test(t)) setConfirm({ file, hunk, notFromRun: confirmed.confirmNotFromRun });
      else setBanner(t);
    }
    await read();
    if (alive.current) setBusy(false);
  };

  return (
    <div className="modal-back" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <ModalBox onCancel={onClose} className="dialog panel ag-review" role="dialog" aria-modal="true" aria-label="REVIEW CHANGES">
        <div className="ag-dialog-head">
          <h2 className="dialog-title">REVIEW CHANGES</h2>
          <button type="button" className="btn ghost" onClick={onClose}>
            CLOSE
          </button>
        </div>
        <p className="hint">Each change is kept unless you undo it. UNDO HUNK reverses only that hunk in your working tree.</p>
        {banner && (
          <p className="error-line" role="alert">
            {banner}
          </p>
        )}
        {said && <p className="mint">{said}</p>}
        {list === null ? (
          <p className="hint">Reading the changes…</p>
        ) : list.files.length === 0 ? (
          <p className="hint">{list.note || "No changes to review."}</p>
        ) : (
          list.files.map((f) => (
            <div key={f.path} className="ag-rv-file" aria-label={f.path}>
              <div>
                <b>{f.path}</b> <span className="chip">{KIND_TEXT[f.kind] ?? f.kind}</span> <OriginChip f={f} />
              </div>
              {list.in_place && <p className="hint">Changes in this file since your last commit (may include your own edits).</p>}
              {f.binary && <p className="hint">Binary or very large file: not shown as hunks.</p>}
              {f.hunks.map((h) => (
                <div key={h.id} className="ag-rv-hunk">
                  <DiffLines text={hunkText(h)} />
                  <div className="ag-actions">
                    <OriginChip f={f} />
                    <button
                      type="button"
                      className={kept.has(h.hash) ? "btn mint" : "btn ghost"}
                      aria-pressed={kept.has(h.hash)}
                      title="Kept by default: nothing happens"
                      onClick={() => setKept((k) => new Set(k).add(h.hash))}
                    >
                      {kept.has(h.hash) ? "✓ KEPT" : "✓ KEEP"}
                    </button>
                    <button
                      type="button"
                      className="btn ghost red"
                      disabled={busy}
                      onClick={() => {
                        const question = undoQuestion(f);
                        if (question) setAsk({ file: f.path, hunk: h, question });
                        else void undoHunk(f.path, h, { confirmDelete: false, confirmNotFromRun: false });
                      }}
                    >
                      ✗ UNDO HUNK
                    </button>
                    <button
                      type="button"
                      className="btn ghost"
                      onClick={() => {
                        setAsking({ file: f.path, hunk: h });
                        setNote("");
                      }}
                    >
                      ASK FOR CHANGE
                    </button>
                  </div>
                  {asking?.hunk === h && (
                    <div className="ag-ask-change">
                      <textarea className="field" aria-label="What should change here?" placeholder="What should change here?" value={note} onChange={(e) => setNote(e.currentTarget.value)} />
                      <button
                        type="button"
                        className="btn"
                        disabled={!note.trim()}
                        onClick={() => onAsk(`In ${f.path} around line ${h.new_start}: ${note.trim()}\n\n\`\`\`diff\n${hunkText(h)}\n\`\`\``)}
                      >
                        ADD TO FOLLOW-UP
                      </button>
                      <p className="hint">This only fills the follow-up box. Nothing is sent until you press SEND.</p>
                    </div>
                  )}
                </div>
              ))}
            </div>
          ))
        )}
      </ModalBox>
      {ask && (
        <ConfirmDialog
          title={ask.question}
          body={
            ask.question === SHIPPED_ASK
              ? `This hunk of ${ask.file} is in a commit this run already shipped. Undoing it changes the file again in the working tree; the commit stays as it is.`
              : `This run never recorded changing ${ask.file}, so this hunk may be your own edit. Undoing it removes it from the working tree.`
          }
          confirmLabel="UNDO IT"
          cancelLabel="CANCEL"
          onCancel={() => setAsk(null)}
          onConfirm={() => {
            const a = ask;
            setAsk(null);
            void undoHunk(a.file, a.hunk, { confirmDelete: false, confirmNotFromRun: true });
          }}
        />
      )}
      {confirm && (
        <ConfirmDialog
          title={`Delete ${confirm.file}?`}
          body="Undoing this file's only hunk deletes it from your working tree."
          confirmLabel="DELETE FILE"
          cancelLabel="CANCEL"
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const c = confirm;
            setConfirm(null);
            void undoHunk(c.file, c.hunk, { confirmDelete: true, confirmNotFromRun: c.notFromRun });
          }}
        />
      )}
    </div>
  );
}

/** What a file's changes are when they are not simply the run's own. */
function OriginChip({ f }: { f: Pick<ReviewFile, "from_run" | "shipped"> }) {
  if (!f.from_run) return <span className="chip amber">NOT FROM THIS RUN</span>;
  if (f.shipped) return <span className="chip">ALREADY SHIPPED</span>;
  return null;
}

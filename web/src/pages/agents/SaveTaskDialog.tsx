// "Save as eval task": a finished run's objective, its changed files as they were and its last
// failing command become a draft task, which is tested on its starting files and appended to
// my-tasks.json.

import { useEffect, useId, useMemo, useState } from "react";
import { errorText } from "../../client/index";
import { ModalBox } from "../../ui/Dialog";
import {
  evalTaskPrefill, evalTaskProjectFiles, evalTaskReadFile, evalTaskSave, evalTaskTestCheck, type TaskDraft,
} from "../../client/evals";

const LIMIT = 2_097_152;
const utf8 = (s: string) => new TextEncoder().encode(s).length;

/** "<x.x> MB" from 1 MiB, else "<n> KB" rounded, at least 1. */
export function sizeText(bytes: number): string {
  if (bytes >= 1_048_576) return `${(bytes / 1_048_576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

export function SaveTaskDialog({ runId, onClose }: { runId: string; onClose: () => void }) {
  const id = useId();
  const [draft, setDraft] = useState<TaskDraft | null>(null);
  const [warnings, setWarnings] = useState<string[]>([]);
  const [project, setProject] = useState<{ path: string; secret: boolean }[]>([]);
  const [tested, setTested] = useState<{ passed: boolean; exit: number | null; output: string } | null>(null);
  const [working, setWorking] = useState(false);
  const [saved, setSaved] = useState("");
  const [error, setError] = useState("");

  useEffect(() => {
    evalTaskPrefill(runId).then(
      (p) => { setDraft(p.draft); setWarnings(p.warnings); },
      (e) => setError(errorText(e)),
    );
    evalTaskProjectFiles(runId).then(setProject, () => setProject([]));
  }, [runId]);

  const size = useMemo(() => Object.values(draft?.files ?? {}).reduce((n, c) => n + utf8(c), 0), [draft]);
  if (!draft) {
    return (
      <div className="modal-back">
        <ModalBox onCancel={onClose} className="dialog panel accent" role="dialog" aria-modal="true" aria-label="Save as eval task">
          {error ? <p className="error-line" role="alert">{error}</p> : <p className="dim">Reading the run…</p>}
          <button type="button" className="btn ghost" onClick={onClose}>Close</button>
        </ModalBox>
      </div>
    );
  }
  const set = (k: keyof TaskDraft, v: string) => {
    setDraft({ ...draft, [k]: v });
    if (k === "check") setTested(null);
  };
  const files = Object.keys(draft.files).sort();
  const addable = project.filter((f) => !(f.path in draft.files));
  const add = async (path: string) => {
    const entry = project.find((f) => f.path === path);
    if (entry?.secret && !window.confirm(`${path} may contain secrets, and the task file would keep them. Add it anyway?`)) return;
    try {
      const text = await evalTaskReadFile(runId, path);
      setDraft((d) => (d ? { ...d, files: { ...d.files, [path]: text } } : d));
    } catch (e) {
      setError(errorText(e));
    }
  };
  const canSave = !!draft.id.trim() && !!draft.objective.trim() && !!draft.check.trim() && size <= LIMIT;

  return (
    <div className="modal-back" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <ModalBox onCancel={onClose} className="dialog panel accent" role="dialog" aria-modal="true" aria-labelledby={`${id}-t`}>
        <h2 className="dialog-title" id={`${id}-t`}>Save as eval task</h2>
        {error && <p className="error-line" role="alert">{error}</p>}
        {warnings.map((w) => <p key={w} className="hint amber">{w}</p>)}
        {saved ? (
          <>
            <p>{saved}</p>
            <button type="button" className="btn" onClick={onClose}>Close</button>
          </>
        ) : (
          <>
            <label className="field-row">Task id <input maxLength={60} value={draft.id} onChange={(e) => set("id", e.target.value)} /></label>
            <label className="field-row">Title <input maxLength={120} value={draft.title} onChange={(e) => set("title", e.target.value)} /></label>
            <label className="field-row">Objective <textarea value={draft.objective} onChange={(e) => set("objective", e.target.value)} /></label>
            <label className="field-row">
              Check command <input placeholder="e.g. python3 check.py" value={draft.check} onChange={(e) => set("check", e.target.value)} />
              <span className="dim">(runs in the task folder; pass = exit 0)</span>
            </label>
            <p className="dim">The check must FAIL on the starting files below, or the task proves nothing. Use TEST CHECK to see.</p>
            <p>Starting files · {files.length} · {sizeText(size)} of {sizeText(LIMIT)}</p>
            {files.length === 0 && <p className="dim">No files. The check will run in an empty folder.</p>}
            <ul className="ev-files">
              {files.map((f) => (
                <li key={f}>
                  {f} <span className="dim">{sizeText(utf8(draft.files[f] ?? ""))}</span>{" "}
                  <button type="button" className="btn ghost" aria-label={`Remove ${f}`}
                    onClick={() => { const next = { ...draft.files }; delete next[f]; setDraft({ ...draft, files: next }); }}>✕</button>
                </li>
              ))}
            </ul>
            {addable.length > 0 && (
              <select aria-label="Add a project file" value="" onChange={(e) => { if (e.target.value) void add(e.target.value); }}>
                <option value="">Add a project file…</option>
                {addable.map((f) => <option key={f.path} value={f.path}>{f.path}{f.secret ? "  (may contain secrets)" : ""}</option>)}
              </select>
            )}
            {tested && (
              <div className={tested.passed ? "hint amber" : "hint"}>
                {tested.passed
                  ? "The check PASSES on the starting files, so this task would always count as solved. Fix the files or the check."
                  : `The check fails on the starting files${tested.exit !== null ? ` (exit ${tested.exit})` : ""}. That is what a good task needs.`}
                {tested.output && <pre>{tested.output}</pre>}
              </div>
            )}
            <div className="dialog-actions">
              <button type="button" className="btn ghost muted" onClick={onClose}>Cancel</button>
              <button type="button" className="btn ghost" disabled={working || !draft.check.trim()}
                onClick={() => { setWorking(true); setError(""); evalTaskTestCheck(draft).then(setTested, (e) => setError(errorText(e))).finally(() => setWorking(false)); }}>
                {working ? "WORKING…" : "TEST CHECK"}
              </button>
              <button type="button" className="btn" disabled={!canSave}
                onClick={() => { setError(""); evalTaskSave(draft).then(
                  (r) => setSaved(`Saved to ${r.path} (${r.tasks} task${r.tasks === 1 ? "" : "s"}). Run it from the Evals page under my-tasks.`),
                  (e) => setError(errorText(e))); }}>
                SAVE TASK
              </button>
            </div>
          </>
        )}
      </ModalBox>
    </div>
  );
}

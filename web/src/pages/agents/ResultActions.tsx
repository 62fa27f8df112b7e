// The actions under a finished run's result: open its folder, undo, review, ship, and remove its
// branch copy.

import { useEffect, useState } from "react";
import { canResume, loadThread, notCheckpointed, resumeAgent, workingRoot, type AgentSession } from "../../client/agents";
import { errorText } from "../../client/bridge";
import { call, phoneViewNow } from "../../client/index";
import { platformReveal } from "../../client/core";
import { ConfirmDialog } from "../../ui/Dialog";
import { useAlive } from "../useAlive";
import { baseObjective } from "./timeline";
import { NotCheckpointedNote, UndoConfirm, UndoResult } from "./UndoDialogs";
import type { ShipRecord } from "./shipModel";
import { ShipDialog } from "./Ship";

function RecordsLine({ records }: { records: ShipRecord[] }) {
  const pr = records.find((r) => r.pr_number);
  if (pr) {
    return (
      <div className="ag-records">
        PR #{pr.pr_number} <span className={pr.pr_draft ? "amber" : "mint"}>{pr.pr_draft ? "draft" : "ready"}</span>{" "}
        {pr.pr_url && (
          <a href={pr.pr_url} target="_blank" rel="noreferrer">
            OPEN
          </a>
        )}
      </div>
    );
  }
  const last = records[records.length - 1];
  if (!last) return null;
  return (
    <div className="ag-records">
      Shipped {last.commit_sha.slice(0, 8)} on {last.branch}
      {last.pushed_sha ? " and pushed it" : ""}.
    </div>
  );
}

export function ResultActions({ s, onSelect, onReview }: { s: AgentSession; onSelect: (id: string) => void; onReview: () => void }) {
  const alive = useAlive();
  const id = s.summary.id;
  const [isRepo, setIsRepo] = useState(false);
  const [records, setRecords] = useState<ShipRecord[]>([]);
  const [message, setMessage] = useState("");
  const [dirty, setDirty] = useState(false);
  const [forceAsk, setForceAsk] = useState(false);
  const [undo, setUndo] = useState(false);
  const [ship, setShip] = useState(false);
  const copy = s.thread;
  const removed = !!copy?.removed;

  const readRecords = () =>
    call<ShipRecord[]>("ship_records", { runId: id }).then(
      (r) => alive.current && setRecords(Array.isArray(r) ? r : []),
      () => {},
    );
  useEffect(() => {
    void call<boolean>("ship_is_repo", { projectPath: s.summary.project_path, runId: id }).then(
      (r) => alive.current && setIsRepo(r === true),
      // git could not say (it could not start): the reason is shown, not "not a repository".
      (e) => {
        if (!alive.current) return;
        setIsRepo(false);
        setMessage(errorText(e));
      },
    );
    void readRecords();
    setMessage("");
    setDirty(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  const remove = async (force: boolean) => {
    try {
      const r = await call<{ removed: boolean; dirty: boolean; message: string }>("thread_remove", { runId: id, force });
      if (!alive.current) return;
      setMessage(r.message);
      setDirty(r.dirty && !r.removed);
    } catch (e) {
      if (alive.current) setMessage(errorText(e));
    }
    await loadThread(id, true);
  };

  const phone = phoneViewNow();
  const left = notCheckpointed(s);
  return (
    <div className="ag-result-actions">
      <div className="ag-actions">
        {!phone && (
          <button
            type="button"
            className="btn ghost"
            onClick={() => void platformReveal(workingRoot(s)).catch((e) => alive.current && setMessage(`Could not open the folder: ${errorText(e)}`))}
          >
            OPEN FOLDER
          </button>
        )}
        {s.checkpointed.length > 0 && !phone && (
          <button type="button" className="btn ghost" onClick={() => setUndo(true)}>
            ⟲ UNDO ALL
          </button>
        )}
        {canResume(s) && (
          <button type="button" className="btn" onClick={() => void resumeAgent(id).then((n) => n && onSelect(n))}>
            ↻ RESUME
          </button>
        )}
        {isRepo && !removed && (
          <>
            <button type="button" className="btn ghost" onClick={onReview}>
              REVIEW CHANGES
            </button>
            <button type="button" className="btn violet" onClick={() => setShip(true)}>
              SHIP
            </button>
          </>
        )}
      </div>
      {!phone && <UndoResult undo={s.undo} />}
      {!phone && left.length > 0 && <NotCheckpointedNote harness={s.summary.harness} canReview={isRepo && !removed} />}
      {copy && (
        <div className="ag-copy">
          <span className="chip" title={removed ? "This copy was removed; the branch is still in your repository." : `Working copy: ${copy.root}`}>
            ⎇ {String(copy.branch ?? "")}
            {removed ? " · copy removed" : ""}
          </span>
          <p className="hint">This run worked in its own copy on branch {String(copy.branch ?? "")}; your folder was not touched. Ship opens a pull request from it.</p>
          {!removed && (
            <button type="button" className="btn ghost" title="Delete the working copy. The branch stays in your repository." onClick={() => void remove(false)}>
              REMOVE COPY
            </button>
          )}
          {dirty && !removed && (
            <button type="button" className="btn red" onClick={() => setForceAsk(true)}>
              REMOVE ANYWAY
            </button>
          )}
        </div>
      )}
      {message && <p className="hint">{message}</p>}
      <RecordsLine records={records} />
      {undo && <UndoConfirm id={id} left={left} onClose={() => setUndo(false)} />}
      {forceAsk && (
        <ConfirmDialog
          title="Remove the copy anyway?"
          body="The copy has changes that were not shipped."
          confirmLabel="CONFIRM: DELETE THE COPY AND ITS UNSHIPPED CHANGES"
          cancelLabel="CANCEL"
          onCancel={() => setForceAsk(false)}
          onConfirm={() => {
            setForceAsk(false);
            void remove(true);
          }}
        />
      )}
      {ship && (
        <ShipDialog
          source={{ project_path: s.summary.project_path, run_id: id, hint_paths: [], task: baseObjective(s.summary.objective) }}
          onClose={() => {
            setShip(false);
            void readRecords();
          }}
          onShipped={() => void readRecords()}
        />
      )}
    </div>
  );
}

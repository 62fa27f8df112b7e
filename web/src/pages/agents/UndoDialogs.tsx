// Undoing a run's changes: the question before, what was restored after, and what an undo
// cannot reach (a harness's changes have no checkpoint).

import { undoAll, undoAnswer } from "../../client/agents";
import { ConfirmDialog } from "../../ui/Dialog";

export function UndoConfirm({ id, left, onClose }: { id: string; left: string[]; onClose: () => void }) {
  return (
    <ConfirmDialog
      title="Revert every file this agent changed?"
      body={
        <>
          Modified files go back to how they were before the agent touched them. Files the agent created are deleted. Any edits you made to those files since then are lost.
          {left.length > 0 && <span className="ag-undo-left"> Not checkpointed, so left as they are: {left.join(", ")}.</span>}
        </>
      }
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
  const u = undoAnswer(undo);
  if (!u) return null;
  const { restored, deleted, errors, not_checkpointed: left } = u;
  return (
    <div className="ag-undo" aria-label="Undo outcome">
      {restored.length > 0 && <div>⟲ restored: {restored.join(", ")}</div>}
      {deleted.length > 0 && <div>✕ deleted: {deleted.join(", ")}</div>}
      {errors.map((e, i) => (
        <div key={i} className="red">
          ✗ {e}
        </div>
      ))}
      {restored.length + deleted.length + errors.length === 0 && <div className="dim">Nothing to undo.</div>}
      {left.length > 0 && <div className="amber">Not checkpointed, so left as they are: {left.join(", ")}</div>}
    </div>
  );
}

/** Where a run's changes without a checkpoint can be undone instead. */
export function NotCheckpointedNote({ harness, canReview }: { harness: string; canReview: boolean }) {
  if (harness === "wren") return null;
  return (
    <p className="hint amber" aria-label="Not checkpointed">
      {canReview
        ? "Changes made by this harness are not checkpointed; use REVIEW CHANGES to undo them hunk by hunk."
        : "Changes made by this harness are not checkpointed; use git to undo them."}
    </p>
  );
}

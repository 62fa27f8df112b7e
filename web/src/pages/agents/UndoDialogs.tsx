// Undoing a run's changes: the question before, and what was restored after.

import { undoAll } from "../../client/agents";
import { ConfirmDialog } from "../../ui/Dialog";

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

// What the phone's tabs share: the alert line, the confirm buttons, clearing and deleting finished
// runs, the state chip, and the model list with the choice kept on the phone.

import { useEffect, useState } from "react";
import { agentSessions, clearFinished, deleteAgent, loadThread } from "../../client/agents";
import { errorText } from "../../client/bridge";
import * as core from "../../client/core";
import { readStored, writeStored } from "../../client/storage";
import { useStore } from "../../client/store";
import type { ModelEntry } from "../../client/types";
import { stateColour } from "../agents/harnesses";
import { clearQuestion, clearResult, keepOrFirst, stateText } from "./phoneModel";

export function Alert({ text }: { text: string }) {
  return text ? (
    <p className="error-line" role="alert">
      {text}
    </p>
  ) : null;
}

/** "Cancel" and the red button that confirms. */
export function ConfirmButtons({ label, disabled = false, onCancel, onConfirm }: { label: string; disabled?: boolean; onCancel: () => void; onConfirm: () => void }) {
  return (
    <>
      <button type="button" className="btn ghost muted" onClick={onCancel}>
        Cancel
      </button>
      <button type="button" className="btn red" disabled={disabled} onClick={onConfirm}>
        {label}
      </button>
    </>
  );
}

/** "CLEAR FINISHED" for the finished runs among those listed. */
export function ClearBar({ ids, onDone }: { ids: string[]; onDone?: () => void }) {
  const [asking, setAsking] = useState(false);
  const [result, setResult] = useState("");
  const error = useStore(agentSessions, (s) => s.error);
  if (ids.length === 0 && !result) return null;
  const n = ids.length;
  return (
    <div className="phone-clear">
      {!asking && n > 0 && (
        <button type="button" className="btn ghost" onClick={() => setAsking(true)}>
          CLEAR FINISHED
        </button>
      )}
      {asking && (
        <div className="phone-confirm" role="group" aria-label="Clear finished">
          <p>{clearQuestion(n)}</p>
          <ConfirmButtons
            label={`DELETE ${n}`}
            onCancel={() => setAsking(false)}
            onConfirm={() => {
              setAsking(false);
              void clearFinished(ids).then((r) => {
                const got = r as { deleted?: number; skipped?: number } | null;
                if (got) setResult(clearResult({ deleted: Number(got.deleted ?? 0), skipped: Number(got.skipped ?? 0) }));
                onDone?.();
              });
            }}
          />
        </div>
      )}
      {result && <span className="hint"> {result}</span>}
      <Alert text={error} />
    </div>
  );
}

/** "DELETE" for one finished run, with its confirmation. */
export function DeleteControl({ id, onDeleted }: { id: string; onDeleted?: () => void }) {
  const [asking, setAsking] = useState(false);
  const [removeCopy, setRemoveCopy] = useState(false);
  const [busy, setBusy] = useState(false);
  const thread = useStore(agentSessions, (s) => s.sessions[id]?.thread);
  const error = useStore(agentSessions, (s) => s.error);
  if (!asking) {
    return (
      <button
        type="button"
        className="btn ghost red"
        onClick={(e) => {
          e.stopPropagation();
          setAsking(true);
          void loadThread(id, true);
        }}
      >
        DELETE
      </button>
    );
  }
  return (
    <div className="phone-confirm" role="group" aria-label="Delete run" onClick={(e) => e.stopPropagation()}>
      <p>Delete this run's record, timeline and screenshots? Your project files aren't touched. UNDO ALL won't be available afterwards.</p>
      {thread && !thread.removed && (
        <label className="check">
          <input type="checkbox" checked={removeCopy} onChange={(e) => setRemoveCopy(e.currentTarget.checked)} /> Also remove its working copy (branch stays)
        </label>
      )}
      <Alert text={error} />
      <ConfirmButtons
        label="DELETE RUN"
        disabled={busy}
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setBusy(true);
          void deleteAgent(id, removeCopy).then((ok) => {
            setBusy(false);
            if (ok) {
              setAsking(false);
              onDeleted?.();
            }
          });
        }}
      />
    </div>
  );
}

export function Chip({ state, mark = "" }: { state: string; mark?: string }) {
  return (
    <span className={`chip ${stateColour(state)}`}>
      {mark}
      {stateText(state)}
    </span>
  );
}

export function useModels(): { models: ModelEntry[]; error: string } {
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [error, setError] = useState("");
  useEffect(() => {
    core.listAllModels().then(
      (m) => setModels(Array.isArray(m) ? m : []),
      (e: unknown) => setError(errorText(e)),
    );
  }, []);
  return { models, error };
}

/** A choice kept under a storage key: restored while still offered, stored on every change. */
export function useStoredChoice(key: string, offered: string[]): [string, (v: string) => void] {
  const [value, setValue] = useState("");
  const joined = offered.join("\n");
  useEffect(() => {
    setValue(keepOrFirst(readStored(key), offered));
    // offered is compared by its contents
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, joined]);
  return [
    value,
    (v: string) => {
      setValue(v);
      writeStored(key, v);
    },
  ];
}

// The runs the last quit cut off: "RESUME ALL" resumes them (three at once, the rest queued by
// the back end), "DISMISS" hides them until a run is cut off later. While the automatic resume
// is still deciding, the list is asked for again every 2 s.

import { useCallback, useEffect, useState } from "react";
import { call } from "../../client/index";
import { useAlive } from "../useAlive";

export interface CutOffRun {
  id: string;
  objective: string;
  project_path: string;
  access: string;
  cut_off_at: string;
}
interface CutOff {
  runs: CutOffRun[];
  pending: boolean;
}
interface ResumeAll {
  resumed: string[];
  failed: string[];
  queued: number;
}

/** The note after RESUME ALL. */
export function resumedText(r: ResumeAll): string {
  const n = r.resumed.length;
  let text = n === 1 ? "1 run resumed." : `${n} runs resumed.`;
  if (r.queued > 0) text += ` ${r.queued} more will start as these finish.`;
  if (r.failed.length > 0) text += ` ${r.failed.length} could not be resumed: ${r.failed.join("; ")}`;
  return text;
}

export function CutOffBanner({ onResumed }: { onResumed?: () => void }) {
  const alive = useAlive();
  const [runs, setRuns] = useState<CutOffRun[]>([]);
  const [pending, setPending] = useState(false);
  const [working, setWorking] = useState(false);
  const [note, setNote] = useState("");

  const load = useCallback(async () => {
    try {
      const r = await call<CutOff>("background_cut_off");
      if (!alive.current) return;
      setRuns(r.runs);
      setPending(r.pending);
    } catch {
      if (alive.current) setRuns([]);
    }
  }, [alive]);

  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => {
    if (!pending) return;
    const t = setInterval(() => void load(), 2000);
    return () => clearInterval(t);
  }, [pending, load]);

  const resumeAll = async () => {
    setWorking(true);
    try {
      const r = await call<ResumeAll>("background_resume_all");
      if (!alive.current) return;
      setNote(resumedText(r));
      onResumed?.();
    } catch (e) {
      if (alive.current) setNote(`Could not resume: ${(e as Error).message}`);
    }
    if (!alive.current) return;
    setWorking(false);
    await load();
  };
  const dismiss = () => {
    setRuns([]);
    void call("background_dismiss_cut_off").catch(() => {});
  };

  if (runs.length === 0) return note ? <p className="hint ag-cutoff-note" role="status">{note}</p> : null;
  const one = runs.length === 1;
  return (
    <section className="ag-cutoff panel" aria-label="Cut-off runs" role="status">
      <div className="eyebrow amber">{one ? "1 run was cut off." : `${runs.length} runs were cut off.`}</div>
      <p className="hint">Morrowvane closed while {one ? "it was" : "they were"} working.</p>
      <ul className="ag-cutoff-list">
        {runs.map((r) => (
          <li key={r.id} className="dim">
            {r.objective.split("\n")[0]}
          </li>
        ))}
      </ul>
      <div className="ag-actions">
        <button type="button" className="btn" disabled={working} onClick={() => void resumeAll()}>
          ↻ RESUME ALL
        </button>
        <button type="button" className="btn ghost" disabled={working} onClick={dismiss}>
          DISMISS
        </button>
      </div>
      {note && <p className="hint">{note}</p>}
    </section>
  );
}

// The phone's HOME tab: what is running, what waits for an answer, and the latest runs.

import { useState } from "react";
import { isActive, isFinished, type AgentSessionSummary } from "../../client/agents";
import { errorText } from "../../client/bridge";
import * as core from "../../client/core";
import { usePoll } from "../../client/poll";
import { useStore } from "../../client/store";
import { approvalsFeed } from "../../client/stores";
import { Panel, Stat } from "../../ui/components";
import { ago } from "../../ui/text";
import { approvalsBanner, costText, finishedIds } from "./phoneModel";
import { Alert, ClearBar, DeleteControl, Chip } from "./PhoneParts";
import { countOf } from "../../client/format";

export function HomeTab({ onApprovals, onWatch }: { onApprovals: () => void; onWatch: (id: string) => void }) {
  const [usage, setUsage] = useState<{ cost?: number; estimated?: number; estimate_note?: string; label?: string } | null>(null);
  const [runs, setRuns] = useState<AgentSessionSummary[]>([]);
  const [error, setError] = useState("");
  const waiting = useStore(approvalsFeed, (f) => f.items.length);
  const load = () => {
    void Promise.all([core.usageSummary(), core.agentList()]).then(
      ([u, list]) => {
        setUsage(((u as { today?: unknown } | null)?.today ?? {}) as typeof usage);
        setRuns(Array.isArray(list) ? (list as AgentSessionSummary[]) : []);
        setError("");
      },
      (e: unknown) => setError(errorText(e)),
    );
  };
  usePoll(load, 4000);
  const first = runs.slice(0, 8);
  const active = runs.filter((r) => isActive(r.state)).length;
  return (
    <div className="phone-home">
      <Alert text={error} />
      {waiting > 0 && (
        <button type="button" className="btn amber phone-banner" onClick={onApprovals}>
          {approvalsBanner(waiting)}
        </button>
      )}
      <div className="phone-tiles">
        <Stat
          label="TODAY'S COST"
          color="var(--cyan)"
          value={usage ? costText(usage.cost, usage.estimated) : "…"}
          valueTitle={usage?.estimate_note ? `Estimate: ${usage.estimate_note}` : undefined}
          sub={usage?.label ?? ""}
        />
        <Stat label="RUNNING AGENTS" value={String(active)} sub={active > 0 ? "working on your computer" : "none right now"} />
      </div>
      <Panel title="AGENTS">
        {runs.length === 0 ? (
          <p className="hint">No agent sessions yet. Start one in the AGENTS tab.</p>
        ) : (
          <>
            <ClearBar ids={finishedIds(first)} onDone={load} />
            <ul className="phone-runs">
              {first.map((r) => (
                <li key={r.id}>
                  <button type="button" className="phone-run" onClick={() => onWatch(r.id)}>
                    <span className="phone-run-title">{r.objective.split("\n")[0]}</span> <Chip state={r.state} />
                    <span className="hint phone-run-line">
                      {r.model} · {countOf(r.steps, "step")} · {countOf(r.tool_calls, "tool call")} · {ago(r.started_at)}
                    </span>
                  </button>
                  {isFinished(r.state) && <DeleteControl id={r.id} onDeleted={load} />}
                </li>
              ))}
            </ul>
          </>
        )}
      </Panel>
    </div>
  );
}

// The model lab: probes models for tool calling and speed and grades them; the agents page
// starts from the best grade.

import { useEffect, useMemo, useState } from "react";
import { appStatus } from "../../client/stores";
import { useStore } from "../../client/store";
import { ConfirmDialog } from "../../ui/Dialog";
import { Panel, Toggle } from "../../ui/components";
import { modelDisplayName } from "../../ui/text";
import { useAlive } from "../useAlive";
import { canChat, type LabModel, loadLabModels, toolCapable } from "./labModels";
import { cancelLab, clearLab, lab, loadLab, runLab } from "./labStore";
import { contextText, gradeColour, shortDate, speedText, toolsMark, wakeText } from "./labView";
import "./lab.css";

export function LabPage() {
  const alive = useAlive();
  const s = useStore(lab);
  const status = useStore(appStatus, (a) => a.status);
  const disconnected = status !== null && status.connected === false;
  const [models, setModels] = useState<LabModel[] | null>(null);
  const [error, setError] = useState("");
  const [toolOnly, setToolOnly] = useState(true);
  const [cloud, setCloud] = useState(false);
  const [asking, setAsking] = useState(false);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    loadLabModels().then(
      (m) => alive.current && setModels(m),
      (e) => {
        if (!alive.current) return;
        setModels([]);
        setError(e instanceof Error ? e.message : String(e));
      },
    );
    void loadLab();
  }, [alive]);

  const rows = useMemo(
    () =>
      (models ?? []).filter((m) => canChat(m) && (m.cloud ? cloud : !toolOnly || toolCapable(m))),
    [models, cloud, toolOnly],
  );
  const capable = rows.filter(toolCapable);
  const fastest = Math.max(1, ...Object.values(s.results).map((r) => r.tokens_per_second));
  const graded = new Set(s.history.map((h) => h.model)).size;

  let empty = "";
  if (models === null) empty = "Loading models…";
  else if (rows.length === 0)
    empty = disconnected && !cloud ? "Ollama is not running, so there is nothing to test." : "No models match. Untick TOOL-CAPABLE ONLY, or install a model on the Models page.";

  return (
    <div className="pg lab-page">
      <Panel title="MODEL LAB" accent="var(--cyan)">
        <div className="lab-filters">
          <Toggle checked={toolOnly} label="TOOL-CAPABLE ONLY" onchange={setToolOnly} />
          <Toggle checked={cloud} label="INCLUDE CLOUD MODELS" onchange={setCloud} />
          <span className="hint">each probe loads the model · big models take a minute</span>
        </div>
        <div className="lab-run">
          {s.active ? (
            <>
              <button type="button" className="btn red" disabled={s.stopping} onClick={() => void cancelLab()}>
                {s.stopping ? "■ STOPPING…" : "■ STOP"}
              </button>
              <span className="lab-probing">
                probing {s.current ? modelDisplayName(s.current) : "…"} · {s.index + 1} of {s.total}
              </span>
            </>
          ) : (
            <button
              type="button"
              className="btn"
              disabled={capable.length === 0 || disconnected}
              onClick={() => void runLab(capable.map((m) => m.id))}
            >
              ▶ TEST ALL AGENT-CAPABLE · {capable.length}
            </button>
          )}
        </div>
        {cloud && rows.some((m) => m.cloud) && (
          <p className="hint">☁ Cloud rows send two tiny test prompts (a tool request and a counting task) to that model's provider.</p>
        )}
        {(s.note || error) && <p className="banner">{s.note || error}</p>}
        {empty ? (
          <p className="lab-empty">{empty}</p>
        ) : (
          <table className="lab-table">
            <thead>
              <tr>
                <th>MODEL</th>
                <th>TOOLS</th>
                <th>SPEED</th>
                <th>WAKE</th>
                <th>CONTEXT</th>
                <th>GRADE</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {rows.map((m) => {
                const r = s.results[m.id];
                const failure = s.failures[m.id];
                const mark = toolsMark(r, !!failure);
                return (
                  <tr key={m.id} className={s.active && s.current === m.id ? "lab-current" : undefined}>
                    <td>{m.cloud ? modelDisplayName(m.id) : m.id}</td>
                    <td style={{ color: mark.colour }} title={failure ?? undefined}>
                      {mark.text}
                    </td>
                    <td className="lab-speed">
                      {r ? (
                        <>
                          <span className="lab-bar" style={{ width: `${Math.round((r.tokens_per_second / fastest) * 60)}px` }} />
                          <code>{speedText(r)}</code>
                        </>
                      ) : (
                        "—"
                      )}
                    </td>
                    <td>{wakeText(r)}</td>
                    <td>{contextText(r)}</td>
                    <td style={{ color: gradeColour(r?.grade) }}>{r?.grade ?? "·"}</td>
                    <td>
                      <button type="button" className="btn sm" disabled={s.active || (disconnected && !m.cloud)} onClick={() => void runLab([m.id])}>
                        RUN
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </Panel>
      <Panel title="$ lab --explain" accent="var(--violet)">
        <pre className="lab-explain">
          {[
            "TOOLS  asks for a read_file call.",
            "  ✓ native = a real tool call · ~ text = typed it out (Morrowvane recovers these) · ✗ none",
            "SPEED  tokens/sec generating on this machine · WAKE = load + prompt time before the first token",
            "GRADE  A = native and at least 20 tokens per second · B = native · C = text only · F = cannot drive an agent",
            "The Agents page starts with your best grade (A, then B), then its known-good list.",
          ].join("\n")}
        </pre>
      </Panel>
      <Panel title="HISTORY" accent="var(--amber)">
        <button type="button" className="btn sm" onClick={() => setOpen(!open)} aria-expanded={open}>
          {open ? "▾" : "▸"} · {s.history.length} tests · {graded} models graded
        </button>
        {open &&
          (s.history.length === 0 ? (
            <p className="lab-empty">Nothing tested yet.</p>
          ) : (
            <ul className="lab-history">
              {s.history.slice(0, 80).map((h, i) => (
                <li key={`${h.model}-${h.result.tested}-${i}`}>
                  <span className="dim">{shortDate(h.result.tested)}</span> {modelDisplayName(h.model)}{" "}
                  <span style={{ color: toolsMark(h.result, false).colour }}>{toolsMark(h.result, false).text}</span>{" "}
                  {h.result.tokens_per_second.toFixed(1)} tok/s <b style={{ color: gradeColour(h.result.grade) }}>{h.result.grade}</b>
                </li>
              ))}
            </ul>
          ))}
        <button type="button" className="btn sm ghost red" disabled={s.active} onClick={() => setAsking(true)}>
          CLEAR RESULTS
        </button>
      </Panel>
      {asking && (
        <ConfirmDialog
          title="CLEAR RESULTS"
          body="Forget every grade? The Agents page falls back to its known-good list."
          confirmLabel="YES, CLEAR"
          cancelLabel="CANCEL"
          onConfirm={() => {
            setAsking(false);
            void clearLab();
          }}
          onCancel={() => setAsking(false)}
        />
      )}
    </div>
  );
}

// The phone's AGENTS tab: start a run, follow one, and the latest screenshot of a finished run.

import { useEffect, useState } from "react";
import { agentSessions, conversation, isActive, isFinished, refreshAgents, sortedSessions, stopAgent } from "../../client/agents";
import { errorText } from "../../client/bridge";
import * as core from "../../client/core";
import { call, phoneCall } from "../../client/index";
import { usePoll } from "../../client/poll";
import { readStored, writeStored } from "../../client/storage";
import { useStore } from "../../client/store";
import type { Project } from "../../client/types";
import { Panel, Spinner } from "../../ui/components";
import { ModelSelect } from "../../ui/ModelSelect";
import { ago } from "../../ui/text";
import { harnessName } from "../agents/harnesses";
import { RunView } from "../agents/RunView";
import { canStart, finishedIds, harnessOptions, isCloud, keptHarness, KEY, modelField, providerOf, startModelFor, stateText, type HarnessEntry } from "./phoneModel";
import { Alert, ClearBar, DeleteControl, Chip, useModels, useStoredChoice } from "./PhoneParts";
import { countOf } from "../../client/format";

const shots = new Map<string, string>();

/** The latest screenshot of a finished run: up to six tries, two seconds apart; kept for the page's life. */
export function useLatestShot(id: string, active: boolean): string | null {
  const [shot, setShot] = useState<string | null>(() => shots.get(id) ?? null);
  useEffect(() => {
    setShot(shots.get(id) ?? null);
    if (active || shots.has(id)) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = async (n: number) => {
      let got: string | null = null;
      try {
        const r = await call<{ data_url?: string } | null>("preview_latest_screenshot", { runId: id });
        got = r?.data_url ?? null;
      } catch {
        // A failed fetch counts as none found.
      }
      if (!live) return;
      if (got) {
        shots.set(id, got);
        setShot(got);
      } else if (n < 6) {
        timer = setTimeout(() => void attempt(n + 1), 2000);
      }
    };
    void attempt(1);
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [id, active]);
  return shot;
}

function Watch({ id, onBack, onWatch, onApprovals }: { id: string; onBack: () => void; onWatch: (id: string) => void; onApprovals: () => void }) {
  const state = useStore(agentSessions);
  const chain = conversation(id, state);
  const s = chain[chain.length - 1];
  const active = s ? isActive(s.summary.state) : true;
  const shot = useLatestShot(s?.summary.id ?? id, active);
  if (!s) {
    return (
      <div className="phone-watch">
        <button type="button" className="btn ghost" onClick={onBack}>
          ← BACK
        </button>
        <p className="hint">
          <Spinner /> starting…
        </p>
      </div>
    );
  }
  const sm = s.summary;
  const web = s.events.some((e) => e.event.type === "note" && typeof e.event.text === "string" && e.event.text.startsWith("🌐 WEB"));
  return (
    <div className="phone-watch">
      <div className="phone-bar">
        <button type="button" className="btn ghost" onClick={onBack}>
          ← BACK
        </button>
        <Chip state={sm.state} mark={active ? "● " : sm.state === "interrupted" ? "◐ " : ""} />
        {web && (
          <span className="chip" title="This run may fetch web pages">
            🌐 WEB
          </span>
        )}
        {active && (
          <button type="button" className="btn red" onClick={() => void stopAgent(sm.id)}>
            STOP
          </button>
        )}
        {isFinished(sm.state) && <DeleteControl id={sm.id} onDeleted={onBack} />}
      </div>
      {sm.state === "waiting_approval" && (
        <button type="button" className="btn amber phone-banner" onClick={onApprovals}>
          ✋ THE AGENT IS WAITING FOR YOUR APPROVAL →
        </button>
      )}
      {shot && <img className="phone-shot" src={shot} alt="Latest screenshot of the page" />}
      <RunView id={sm.id} onSelect={(next) => (next ? onWatch(next) : onBack())} />
    </div>
  );
}

function Choice({ label, value, options, onChange }: { label: string; value: string; options: { id: string; label: string }[]; onChange: (v: string) => void }) {
  return (
    <label className="field-row">
      <span className="label">{label}</span>
      <select className="field" value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        {options.map((o) => (
          <option key={o.id} value={o.id}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

export function AgentsTab({ watching, onWatch, onApprovals }: { watching: string | null; onWatch: (id: string | null) => void; onApprovals: () => void }) {
  const { models, error: modelsError } = useModels();
  const [projects, setProjects] = useState<Project[]>([]);
  const [listError, setListError] = useState("");
  const [known, setKnown] = useState<HarnessEntry[]>([]);
  const [harness, setHarnessState] = useState(() => keptHarness(readStored(KEY.harness), []));
  const [project, setProject] = useStoredChoice(KEY.project, projects.map((p) => p.id));
  const [agentModel, setAgentModel] = useStoredChoice(KEY.agentModel, models.map((m) => m.id));
  const [localModel, setLocalModel] = useState("");
  const [typed, setTyped] = useState("");
  const [ownBranch, setOwnBranchState] = useState(() => readStored(KEY.ownBranch) === "1");
  const [objective, setObjective] = useState("");
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState("");
  const sessions = useStore(agentSessions);

  useEffect(() => {
    core.listProjects().then(
      (p) => setProjects(Array.isArray(p) ? p : []),
      (e: unknown) => setListError(errorText(e)),
    );
    call<HarnessEntry[]>("agent_harnesses").then(
      (h) => {
        const list = Array.isArray(h) ? h : [];
        setKnown(list);
        setHarnessState(keptHarness(readStored(KEY.harness), list));
      },
      () => {},
    );
  }, []);
  usePoll(() => void refreshAgents(), watching ? 2000 : 3000);

  const setHarness = (h: string) => {
    setHarnessState(h);
    writeStored(KEY.harness, h);
  };
  const setOwnBranch = (on: boolean) => {
    setOwnBranchState(on);
    writeStored(KEY.ownBranch, on ? "1" : "0");
  };

  if (watching) return <Watch id={watching} onBack={() => onWatch(null)} onWatch={onWatch} onApprovals={onApprovals} />;

  const field = modelField(harness);
  const local = models.filter((m) => m.source === "local");
  const picked = field === "all" ? agentModel : localModel;
  const model = startModelFor(harness, picked, typed);
  const options = harnessOptions(known);
  const ready = canStart({ project, objective, harness, model, starting });
  const start = async () => {
    if (!ready) return;
    setStarting(true);
    setStartError("");
    try {
      const id = await phoneCall<string>("remote_agent_start", { projectId: project, model, objective: objective.trim(), harness, ownBranch });
      setObjective("");
      await refreshAgents();
      onWatch(id);
    } catch (e) {
      setStartError(errorText(e));
    } finally {
      setStarting(false);
    }
  };
  const list = sortedSessions(sessions).slice(0, 12);

  return (
    <div className="phone-agents">
      <Panel title="NEW AGENT">
        <Alert text={listError || modelsError} />
        {projects.length === 0 ? (
          <p className="hint">No projects are saved on the computer yet. Add a folder in Projects on the computer first.</p>
        ) : (
          <>
            <Choice label="PROJECT" value={project} options={projects.map((p) => ({ id: p.id, label: p.name }))} onChange={setProject} />
            {options.length > 1 && <Choice label="HARNESS" value={harness} options={options} onChange={setHarness} />}
            <div className="field-row">
              <span className="label">MODEL</span>
              {field === "all" && <ModelSelect value={agentModel} choices={models} onpick={setAgentModel} />}
              {field === "none" && <p className="hint">Gemini CLI runs on the Google account it is signed in to on the computer.</p>}
              {field === "text" && (
                <input
                  className="field"
                  aria-label="Model"
                  value={typed}
                  placeholder={harness === "opencode" ? "provider/model (empty = its default)" : "model (empty = its default)"}
                  onChange={(e) => setTyped(e.currentTarget.value)}
                />
              )}
              {field === "local" && <ModelSelect value={localModel} choices={local} auto="Signed-in account" onpick={setLocalModel} />}
            </div>
            {harness === "wren" && isCloud(agentModel, models) && (
              <p className="hint amber">☁ Cloud model — file contents the agent reads and command output are sent to {providerOf(agentModel, models)}.</p>
            )}
            {harness !== "wren" && (
              <p className="hint amber">
                ☁ Project content the agent reads may be sent to {harnessName(harness)}'s provider. It cannot stop to ask, so it runs read only unless Settings → Agent defaults allows more.
              </p>
            )}
            <label className="check">
              <input type="checkbox" checked={ownBranch} onChange={(e) => setOwnBranch(e.currentTarget.checked)} /> <b>OWN BRANCH</b> — work in a separate git copy; your folder is not touched. Needs a git project.
            </label>
            <label className="field-row">
              <span className="label">WHAT SHOULD IT DO?</span>
              <textarea className="field" rows={4} value={objective} placeholder="Describe the task…" onChange={(e) => setObjective(e.currentTarget.value)} />
            </label>
            <button type="button" className="btn" disabled={!ready} onClick={() => void start()}>
              {starting && <Spinner />} START AGENT
            </button>
            <Alert text={startError} />
            <p className="hint">It uses the access mode saved on the computer (Settings → Agent defaults). Writes and commands still ask you in the APPROVALS tab.</p>
          </>
        )}
      </Panel>
      <Panel title="SESSIONS">
        <ClearBar ids={finishedIds(list.map((s) => s.summary))} />
        {finishedIds(list.map((s) => s.summary)).length === 0 && <Alert text={sessions.error} />}
        {list.length === 0 ? (
          <p className="hint">No agent sessions yet.</p>
        ) : (
          <ul className="phone-runs">
            {list.map(({ summary: r }) => (
              <li key={r.id}>
                <button type="button" className="phone-run" onClick={() => onWatch(r.id)}>
                  <span className="phone-run-title">{r.objective.split("\n")[0]}</span>
                  <span className="hint phone-run-line">
                    {stateText(r.state)} · {r.model || harnessName(r.harness)} · {countOf(r.steps, "step")} · {ago(r.started_at)}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </Panel>
    </div>
  );
}

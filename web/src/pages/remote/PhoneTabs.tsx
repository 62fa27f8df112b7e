// The phone page's four tabs: HOME, APPROVE, CHAT and AGENTS, and the pieces HOME and AGENTS share.

import { useEffect, useRef, useState } from "react";
import {
  agentSessions,
  clearFinished,
  conversation,
  deleteAgent,
  isActive,
  isFinished,
  loadThread,
  refreshAgents,
  sortedSessions,
  stopAgent,
  type AgentSessionSummary,
} from "../../client/agents";
import { errorText } from "../../client/bridge";
import * as core from "../../client/core";
import { call, channel, phoneCall } from "../../client/index";
import { usePoll } from "../../client/poll";
import { readStored, writeStored } from "../../client/storage";
import { useStore } from "../../client/store";
import { approvalsFeed } from "../../client/stores";
import type { ModelEntry, Project } from "../../client/types";
import { Markdown, Panel, Spinner, Stat } from "../../ui/components";
import { ModelSelect } from "../../ui/ModelSelect";
import { ago } from "../../ui/text";
import { AnswerButtons } from "../agents/AnswerButtons";
import { harnessName, stateColour, waitingText } from "../agents/harnesses";
import { RunView } from "../agents/RunView";
import {
  approvalsBanner,
  approvalTitle,
  canStart,
  clearQuestion,
  clearResult,
  costText,
  cutDetail,
  finishedIds,
  foldChat,
  harnessOptions,
  history,
  isCloud,
  keepOrFirst,
  keptHarness,
  KEY,
  modelField,
  providerOf,
  startModelFor,
  stateText,
  type ApprovalItem,
  type HarnessEntry,
  type PhoneMessage,
} from "./phoneModel";

function Alert({ text }: { text: string }) {
  return text ? (
    <p className="error-line" role="alert">
      {text}
    </p>
  ) : null;
}

/** "Cancel" and the red button that confirms. */
function ConfirmButtons({ label, disabled = false, onCancel, onConfirm }: { label: string; disabled?: boolean; onCancel: () => void; onConfirm: () => void }) {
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

function Chip({ state, mark = "" }: { state: string; mark?: string }) {
  return (
    <span className={`chip ${stateColour(state)}`}>
      {mark}
      {stateText(state)}
    </span>
  );
}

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
                      {r.model} · {r.steps} steps · {r.tool_calls} tool calls · {ago(r.started_at)}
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

// The phone may deny a flow's shell step but not allow it: nobody at the computer would see it run.
const SHELL_ON_COMPUTER = "Approve shell steps on the computer.";

export function ApproveTab() {
  const feed = useStore(approvalsFeed);
  const [now, setNow] = useState(Date.now());
  usePoll(() => setNow(Date.now()), 1000, { now: false });
  const items = feed.items as ApprovalItem[];
  return (
    <div className="phone-approve">
      {items.length === 0 ? (
        <Panel title="APPROVALS">
          <p className="hint">Nothing is waiting for you. When an agent wants to write a file or run a command, it shows up here.</p>
        </Panel>
      ) : (
        items.map((a) => {
          const since = Date.parse(a.since ?? "");
          return (
            <Panel key={a.id} title={approvalTitle(a)} accent="var(--amber)">
              <div className="phone-approval" data-id={a.id}>
                <div>{a.source}</div>
                {Number.isFinite(since) && <div className="hint">waiting {waitingText(now - since)}</div>}
                <pre className="dim">{cutDetail(a.detail ?? "")}</pre>
                <AnswerButtons id={a.id} denyOnly={a.kind === "shell" ? SHELL_ON_COMPUTER : undefined} />
              </div>
            </Panel>
          );
        })
      )}
      <Alert text={feed.error} />
      <p className="hint">
        Approving here is the same as approving on the computer. Read only, Ask and Auto modes are decided on the computer and cannot be changed from this screen.
      </p>
    </div>
  );
}

function useModels(): { models: ModelEntry[]; error: string } {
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
function useStoredChoice(key: string, offered: string[]): [string, (v: string) => void] {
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

export function ChatTab() {
  const { models, error: listError } = useModels();
  const [model, setModel] = useStoredChoice(KEY.model, models.map((m) => m.id));
  const [chatId, setChatId] = useState(() => crypto.randomUUID());
  const [messages, setMessages] = useState<PhoneMessage[]>([]);
  const [text, setText] = useState("");
  const [running, setRunning] = useState(false);
  const end = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    // Braced: newer browsers answer a scroll with a promise, which is no effect clean-up.
    end.current?.scrollIntoView?.({ block: "end" });
  }, [messages]);
  const cloud = model !== "" && isCloud(model, models);
  const provider = providerOf(model, models);
  const label = models.find((m) => m.id === model)?.label ?? model;

  const send = async () => {
    const t = text.trim();
    if (!t || !model || running) return;
    const sent = history(messages, t);
    const at = messages.length + 1;
    setMessages([...messages, { role: "user", content: t, error: false }, { role: "assistant", content: "", error: false }]);
    setText("");
    setRunning(true);
    const fold = (f: (m: PhoneMessage) => PhoneMessage) =>
      setMessages((list) => list.map((m, i) => (i === at ? f(m) : m)));
    const ch = channel<{ type?: unknown; text?: unknown; message?: unknown }>((ev) => fold((m) => foldChat(m, ev)));
    try {
      await core.chatSend(chatId, model, sent, {}, ch);
    } catch (e) {
      // STOP ends the answer where it stands; anything else replaces it with the failure.
      if ((e as { name?: string })?.name !== "AbortError") fold((m) => ({ ...m, content: errorText(e), error: true }));
    } finally {
      setRunning(false);
    }
  };
  const stop = () => void core.chatCancel(chatId).catch(() => {});

  return (
    <div className="phone-chat">
      <Alert text={listError} />
      <ModelSelect value={model} choices={models} onpick={setModel} />
      {cloud && <p className="hint amber">☁ Cloud model — your messages are sent to {provider}.</p>}
      <button
        type="button"
        className="btn ghost"
        disabled={messages.length === 0 && !running}
        onClick={() => {
          if (running) stop();
          setMessages([]);
          setChatId(crypto.randomUUID());
        }}
      >
        NEW
      </button>
      <div className="phone-thread" aria-label="Conversation">
        {messages.length === 0 ? (
          <p className="hint">
            {cloud ? `Cloud model via ${provider}. Your messages are sent to ${provider}.` : "Local models run on your computer. Nothing leaves it."}
          </p>
        ) : (
          messages.map((m, i) => (
            <div key={i} className={`phone-msg ${m.role}${m.error ? " red" : ""}`}>
              <div className="eyebrow">{m.role === "user" ? "YOU" : "MODEL"}</div>
              {m.role === "user" || m.error ? <p>{m.content}</p> : m.content === "" ? <Spinner /> : <Markdown text={m.content} />}
            </div>
          ))
        )}
        <div ref={end} />
      </div>
      <textarea
        className="field"
        rows={2}
        aria-label="Message"
        value={text}
        disabled={!model}
        placeholder={`Message ${label || "a model"}…`}
        onChange={(e) => setText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void send();
          }
        }}
      />
      {running ? (
        <button type="button" className="btn red" onClick={stop}>
          STOP
        </button>
      ) : (
        <button type="button" className="btn" disabled={!text.trim() || !model} onClick={() => void send()}>
          SEND
        </button>
      )}
    </div>
  );
}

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
                    {stateText(r.state)} · {r.model || harnessName(r.harness)} · {r.steps} steps · {ago(r.started_at)}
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

// The arena: PROMPTS puts one prompt to two to six models in turn and lets the user crown one;
// AGENTS gives one objective to two or three agents in their own worktrees (AgentArena).

import { Fragment, useEffect, useMemo, useState } from "react";
import { appStatus } from "../../client/stores";
import { useStore } from "../../client/store";
import { Markdown, Panel, Seg } from "../../ui/components";
import { ModelSelect } from "../../ui/ModelSelect";
import { modelDisplayName } from "../../ui/text";
import { canChat, type LabModel, loadLabModels } from "../lab/labModels";
import { shortDate } from "../lab/labView";
import { useAlive } from "../useAlive";
import { AgentArena } from "./AgentArena";
import { arena, type Contender, crown, deleteFight, fight, loadLog, picksReady, picksRepeat, stopFight, tally } from "./modelArena";
import "./arena.css";

type Mode = "prompts" | "agents";
let keptMode: Mode = "prompts";

function statusText(c: Contender): string {
  if (c.state === "done") return `${c.seconds.toFixed(1)}s · ${c.tps.toFixed(1)} tok/s · ${c.tokens} tokens`;
  if (c.state === "queued") return "waiting for its turn";
  if (c.state === "running") return `running · ${c.text.length} chars`;
  if (c.state === "skipped") return "stopped before it ran";
  return "failed";
}

export function ArenaPage() {
  const [mode, setModeState] = useState<Mode>(keptMode);
  const setMode = (m: Mode) => {
    keptMode = m;
    setModeState(m);
  };
  return (
    <div className="pg arena-page">
      <Seg<Mode> label="Arena mode" value={mode} options={[{ value: "prompts", label: "PROMPTS" }, { value: "agents", label: "AGENTS" }]} onchange={setMode} />
      {mode === "prompts" ? <ModelArena /> : <AgentArena />}
    </div>
  );
}

function ModelArena() {
  const alive = useAlive();
  const s = useStore(arena);
  const status = useStore(appStatus, (a) => a.status);
  const disconnected = status !== null && status.connected === false;
  const [models, setModels] = useState<LabModel[]>([]);
  const [open, setOpen] = useState(true);

  useEffect(() => {
    loadLabModels().then(
      (all) => {
        if (!alive.current) return;
        const chat = all.filter(canChat);
        setModels(chat);
        const st = arena.get();
        if (st.picks.every((p) => !p) && chat.length >= 2) arena.patch({ picks: [chat[0]!.id, chat[1]!.id] });
      },
      () => {},
    );
    void loadLog();
  }, [alive]);

  const setPick = (i: number, id: string) => arena.patch({ picks: s.picks.map((p, k) => (k === i ? id : p)) });
  const canFight = !s.fighting && picksReady(s.picks) && s.prompt.trim() !== "" && !disconnected;
  const clouds = [...new Set(s.picks.map((p) => models.find((m) => m.id === p)).filter((m) => m?.cloud).map((m) => m!.provider))];
  const choices = useMemo(() => models.map((m) => m.entry), [models]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key === "Enter" && canFight) {
        e.preventDefault();
        void fight();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const log = tally(s.log);
  return (
    <>
      {s.error && <p className="banner">{s.error}</p>}
      <Panel title="MODEL ARENA" accent="var(--red)">
        <div className="arena-picks">
          {s.picks.map((p, i) => (
            <div key={i} className="arena-pick">
              <ModelSelect label={`Model ${i + 1}`} value={p} choices={choices} decorate={(m) => modelDisplayName(m.id)} disabled={s.fighting} onpick={(id) => setPick(i, id)} />
              {s.picks.length > 2 && (
                <button type="button" className="btn sm ghost red" disabled={s.fighting} aria-label={`Remove model ${i + 1}`} onClick={() => arena.patch({ picks: s.picks.filter((_, k) => k !== i) })}>
                  ✕
                </button>
              )}
            </div>
          ))}
          {s.picks.length < 6 && (
            <button type="button" className="btn sm ghost" disabled={s.fighting} onClick={() => arena.patch({ picks: [...s.picks, ""] })}>
              + MODEL
            </button>
          )}
          <span className="dim">{s.picks.length} of 2–6</span>
        </div>
        {picksRepeat(s.picks) && <p className="banner">The same model is picked twice. Pick different ones.</p>}
        <textarea
          className="field arena-prompt"
          aria-label="Prompt"
          placeholder="One prompt for every model…"
          value={s.prompt}
          disabled={s.fighting}
          onChange={(e) => arena.patch({ prompt: e.target.value })}
        />
        <div className="arena-actions">
          {s.fighting ? (
            <button type="button" className="btn red" disabled={s.stopping} onClick={() => void stopFight()}>
              {s.stopping ? "■ STOPPING…" : "■ STOP"}
            </button>
          ) : (
            <button type="button" className="btn" disabled={!canFight} onClick={() => void fight()}>
              ⚔ FIGHT
            </button>
          )}
          {clouds.length > 0 && <span className="hint">☁ Your prompt is sent to {clouds.join(" and ")}.</span>}
        </div>
      </Panel>
      {s.contenders.length === 0 ? (
        <pre className="arena-rules">
          {"$ arena --rules\n  same prompt, same settings, one model at a time.\n  read the answers, check the speed, crown the best: results stay on this machine."}
        </pre>
      ) : (
        <div className="arena-cards">
          {s.contenders.map((c, i) => (
            <Fragment key={`${c.model}-${i}`}>
              {i > 0 && <div className="arena-vs">VS</div>}
              <div className={`arena-card ${c.state}`}>
                {s.winner === c.model && <div className="arena-winner">♛ WINNER</div>}
                <div className="arena-model">{modelDisplayName(c.model)}</div>
                <div className="dim arena-status">{statusText(c)}</div>
                <div className="arena-answer">
                  {c.error ? (
                    <p className="red">{c.error}</p>
                  ) : c.text ? (
                    <Markdown text={c.text} />
                  ) : c.state === "running" ? (
                    <p className="dim">thinking…</p>
                  ) : null}
                </div>
                {c.state === "done" && !s.fighting && (
                  <button type="button" className="btn sm amber" onClick={() => void crown(c.model)}>
                    {s.winner === c.model ? "♛ CROWNED" : "CROWN"}
                  </button>
                )}
              </div>
            </Fragment>
          ))}
        </div>
      )}
      <Panel title={`RESULTS LOG · ${s.log.length} fights`} accent="var(--amber)">
        <button type="button" className="btn sm ghost" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? "▾" : "▸"}
        </button>
        {open &&
          (s.log.length === 0 ? (
            <p className="dim">No fights yet.</p>
          ) : (
            <>
              <div className="arena-tally">
                {log.map((t) => (
                  <span key={t.model} className={t.wins > 0 ? "mint" : "dim"}>
                    {modelDisplayName(t.model)} · {t.wins}/{t.fights}
                  </span>
                ))}
              </div>
              <ul className="arena-log">
                {s.log.map((r) => (
                  <li key={r.id}>
                    <span className="dim">{shortDate(r.at)}</span> {r.prompt}
                    <div className="arena-log-entries">
                      {r.entries.map((e, k) => (
                        <span key={k}>
                          {r.winner === e.model ? "♛ " : ""}
                          {modelDisplayName(e.model)} · {e.state === "done" ? `${e.seconds.toFixed(1)}s · ${e.tokens_per_second.toFixed(1)} tok/s` : e.state}
                        </span>
                      ))}
                    </div>
                    <button type="button" className="btn sm ghost red" aria-label="Delete this fight" onClick={() => void deleteFight(r.id)}>
                      ✕
                    </button>
                  </li>
                ))}
              </ul>
              <button type="button" className="btn sm ghost red" onClick={() => void deleteFight(null)}>
                CLEAR LOG
              </button>
            </>
          ))}
      </Panel>
    </>
  );
}

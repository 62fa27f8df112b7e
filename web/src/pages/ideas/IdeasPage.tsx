// Idea Wren: three reels (domain, twist, constraint) rolled from a seed, which a model turns
// into a project idea that can go to the agents page or become a flow.

import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { call, channel, errorText } from "../../client/index";
import { appStatus, handoff } from "../../client/stores";
import { useStore } from "../../client/store";
import { Panel } from "../../ui/components";
import { modelDisplayName } from "../../ui/text";
import { canChat, type LabModel, loadLabModels } from "../lab/labModels";
import { useAlive } from "../useAlive";
import { buildObjective, defaultIdeaModel, ideaBody, ideaFlow, ideaTitle } from "./ideaModel";
import "./ideas.css";

interface Idea {
  id: string;
  seed: string;
  picks: string[];
  model: string;
  text: string;
  done: boolean;
  error: string;
}

const BLANK = "—";
const reducedMotion = () => typeof window !== "undefined" && !!window.matchMedia?.("(prefers-reduced-motion: reduce)").matches;
const newId = () => (typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`);

// The ideas outlive a visit to the page.
let kept: Idea[] = [];

export function IdeasPage() {
  const alive = useAlive();
  const navigate = useNavigate();
  const status = useStore(appStatus, (a) => a.status);
  const disconnected = status !== null && status.connected === false;
  const [models, setModels] = useState<LabModel[]>([]);
  const [model, setModel] = useState("");
  const [names, setNames] = useState<string[]>(["DOMAIN", "TWIST", "CONSTRAINT"]);
  const [reels, setReels] = useState<string[][]>([[], [], []]);
  const [values, setValues] = useState<string[]>([BLANK, BLANK, BLANK]);
  const [locked, setLocked] = useState<boolean[]>([false, false, false]);
  const [spinning, setSpinning] = useState<boolean[]>([false, false, false]);
  const [custom, setCustom] = useState(false);
  const [seed, setSeed] = useState("");
  const [rolling, setRolling] = useState(false);
  const [editing, setEditing] = useState<number | null>(null);
  const [draft, setDraft] = useState("");
  const [ideas, setIdeasState] = useState<Idea[]>(kept);
  const [generating, setGenerating] = useState<string | null>(null);
  const [banner, setBanner] = useState("");
  const [copied, setCopied] = useState("");
  const timers = useRef<number[]>([]);

  const setIdeas = useCallback((f: (prev: Idea[]) => Idea[]) => {
    setIdeasState((prev) => {
      kept = f(prev);
      return kept;
    });
  }, []);

  const later = (ms: number, fn: () => void) => {
    timers.current.push(window.setTimeout(fn, ms));
  };
  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);

  // Shows a roll: unlocked reels spin and stop one after another.
  const show = useCallback(
    (picks: string[], lockedNow: boolean[]) => {
      const wait = reducedMotion() ? 0 : 1300;
      const step = reducedMotion() ? 0 : 550;
      const order = [0, 1, 2].filter((i) => !lockedNow[i]);
      setSpinning(lockedNow.map((l) => !l));
      order.forEach((reel, k) =>
        later(wait + k * step, () => {
          if (!alive.current) return;
          setValues((v) => v.map((x, i) => (i === reel ? (picks[i] ?? x) : x)));
          setSpinning((s) => s.map((x, i) => (i === reel ? false : x)));
        }),
      );
      later(wait + Math.max(0, order.length - 1) * step, () => alive.current && setRolling(false));
      setCustom(lockedNow.some(Boolean));
    },
    [alive],
  );

  const roll = useCallback(
    async (withSeed: string | null = null): Promise<string[] | null> => {
      if (rolling) return null;
      setRolling(true);
      try {
        const r = await call<{ seed: string; picks: string[] }>("idea_roll", {
          seed: withSeed,
          locked: locked.map((l, i) => (l ? values[i] : null)),
        });
        if (!alive.current) return null;
        setSeed(r.seed);
        show(r.picks, locked);
        return r.picks;
      } catch (e) {
        setRolling(false);
        setBanner(errorText(e));
        return null;
      }
    },
    [rolling, locked, values, alive, show],
  );

  useEffect(() => {
    (async () => {
      try {
        const [list, stored, reelInfo] = await Promise.all([
          loadLabModels().catch(() => [] as LabModel[]),
          call("get_setting", { key: "idea_model" }).catch(() => null),
          call<{ names: string[]; reels: string[][] }>("idea_reels"),
        ]);
        if (!alive.current) return;
        const chat = list.filter(canChat);
        setModels(chat);
        setModel(defaultIdeaModel(chat, stored));
        setNames(reelInfo.names);
        setReels(reelInfo.reels);
        const first = await call<{ seed: string; picks: string[] }>("idea_roll", { seed: null, locked: null });
        if (!alive.current) return;
        setSeed(first.seed);
        setValues(first.picks);
      } catch (e) {
        if (alive.current) setBanner(errorText(e));
      }
    })();
  }, [alive]);

  const pickModel = (id: string) => {
    setModel(id);
    void call("set_setting", { key: "idea_model", value: id }).catch(() => {});
  };

  const setReel = (i: number, value: string) => {
    setValues((v) => v.map((x, k) => (k === i ? value : x)));
    setCustom(true);
  };

  const respin = (i: number) => {
    if (locked[i] || rolling || spinning[i]) return;
    const items = reels[i] ?? [];
    const others = items.filter((x) => x !== values[i]);
    if (others.length === 0) return;
    setSpinning((s) => s.map((x, k) => (k === i ? true : x)));
    later(1000, () => {
      if (!alive.current) return;
      setReel(i, others[Math.floor(Math.random() * others.length)] as string);
      setSpinning((s) => s.map((x, k) => (k === i ? false : x)));
    });
  };

  const canWren = !rolling && !generating && !disconnected && !!model && values.every((v) => v !== BLANK) && !spinning.some(Boolean);

  const wren = async (picks: string[] = values) => {
    if (!model || generating) return;
    const idea: Idea = { id: newId(), seed, picks: [...picks], model, text: "", done: false, error: "" };
    setIdeas((prev) => [idea, ...prev]);
    setGenerating(idea.id);
    const patch = (f: (i: Idea) => Idea) => setIdeas((prev) => prev.map((x) => (x.id === idea.id ? f(x) : x)));
    const ch = channel<{ type: string; text?: string; message?: string }>((ev) => {
      if (ev.type === "token" && ev.text) patch((i) => ({ ...i, text: i.text + ev.text }));
      else if (ev.type === "error") patch((i) => ({ ...i, error: ev.message ?? "" }));
    });
    try {
      await call("idea_generate", { genId: idea.id, req: { model, picks }, onEvent: ch });
    } catch (e) {
      patch((i) => ({ ...i, error: errorText(e) }));
    }
    patch((i) => ({ ...i, done: true }));
    if (alive.current) setGenerating(null);
  };

  const rollAndWren = async () => {
    const picks = await roll();
    if (!picks) return;
    later(reducedMotion() ? 0 : 1300 + 2 * 550, () => void wren(picks));
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.metaKey || e.ctrlKey;
      if (mod && e.shiftKey && (e.key === "R" || e.key === "r")) {
        e.preventDefault();
        void roll();
      } else if (mod && e.key === "Enter" && canWren) {
        e.preventDefault();
        void wren();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const sendToFlows = async (idea: Idea) => {
    try {
      const projects = await call<{ path: string }[]>("list_projects").catch(() => []);
      const current = await call<{ name?: string; nodes?: unknown[] } | null>("flow_autosave_get").catch(() => null);
      if (current && Array.isArray(current.nodes) && current.nodes.length > 1)
        await call("flow_save", { flow: { ...current, name: `${current.name ?? "Untitled flow"} (before idea)` }, openedFrom: null, overwrite: true });
      await call("flow_autosave_set", { flow: ideaFlow(idea.text, projects[0]?.path ?? "") });
      navigate("/flows");
    } catch (e) {
      setBanner(`Could not open the flow: ${errorText(e)}`);
    }
  };

  const cloudModel = models.find((m) => m.id === model && m.cloud);

  return (
    <div className="pg ideas-page">
      {banner && <p className="banner">{banner}</p>}
      <Panel title="IDEA WREN" accent="var(--amber)">
        <label className="ideas-model">
          Model for the idea{" "}
          <select aria-label="Model for the idea" value={model} onChange={(e) => pickModel(e.target.value)}>
            {models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.cloud ? modelDisplayName(m.id) : m.id}
              </option>
            ))}
          </select>
        </label>
        {cloudModel && <p className="hint">☁ The three reel values are sent to {cloudModel.provider} to write the idea.</p>}
        <div className="ideas-reels">
          {[0, 1, 2].map((i) => {
            const items = reels[i] ?? [];
            const at = items.indexOf(values[i] ?? "");
            const prev = at >= 0 ? items[(at + items.length - 1) % items.length] : "";
            const next = at >= 0 ? items[(at + 1) % items.length] : "";
            return (
              <div key={i} className={`ideas-reel${spinning[i] ? " spinning" : ""}`} data-reel={i}>
                <div className="ideas-reel-title">╔═ {names[i]} ═╗</div>
                <div className="dim">{prev}</div>
                {editing === i ? (
                  <input
                    className="field"
                    aria-label={`your ${names[i]}`}
                    placeholder={`your ${names[i]}`}
                    autoFocus
                    value={draft}
                    onChange={(e) => setDraft(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") {
                        if (draft.trim()) setReel(i, draft);
                        setEditing(null);
                      } else if (e.key === "Escape") setEditing(null);
                    }}
                    onBlur={() => {
                      if (draft.trim()) setReel(i, draft);
                      setEditing(null);
                    }}
                  />
                ) : (
                  <button type="button" className="ideas-value" onClick={() => (setDraft(""), setEditing(i))}>
                    {spinning[i] ? "…" : values[i]}
                  </button>
                )}
                <div className="dim">{next}</div>
                <div className="ideas-reel-tools">
                  <select
                    aria-label={`Pick a ${names[i]}`}
                    value=""
                    onChange={(e) => {
                      if (e.target.value === "\u0000own") {
                        setDraft("");
                        setEditing(i);
                      } else if (e.target.value) setReel(i, e.target.value);
                    }}
                  >
                    <option value="">▾ pick…</option>
                    {items.map((x) => (
                      <option key={x} value={x}>
                        {x}
                      </option>
                    ))}
                    <option value={"\u0000own"}>Type your own…</option>
                  </select>
                  <button type="button" className="btn sm ghost" disabled={locked[i] || rolling || spinning[i]} onClick={() => respin(i)} aria-label={`Respin ${names[i]}`}>
                    🎲
                  </button>
                  <button
                    type="button"
                    className="btn sm ghost"
                    title={locked[i] ? "Locked: rerolls keep this value" : "Lock this reel"}
                    aria-pressed={locked[i]}
                    onClick={() => setLocked((l) => l.map((x, k) => (k === i ? !x : x)))}
                  >
                    {locked[i] ? "🔒" : "🔓"}
                  </button>
                </div>
              </div>
            );
          })}
        </div>
        {custom && <p className="ideas-custom">✎ custom reels</p>}
        <div className="ideas-actions">
          <label>
            seed 0x
            <input
              className="field ideas-seed"
              aria-label="Seed"
              value={seed}
              maxLength={16}
              onChange={(e) => setSeed(e.target.value.replace(/[^0-9a-fA-F]/g, "").slice(0, 16))}
              onKeyDown={(e) => e.key === "Enter" && void roll(seed)}
            />
          </label>
          <button type="button" className="btn" disabled={rolling} onClick={() => void roll()}>
            🎲 REROLL REELS
          </button>
          <button type="button" className="btn sm ghost" disabled={rolling} onClick={() => void roll()} aria-label="PULL">
            PULL
          </button>
          <button type="button" className="btn amber" disabled={!canWren} onClick={() => void wren()}>
            ⚡ WREN IT
          </button>
          <button type="button" className="btn ghost" disabled={rolling || !!generating || disconnected || !model} onClick={() => void rollAndWren()}>
            ROLL &amp; WREN
          </button>
          {generating && <span className="dim">wrening with {modelDisplayName(model)}…</span>}
        </div>
      </Panel>
      {ideas.length === 0 ? (
        <pre className="ideas-empty">
          {`$ idea-wren --seed 0x${seed}\n  spin the reels until you like them (or type your own), then wren.\n  your model turns domain × twist × constraint into something you could build tonight.`}
        </pre>
      ) : (
        ideas.map((idea) => {
          const title = ideaTitle(idea.text, idea.done);
          const cloud = idea.model.includes("::");
          return (
            <Panel key={idea.id} title="IDEA" accent="var(--mint)">
              <div className="dim ideas-meta">
                seed 0x{idea.seed} · {idea.picks.join(" × ")} · {cloud ? "☁ " : ""}
                {cloud ? modelDisplayName(idea.model).slice(2) : idea.model}
              </div>
              <h3 className="ideas-title">{title ? title.toUpperCase() : !idea.error && !idea.done ? "wrening…" : ""}</h3>
              <pre className="ideas-body">
                {ideaBody(idea.text)}
                {!idea.done && "▌"}
              </pre>
              {idea.error && <p className="ideas-error">✗ {idea.error}</p>}
              {!idea.done && generating === idea.id && (
                <button type="button" className="btn sm red" onClick={() => void call("idea_cancel", { genId: idea.id }).catch(() => {})}>
                  ■ STOP
                </button>
              )}
              {idea.done && idea.text && (
                <div className="ideas-card-actions">
                  <button
                    type="button"
                    className="btn sm ghost"
                    onClick={() => {
                      void navigator.clipboard?.writeText(idea.text).catch(() => {});
                      setCopied(idea.id);
                      later(1200, () => alive.current && setCopied(""));
                    }}
                  >
                    {copied === idea.id ? "COPIED" : "COPY"}
                  </button>
                  <button type="button" className="btn sm ghost" onClick={() => void sendToFlows(idea)}>
                    SEND TO FLOWS
                  </button>
                  <button
                    type="button"
                    className="btn sm"
                    onClick={() => {
                      handoff.set({ agentObjective: buildObjective(idea.text) });
                      navigate("/agents");
                    }}
                  >
                    BUILD IT ▸
                  </button>
                </div>
              )}
            </Panel>
          );
        })
      )}
    </div>
  );
}

export function forgetIdeasForTests(): void {
  kept = [];
}

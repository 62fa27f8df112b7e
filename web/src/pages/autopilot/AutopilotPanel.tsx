// The AUTOPILOT settings panel: the active mode, each mode's rules, and a mode or a pinned model
// per task, with the picks that the rules give right now.

import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../../client/index";
import { listAllModels } from "../../client/core";
import type { ModelEntry } from "../../client/types";
import { Panel, Seg, Toggle } from "../../ui/components";
import { ModelSelect } from "../../ui/ModelSelect";
import { useAlive } from "../useAlive";
import "./autopilot.css";
import {
  activeMode,
  builtinFreeList,
  chipText,
  defaults,
  freeHint,
  hasEnabledOpenRouter,
  MODES,
  modeLabel,
  modeSettings,
  parseMaxPrice,
  pick,
  pickModelText,
  resetModeSettings,
  saveModeSettings,
  setActiveMode,
  setTaskModes,
  TASKS,
  taskModes,
  withoutProvider,
  type ModeConfig,
  type ModeId,
  type Pick,
  type TaskId,
  type TaskModes,
} from "./autopilotModel";

type Picks = Record<TaskId, Pick | null>;
const NO_PICKS: Picks = { chat: null, agent: null, draft: null };

function Chips({
  items,
  ordered,
  text,
  onchange,
}: {
  items: string[];
  ordered: boolean;
  text: (id: string) => string;
  onchange: (next: string[]) => void;
}) {
  const move = (i: number, by: number) => {
    const next = [...items];
    const [x] = next.splice(i, 1);
    next.splice(i + by, 0, x as string);
    onchange(next);
  };
  return (
    <ul className="chips">
      {items.map((id, i) => (
        <li key={id} className="chip">
          {ordered && <span className="dim num">{i + 1}</span>} <span>{text(id)}</span>
          {ordered && (
            <>
              <button type="button" className="btn ghost" disabled={i === 0} onClick={() => move(i, -1)} aria-label={`Move ${id} up`}>
                ▲
              </button>
              <button
                type="button"
                className="btn ghost"
                disabled={i === items.length - 1}
                onClick={() => move(i, 1)}
                aria-label={`Move ${id} down`}
              >
                ▼
              </button>
            </>
          )}
          <button type="button" className="btn ghost" aria-label={`Remove ${id}`} onClick={() => onchange(items.filter((x) => x !== id))}>
            ✕
          </button>
        </li>
      ))}
    </ul>
  );
}

export function AutopilotPanel() {
  const alive = useAlive();
  const [loaded, setLoaded] = useState(false);
  const [active, setActive] = useState<ModeId>("manual");
  const [selected, setSelected] = useState<ModeId>("manual");
  const [cfg, setCfg] = useState<ModeConfig>(defaults("manual"));
  const [tasks, setTasks] = useState<TaskModes>({ chat: "", agent: "", draft: "" });
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [providerNames, setProviderNames] = useState<Record<string, string>>({});
  const [openRouter, setOpenRouter] = useState(true);
  const [picks, setPicks] = useState<Picks>(NO_PICKS);
  const [applies, setApplies] = useState<Picks>(NO_PICKS);
  const [pinning, setPinning] = useState<Record<TaskId, boolean>>({ chat: false, agent: false, draft: false });
  const [priceText, setPriceText] = useState("");
  const [error, setError] = useState("");
  const previewSeq = useRef(0);

  const preview = (mode: ModeId) => {
    const seq = ++previewSeq.current;
    Promise.all(TASKS.map((t) => Promise.all([pick(t, mode), pick(t)]))).then(
      (rows) => {
        if (!alive.current || seq !== previewSeq.current) return;
        const a: Picks = { ...NO_PICKS };
        const b: Picks = { ...NO_PICKS };
        TASKS.forEach((t, i) => {
          a[t] = rows[i]?.[0] ?? null;
          b[t] = rows[i]?.[1] ?? null;
        });
        setPicks(a);
        setApplies(b);
      },
      (e) => alive.current && setError(errorText(e)),
    );
  };

  useEffect(() => {
    void (async () => {
      const mode = await activeMode();
      if (!alive.current) return;
      setActive(mode);
      setSelected(mode);
      const [c, t, m, p] = await Promise.all([
        modeSettings(mode),
        taskModes(),
        listAllModels().catch(() => [] as ModelEntry[]),
        call<unknown>("list_providers").catch(() => null),
      ]);
      if (!alive.current) return;
      setCfg(c);
      setPriceText(c.max_price === null ? "" : String(c.max_price));
      setTasks(t);
      setModels(m);
      setOpenRouter(hasEnabledOpenRouter(p));
      const names: Record<string, string> = {};
      for (const e of m) if (e.source === "cloud" && e.provider_id) names[e.provider_id] = e.provider_name || e.provider_id;
      setProviderNames(names);
      setLoaded(true);
      preview(mode);
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const selectTab = (mode: ModeId) => {
    if (mode === selected) return;
    setSelected(mode);
    setError("");
    void modeSettings(mode).then((c) => {
      if (!alive.current) return;
      setCfg(c);
      setPriceText(c.max_price === null ? "" : String(c.max_price));
      preview(mode);
    });
  };

  const useAsActive = () => {
    const before = active;
    setActive(selected);
    setActiveMode(selected).then(
      () => alive.current && preview(selected),
      (e) => {
        if (!alive.current) return;
        setActive(before);
        setError(errorText(e));
      },
    );
  };

  const change = (patch: Partial<ModeConfig>) => {
    const next = { ...cfg, ...patch };
    setCfg(next);
    saveModeSettings(selected, next).then(
      () => alive.current && preview(selected),
      (e) => alive.current && setError(errorText(e)),
    );
  };

  const reset = () => {
    resetModeSettings(selected).then(
      (c) => {
        if (!alive.current) return;
        setCfg(c);
        setPriceText("");
        preview(selected);
      },
      (e) => alive.current && setError(errorText(e)),
    );
  };

  const storeTask = (task: TaskId, value: string) => {
    const next = { ...tasks, [task]: value };
    setTasks(next);
    setPinning((p) => ({ ...p, [task]: false }));
    setTaskModes(next).then(
      () => alive.current && preview(selected),
      (e) => alive.current && setError(errorText(e)),
    );
  };

  const label = modeLabel(selected);
  const blurb = MODES.find((m) => m.id === selected)?.blurb ?? "";
  const choices = selected === "local" ? models.filter((m) => m.source === "local") : models;
  const providers = Object.keys(providerNames);
  const neverText = (id: string) => (providerNames[id] !== undefined ? `☁ ${providerNames[id]} (all)` : withoutProvider(id));
  const pickLine = (p: Pick | null) => (p ? `${pickModelText(p.model)} · ${p.reason}` : "no model qualifies yet");

  return (
    <Panel title="AUTOPILOT" accent="var(--violet)" className="autopilot">
      <p className="muted">
        Fills in any model you leave empty: the Agents launcher, Flow nodes with no model, the Arena's first rows and the Describe drafter. A
        model you pick by hand always wins.
      </p>
      <p className="muted">Pick a mode to see and change its settings; only the mode marked ACTIVE is used.</p>

      <div className="seg" role="tablist" aria-label="Autopilot modes">
        {MODES.map((m) => (
          <button
            key={m.id}
            type="button"
            role="tab"
            aria-selected={m.id === selected}
            className={`seg-opt${m.id === selected ? " on" : ""}`}
            disabled={!loaded}
            onClick={() => selectTab(m.id)}
          >
            {m.label}
            {m.id === active && <span className="badge"> ACTIVE</span>}
          </button>
        ))}
      </div>
      <p className="hint">{blurb}</p>

      <div className="ap-bar">
        {selected === active ? (
          <span className="mint">● ACTIVE MODE</span>
        ) : (
          <>
            <button type="button" className="btn" disabled={!loaded} onClick={useAsActive}>
              USE {label} AS THE ACTIVE MODE
            </button>{" "}
            <span className="dim">
              You are editing {label}; the active mode stays {modeLabel(active)}.
            </span>
          </>
        )}
        {selected !== "manual" && (
          <button type="button" className="btn ghost" disabled={!loaded} onClick={reset}>
            RESET TO DEFAULTS
          </button>
        )}
      </div>

      {selected === "free" && !openRouter && (
        <p className="amber">
          FREE needs an OpenRouter provider. Add one in Settings &gt; Providers; until then FREE falls back to{" "}
          {cfg.fallback === "local" ? "your local models" : "nothing"}.
        </p>
      )}

      {selected === "manual" ? (
        <p className="muted">Manual has no settings: it uses your saved default model, then the known-good lists.</p>
      ) : (
        <>
          <h4 className="eyebrow">Every mode</h4>
          <div className="label">PREFER</div>
          <Chips items={cfg.prefer} ordered text={chipText} onchange={(prefer) => change({ prefer })} />
          <ModelSelect
            value=""
            choices={choices}
            label="Add a model…"
            onpick={(id) => !cfg.prefer.includes(id) && change({ prefer: [...cfg.prefer, id] })}
          />
          <div className="hint">{selected === "free" ? freeHint() : "Tried first, in this order, if they qualify."}</div>
          {selected === "free" && cfg.prefer.length === 0 && (
            <ol className="dim">
              {builtinFreeList().map((id) => (
                <li key={id}>{id}</li>
              ))}
            </ol>
          )}

          <div className="label">NEVER USE</div>
          <Chips items={cfg.never} ordered={false} text={neverText} onchange={(never) => change({ never })} />
          <ModelSelect
            value=""
            choices={models}
            label="Add a model to never use…"
            onpick={(id) => !cfg.never.includes(id) && change({ never: [...cfg.never, id] })}
          />
          <select
            className="field"
            aria-label="Add a provider…"
            value=""
            onChange={(e) => {
              const id = e.currentTarget.value;
              if (id && !cfg.never.includes(id)) change({ never: [...cfg.never, id] });
            }}
          >
            <option value="">Add a provider…</option>
            {providers.map((id) => (
              <option key={id} value={id}>
                {providerNames[id]}
              </option>
            ))}
          </select>

          <div className="label">MINIMUM CONTEXT</div>
          <Seg
            label="MINIMUM CONTEXT"
            options={[
              { value: "0", label: "Any" },
              { value: "32000", label: "32k" },
              { value: "128000", label: "128k" },
            ]}
            value={String(cfg.min_context)}
            onchange={(v) => change({ min_context: Number(v) })}
          />

          <div className="label">WHEN NOTHING QUALIFIES</div>
          <Seg
            label="WHEN NOTHING QUALIFIES"
            options={[
              { value: "local", label: "Use the local pick" },
              { value: "manual", label: "Use the manual pick" },
              { value: "nothing", label: "Do nothing" },
            ]}
            value={cfg.fallback}
            onchange={(fallback) => change({ fallback })}
          />

          <Toggle
            checked={cfg.require_tools_chat}
            label="REQUIRE TOOLS FOR CHAT"
            hint="Agents always need tool support (FREE also needs it for drafts); this adds chat."
            onchange={(v) => change({ require_tools_chat: v })}
          />

          <h4 className="eyebrow">{label} only</h4>
          {selected === "local" && (
            <>
              <Toggle
                checked={cfg.allow_remote}
                label="ALLOW A REMOTE OLLAMA SERVER"
                hint="Count models served by another computer as local."
                onchange={(v) => change({ allow_remote: v })}
              />
              <div className="label">RANK BY</div>
              <Seg
                label="RANK BY"
                options={[
                  { value: "grade", label: "LAB GRADE" },
                  { value: "speed", label: "SPEED" },
                ]}
                value={cfg.rank_by_speed ? "speed" : "grade"}
                onchange={(v) => change({ rank_by_speed: v === "speed" })}
              />
            </>
          )}
          {(selected === "economy" || selected === "best") && (
            <label className="label">
              MAX PRICE ($ PER M, INPUT + OUTPUT){" "}
              <input
                className="field"
                type="number"
                min={0}
                step={0.1}
                placeholder="no cap"
                value={priceText}
                onChange={(e) => {
                  const text = e.currentTarget.value;
                  setPriceText(text);
                  change({ max_price: parseMaxPrice(text) });
                }}
              />
            </label>
          )}
          {selected === "economy" && (
            <>
              <Toggle
                checked={cfg.include_unpriced}
                label="INCLUDE CLOUD MODELS WITH NO PRICE"
                hint="Ranked last. Off leaves them out."
                onchange={(v) => change({ include_unpriced: v })}
              />
              <Toggle
                checked={cfg.local_providers_free}
                label="TREAT LM STUDIO AND LOCAL PROVIDERS AS FREE"
                onchange={(v) => change({ local_providers_free: v })}
              />
            </>
          )}
          {selected === "best" && (
            <>
              <div className="label">RANK BY</div>
              <Seg
                label="RANK BY"
                options={[
                  { value: "evals", label: "EVALS, THEN LAB GRADE" },
                  { value: "lab", label: "LAB GRADE, THEN EVALS" },
                ]}
                value={cfg.evals_first ? "evals" : "lab"}
                onchange={(v) => change({ evals_first: v === "evals" })}
              />
              <Toggle checked={cfg.allow_cloud} label="ALLOW CLOUD MODELS" onchange={(v) => change({ allow_cloud: v })} />
            </>
          )}
          {selected === "free" && (
            <>
              <Toggle
                checked={cfg.busy_local}
                label="FALL BACK TO LOCAL WHEN FREE MODELS ARE BUSY"
                hint="A rate-limited free model moves to the next free one, then to your local pick."
                onchange={(v) => change({ busy_local: v })}
              />
              <Toggle
                checked={cfg.allow_logging}
                label="ALLOW MODELS WHOSE PROVIDERS LOG PROMPTS"
                hint="Every :free model on OpenRouter may log what you send. Off leaves them all out."
                onchange={(v) => change({ allow_logging: v })}
              />
              {cfg.allow_logging && <p className="amber">Free models are rate-limited, and their providers may log prompts.</p>}
            </>
          )}
        </>
      )}

      <h4 className="eyebrow">{label} PICKS</h4>
      <ul className="ap-picks">
        {TASKS.map((t) => (
          <li key={t}>
            <span className="label">{t}</span> <span>{pickLine(picks[t])}</span>
          </li>
        ))}
      </ul>

      <h4 className="eyebrow">PER TASK</h4>
      <div className="hint">Each task follows the active mode, uses a mode of its own, or uses one model you pin.</div>
      <ul className="ap-tasks">
        {TASKS.map((t) => {
          const v = tasks[t];
          const pinned = v.startsWith("model:");
          const shown = pinning[t] || pinned ? "pin" : v;
          const now = applies[t];
          return (
            <li key={t}>
              <span className="label">{t}</span>{" "}
              <select
                className="field"
                aria-label={`${t} mode`}
                value={shown}
                onChange={(e) => {
                  const next = e.currentTarget.value;
                  if (next === "pin") setPinning((p) => ({ ...p, [t]: true }));
                  else storeTask(t, next);
                }}
              >
                <option value="">Follow the active mode</option>
                {MODES.map((m) => (
                  <option key={m.id} value={m.id}>
                    Use {m.label}
                  </option>
                ))}
                <option value="pin">Pin a model</option>
              </select>
              {shown === "pin" && (
                <ModelSelect
                  value={pinned ? v.slice("model:".length) : ""}
                  choices={models}
                  label={`${t} model`}
                  onpick={(id) => storeTask(t, `model:${id}`)}
                />
              )}{" "}
              <span className="dim">{now ? `→ ${now.model} · ${now.reason}` : "→ no model qualifies yet"}</span>
            </li>
          );
        })}
      </ul>

      {error && (
        <p className="red" role="alert">
          {error}
        </p>
      )}
    </Panel>
  );
}

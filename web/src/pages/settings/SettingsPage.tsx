import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../../client/index";
import { getSetting, ollamaStatus, setSetting } from "../../client/core";
import { useStore } from "../../client/store";
import { loadModelChoices, modelStatus, refreshModelStatus } from "../../client/stores";
import { FEEDBACK_ADDRESS } from "../../shell/overlays/FeedbackSheet";
import { UpdateStatus } from "../../shell/overlays/Overlays";
import { openFeedback, openSetup } from "../../shell/overlays/platform";
import { Panel, Slider, Spinner, Toggle } from "../../ui/components";
import { AutopilotPanel } from "../autopilot/AutopilotPanel";
import { PricesPanel } from "../providers/PricesPanel";
import { ProvidersPanel } from "../providers/ProvidersPanel";
import { RemotePanel } from "../remote/RemotePanel";
import { useAlive } from "../useAlive";
import { BACKGROUND, DEFAULT_ENDPOINT, formFrom, normaliseEndpoint, writes, type SettingsForm } from "./settingsModel";
import { ErrorBanner } from "../../ui/ErrorBanner";

const read = (key: string) => getSetting(key).catch(() => null);

type TestResult = { ok: boolean; text: string } | null;

function BoolSetting({ k, label, hint, fallback, onTrue }: { k: string; label: string; hint: string; fallback: boolean; onTrue?: boolean }) {
  const [value, setValue] = useState<boolean>(fallback);
  const alive = useAlive();
  useEffect(() => {
    read(k).then((v) => {
      if (!alive.current) return;
      // "on unless stored as false" reads only false; the others take any boolean.
      if (onTrue) setValue(v !== false);
      else if (typeof v === "boolean") setValue(v);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [k]);
  return (
    <Toggle
      checked={value}
      label={label}
      hint={hint}
      onchange={(next) => {
        setValue(next);
        setSetting(k, next).catch(() => alive.current && setValue(!next));
      }}
    />
  );
}

function StartAtLogin() {
  const [on, setOn] = useState(false);
  const [known, setKnown] = useState(false);
  const [error, setError] = useState("");
  const alive = useAlive();
  useEffect(() => {
    call<boolean>("plugin:autostart|is_enabled").then(
      (v) => {
        if (!alive.current) return;
        setOn(v === true);
        setKnown(true);
      },
      () => alive.current && setKnown(true),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <>
      <Toggle
        checked={on}
        disabled={!known}
        label="OPEN AT LOGIN (IN THE MENU BAR)"
        hint="Starts Morrowvane hidden when you sign in to this computer."
        onchange={(next) => {
          setOn(next);
          setError("");
          call(next ? "plugin:autostart|enable" : "plugin:autostart|disable").catch((e: unknown) => {
            if (!alive.current) return;
            setOn(!next);
            setError(`Could not change this: ${errorText(e)}`);
          });
        }}
      />
      <ErrorBanner text={error} />
    </>
  );
}

export function SettingsPage() {
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [saved, setSaved] = useState<SettingsForm | null>(null);
  const [saveStatus, setSaveStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [test, setTest] = useState<TestResult>(null);
  const choices = useStore(modelStatus, (m) => m.choices);
  const alive = useAlive();
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    void (async () => {
      const [endpoint, default_model, system_prompt, temperature, num_ctx, agent_defaults] = await Promise.all(
        ["endpoint", "default_model", "system_prompt", "temperature", "num_ctx", "agent_defaults"].map(read),
      );
      if (!alive.current) return;
      const f = formFrom({ endpoint, default_model, system_prompt, temperature, num_ctx, agent_defaults });
      setForm(f);
      setSaved(f);
      if (modelStatus.get().models.length === 0) await refreshModelStatus();
      await loadModelChoices();
    })();
    return () => {
      if (savedTimer.current) clearTimeout(savedTimer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const dirty = form !== null && saved !== null && JSON.stringify(form) !== JSON.stringify(saved);
  const set = (patch: Partial<SettingsForm>) => setForm((f) => (f ? { ...f, ...patch } : f));

  const save = async () => {
    if (!form) return;
    const f = { ...form, endpoint: normaliseEndpoint(form.endpoint) };
    setSaving(true);
    try {
      await Promise.all(writes(f).map(([k, v]) => setSetting(k, v)));
      if (!alive.current) return;
      setForm(f);
      setSaved(f);
      setSaveStatus({ ok: true, text: "SAVED" });
      if (savedTimer.current) clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaveStatus(null), 2000);
      void refreshModelStatus();
    } catch (e) {
      if (alive.current) setSaveStatus({ ok: false, text: `ERROR: ${errorText(e)}` });
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const testConnection = async () => {
    if (!form) return;
    setTesting(true);
    setTest(null);
    const endpoint = normaliseEndpoint(form.endpoint);
    try {
      await setSetting("endpoint", endpoint);
      // The endpoint is saved now: REVERT does not take it back.
      setSaved((s) => (s ? { ...s, endpoint } : s));
      set({ endpoint });
      const st = await ollamaStatus();
      if (!alive.current) return;
      setTest(
        st.connected
          ? { ok: true, text: `connected · Ollama ${st.version ?? "?"}` }
          : { ok: false, text: st.error || "could not reach Ollama" },
      );
    } catch (e) {
      if (alive.current) setTest({ ok: false, text: errorText(e) });
    } finally {
      if (alive.current) setTesting(false);
    }
    void refreshModelStatus();
  };

  const offered = form ? choices.some((c) => c.id === form.defaultModel) : true;

  return (
    <div className="pg settings">
      <div className="settings-panels">
        <Panel title="OLLAMA" accent="var(--mint)">
          <label className="label" htmlFor="set-endpoint">
            ENDPOINT
          </label>
          <div className="row">
            <input
              id="set-endpoint"
              className="field wide"
              placeholder={DEFAULT_ENDPOINT}
              value={form?.endpoint ?? ""}
              disabled={!form}
              spellCheck={false}
              onChange={(e) => set({ endpoint: e.currentTarget.value })}
            />
            <button type="button" className="btn" disabled={!form || testing} onClick={() => void testConnection()}>
              {testing && <Spinner color="var(--base)" />} TEST CONNECTION
            </button>
          </div>
          {test && (
            <div className={`test-line ${test.ok ? "mint" : "amber"}`} role="status">
              {test.ok ? "●" : "○"} {test.text}
            </div>
          )}
          <p className="hint">Where the app talks to Ollama. Testing saves the endpoint.</p>
        </Panel>

        <ProvidersPanel />
        <PricesPanel />
        <AutopilotPanel />

        <Panel title="MODEL DEFAULTS" accent="var(--cyan)">
          <label className="label" htmlFor="set-model">
            DEFAULT MODEL
          </label>
          <select
            id="set-model"
            className="field wide"
            value={form?.defaultModel ?? ""}
            disabled={!form}
            onChange={(e) => set({ defaultModel: e.currentTarget.value })}
          >
            <option value="">(none: choose per chat)</option>
            {choices.map((c) => (
              <option key={c.id} value={c.id}>
                {c.source === "cloud" ? `☁ ${c.provider_name}: ${c.label}` : c.label}
              </option>
            ))}
            {form && form.defaultModel !== "" && !offered && <option value={form.defaultModel}>{`${form.defaultModel} (not available)`}</option>}
          </select>
          <div className="grid2">
            <div>
              <label className="label" htmlFor="set-ctx">
                CONTEXT SIZE (TOKENS)
              </label>
              <input
                id="set-ctx"
                className="field"
                type="number"
                min={512}
                max={1048576}
                step={512}
                value={form?.numCtx ?? 4096}
                disabled={!form}
                onChange={(e) => {
                  const v = e.currentTarget.valueAsNumber;
                  if (Number.isFinite(v)) set({ numCtx: v });
                }}
              />
            </div>
            <Slider label="TEMPERATURE" value={form?.temperature ?? 0.7} min={0} max={2} step={0.05} onchange={(v) => set({ temperature: v })} />
          </div>
          <label className="label" htmlFor="set-prompt">
            SYSTEM PROMPT
          </label>
          <textarea
            id="set-prompt"
            className="field wide"
            rows={5}
            placeholder="Optional. Added at the start of every new chat."
            value={form?.systemPrompt ?? ""}
            disabled={!form}
            onChange={(e) => set({ systemPrompt: e.currentTarget.value })}
          />
        </Panel>

        <Panel title="AGENT DEFAULTS" accent="var(--violet)">
          <div className="grid2">
            <div>
              <label className="label" htmlFor="set-access">
                ACCESS
              </label>
              <select id="set-access" className="field wide" value={form?.access ?? "ask"} disabled={!form} onChange={(e) => set({ access: e.currentTarget.value })}>
                <option value="read_only">read_only · list, read and search only</option>
                <option value="ask">ask · every write and command needs approval</option>
                <option value="auto">auto · writes and edits auto-approved, commands still ask</option>
              </select>
            </div>
            <div>
              <label className="label" htmlFor="set-steps">
                MAX STEPS
              </label>
              <input
                id="set-steps"
                className="field"
                type="number"
                min={1}
                max={500}
                step={1}
                value={form?.maxSteps ?? 25}
                disabled={!form}
                onChange={(e) => {
                  const v = e.currentTarget.valueAsNumber;
                  if (Number.isFinite(v)) set({ maxSteps: v });
                }}
              />
            </div>
          </div>
        </Panel>

        <RemotePanel />

        <Panel title="KEEPS WORKING IN THE BACKGROUND" accent="var(--amber)">
          {BACKGROUND.map((b) => (
            <BoolSetting key={b.key} k={b.key} label={b.label} hint={b.hint} fallback={b.fallback} />
          ))}
          <StartAtLogin />
        </Panel>

        <Panel title="UPDATES + SUPPORT" accent="var(--cyan)">
          <UpdateStatus askCheck />
          <BoolSetting
            k="check_updates_on_launch"
            label="CHECK FOR UPDATES ON LAUNCH"
            hint="Looks at the Morrowvane site for a newer version. Nothing about you is sent."
            fallback={true}
            onTrue
          />
          <div className="row">
            <button type="button" className="btn ghost" onClick={openSetup}>
              RUN FIRST-TIME SETUP AGAIN
            </button>
            <button type="button" className="btn ghost" onClick={() => openFeedback()}>
              ✉ SEND FEEDBACK
            </button>
          </div>
          <p className="hint">
            Feedback and crash reports open a draft to {FEEDBACK_ADDRESS} in your mail app. You see exactly what is included first, and nothing is sent
            automatically.
          </p>
        </Panel>
      </div>

      <div className="save-bar panel" role="region" aria-label="Save settings">
        <button type="button" className="btn" disabled={!form || !dirty || saving} onClick={() => void save()}>
          SAVE SETTINGS
        </button>
        <button type="button" className="btn ghost muted" disabled={!dirty} onClick={() => saved && setForm(saved)}>
          REVERT
        </button>
        <span className={`save-status ${saveStatus ? (saveStatus.ok ? "mint" : "red") : "amber"}`} role="status">
          {saveStatus ? saveStatus.text : dirty ? "● unsaved changes" : ""}
        </span>
      </div>
    </div>
  );
}

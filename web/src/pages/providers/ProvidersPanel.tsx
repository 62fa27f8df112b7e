// The PROVIDERS panel of the settings page: cloud providers and local image servers, their keys
// (sent only to save_provider, never kept or shown), tests, enabling and deleting.

import { useEffect, useId, useState } from "react";
import { call, errorText } from "../../client/index";
import { loadModelChoices } from "../../client/stores";
import { ConfirmDialog } from "../../ui/Dialog";
import { Panel, Spinner, Toggle } from "../../ui/components";
import { useAlive } from "../useAlive";
import { isLocalPreset, PRESETS, presetOf } from "./presets";
import {
  canSave,
  choosePreset,
  configOf,
  editForm,
  keyChip,
  keyNeed,
  newForm,
  saveArgs,
  testChip,
  type ProviderConfig,
  type ProviderForm,
  type ProviderListing,
  type ProviderTest,
} from "./providersModel";
import { ErrorBanner } from "../../ui/ErrorBanner";
import "./providers.css";

const LEAD =
  "LOCAL providers draw images on this computer with Draw Things or Stable Diffusion WebUI: free and private, nothing leaves your machine. CLOUD providers (Kimi, DeepSeek, OpenRouter, Gemini, OpenAI, ...) give you hosted models for Chat, Agents and Image Studio. Their keys are stored in your system keyring, never in the app database and never shown here. Messages sent to a cloud model leave this computer.";

const saveProvider = (config: ProviderConfig, apiKey: string | null) =>
  call<null>("save_provider", apiKey === null ? { config } : { config, apiKey });

type TestState = { busy: true } | { busy: false; result: ProviderTest };

export function ProvidersPanel() {
  const alive = useAlive();
  const [list, setList] = useState<ProviderListing[]>([]);
  const [form, setForm] = useState<ProviderForm | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const [tests, setTests] = useState<Record<string, TestState>>({});
  const [confirm, setConfirm] = useState<ProviderListing | null>(null);

  const reload = async () => {
    try {
      const got = await call<ProviderListing[]>("list_providers");
      if (alive.current) setList(Array.isArray(got) ? got : []);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };
  const changed = async () => {
    await reload();
    void loadModelChoices();
  };

  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const save = async () => {
    if (!form || !canSave(form)) return;
    const { config, apiKey } = saveArgs(
      form,
      list.map((p) => p.id),
    );
    setSaving(true);
    setError("");
    try {
      await saveProvider(config, apiKey);
      if (!alive.current) return;
      setForm(null);
      await changed();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const toggle = async (p: ProviderListing) => {
    setError("");
    try {
      await saveProvider({ ...configOf(p), enabled: !p.enabled }, null);
      await changed();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  const removeKey = async () => {
    if (!form) return;
    const p = list.find((x) => x.id === form.id);
    if (!p) return;
    setError("");
    try {
      await saveProvider(configOf(p), "");
      if (!alive.current) return;
      setForm((f) => (f ? { ...f, hasKey: false, replacingKey: true, key: "" } : f));
      await changed();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  const test = async (p: ProviderListing) => {
    setTests((t) => ({ ...t, [p.id]: { busy: true } }));
    let result: ProviderTest;
    try {
      result = await call<ProviderTest>("test_provider", { id: p.id });
    } catch (e) {
      result = { ok: false, model_count: 0, latency_ms: 0, error: errorText(e) };
    }
    if (alive.current) setTests((t) => ({ ...t, [p.id]: { busy: false, result } }));
  };

  const remove = async (p: ProviderListing) => {
    setConfirm(null);
    setError("");
    try {
      await call<null>("delete_provider", { id: p.id });
      setTests(({ [p.id]: _gone, ...rest }) => rest);
      await changed();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  const local = list.filter((p) => isLocalPreset(p.preset));
  const cloud = list.filter((p) => !isLocalPreset(p.preset));

  const group = (title: string, rows: ProviderListing[]) =>
    rows.length > 0 && (
      <div className="prov-group">
        <div className="label">{title}</div>
        <ul className="prov-list" aria-label={title}>
          {rows.map((p) => (
            <ProviderRow
              key={p.id}
              p={p}
              test={tests[p.id]}
              onTest={() => void test(p)}
              onEdit={() => {
                setError("");
                setForm(editForm(p));
              }}
              onToggle={() => void toggle(p)}
              onDelete={() => setConfirm(p)}
            />
          ))}
        </ul>
      </div>
    );

  return (
    <Panel title="PROVIDERS" accent="var(--violet)">
      <p className="hint">{LEAD}</p>
      {group("LOCAL · runs on this computer", local)}
      {group("☁ CLOUD · sent to the provider", cloud)}
      {list.length === 0 && !form && <p className="muted">No providers yet.</p>}
      {form ? (
        <ProviderEditor
          form={form}
          saving={saving}
          onChange={setForm}
          onSave={() => void save()}
          onCancel={() => {
            setForm(null);
            setError("");
          }}
          onRemoveKey={() => void removeKey()}
        />
      ) : (
        <button
          type="button"
          className="btn"
          onClick={() => {
            setError("");
            setForm(newForm());
          }}
        >
          + ADD PROVIDER
        </button>
      )}
      <ErrorBanner text={error} />
      {confirm && (
        <ConfirmDialog
          title={`Delete ${confirm.name}?`}
          body="The provider and its API key (if saved) are removed from this computer. Chats that used its models stay, but you'll need to pick another model to continue them."
          cancelLabel="CANCEL"
          confirmLabel={`DELETE ${confirm.name.toUpperCase()}`}
          onCancel={() => setConfirm(null)}
          onConfirm={() => void remove(confirm)}
        />
      )}
    </Panel>
  );
}

function ProviderRow({
  p,
  test,
  onTest,
  onEdit,
  onToggle,
  onDelete,
}: {
  p: ProviderListing;
  test: TestState | undefined;
  onTest: () => void;
  onEdit: () => void;
  onToggle: () => void;
  onDelete: () => void;
}) {
  const key = keyChip(p);
  const done = test && !test.busy ? test.result : null;
  const chip = done ? testChip(p.preset, done) : null;
  return (
    <li className={`prov-row${p.enabled ? "" : " disabled"}`} aria-label={p.name}>
      <div className="prov-line">
        <strong>{p.name}</strong>
        <span className={`chip on ${p.enabled ? "mint-chip" : "dim-chip"}`}>{p.enabled ? "enabled" : "disabled"}</span>
        <span className={`chip on ${key.colour}-chip`}>{key.text}</span>
        {chip && <span className={`chip on ${chip.colour}-chip`}>{chip.text}</span>}
        <span className="spacer" />
        <button type="button" className="btn ghost" disabled={test?.busy === true} onClick={onTest}>
          {test?.busy && <Spinner />} TEST
        </button>
        <button type="button" className="btn ghost" onClick={onEdit}>
          EDIT
        </button>
        <button type="button" className="btn ghost" onClick={onToggle}>
          {p.enabled ? "DISABLE" : "ENABLE"}
        </button>
        <button type="button" className="btn ghost red" onClick={onDelete}>
          DELETE
        </button>
      </div>
      <div className="prov-url dim">{p.base_url}</div>
      {done && !done.ok && done.error && <div className="prov-error red">{done.error}</div>}
    </li>
  );
}

function ProviderEditor({
  form,
  saving,
  onChange,
  onSave,
  onCancel,
  onRemoveKey,
}: {
  form: ProviderForm;
  saving: boolean;
  onChange: (f: ProviderForm) => void;
  onSave: () => void;
  onCancel: () => void;
  onRemoveKey: () => void;
}) {
  const id = useId();
  const preset = presetOf(form.preset);
  const need = keyNeed(form.preset);
  const set = (patch: Partial<ProviderForm>) => onChange({ ...form, ...patch });
  return (
    <form
      className="prov-form"
      aria-label={form.isNew ? "New provider" : `Edit ${form.name}`}
      onSubmit={(e) => {
        e.preventDefault();
        onSave();
      }}
    >
      {form.isNew && (
        <>
          <label className="label" htmlFor={`${id}-preset`}>
            PROVIDER
          </label>
          <select id={`${id}-preset`} className="field wide" value={form.preset} onChange={(e) => onChange(choosePreset(form, e.currentTarget.value))}>
            <optgroup label="LOCAL · runs on this computer">
              {PRESETS.filter((p) => p.local).map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </optgroup>
            <optgroup label="☁ CLOUD">
              {PRESETS.filter((p) => !p.local).map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </optgroup>
          </select>
        </>
      )}
      <label className="label" htmlFor={`${id}-name`}>
        NAME
      </label>
      <input id={`${id}-name`} className="field wide" value={form.name} spellCheck={false} onChange={(e) => set({ name: e.currentTarget.value })} />
      <label className="label" htmlFor={`${id}-url`}>
        BASE URL
      </label>
      <input
        id={`${id}-url`}
        className="field wide"
        value={form.baseUrl}
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => set({ baseUrl: e.currentTarget.value })}
      />
      {preset?.note && <p className="hint">{preset.note}</p>}
      {!preset?.local && (
        <>
          <label className="label" htmlFor={`${id}-key`}>
            API KEY{need === "optional" ? " (OPTIONAL)" : ""}
          </label>
          {form.hasKey && !form.replacingKey ? (
            <div className="row">
              <span className="mint">•••• saved in your system keyring</span>
              <button type="button" className="btn ghost" onClick={() => set({ replacingKey: true, key: "" })}>
                REPLACE
              </button>
              <button type="button" className="btn ghost red" onClick={onRemoveKey}>
                REMOVE KEY
              </button>
            </div>
          ) : (
            <input
              id={`${id}-key`}
              className="field wide"
              type="password"
              autoComplete="off"
              spellCheck={false}
              placeholder={form.hasKey ? "new key (leave empty to keep the saved one)" : "paste key"}
              value={form.key}
              onChange={(e) => set({ key: e.currentTarget.value })}
            />
          )}
        </>
      )}
      <label className="label" htmlFor={`${id}-models`}>
        MANUAL MODELS (OPTIONAL, ONE PER LINE)
      </label>
      <textarea
        id={`${id}-models`}
        className="field wide"
        rows={3}
        spellCheck={false}
        placeholder="Added to the list the provider returns, or used when it has no /models endpoint."
        value={form.manualModels}
        onChange={(e) => set({ manualModels: e.currentTarget.value })}
      />
      <label className="label" htmlFor={`${id}-headers`}>
        EXTRA HEADERS (OPTIONAL, "Name: value" PER LINE)
      </label>
      <textarea
        id={`${id}-headers`}
        className="field wide"
        rows={2}
        spellCheck={false}
        placeholder="HTTP-Referer: https://example.com"
        value={form.headers}
        onChange={(e) => set({ headers: e.currentTarget.value })}
      />
      <Toggle checked={form.enabled} label="ENABLED" hint="Disabled providers are hidden from the model pickers." onchange={(v) => set({ enabled: v })} />
      <div className="row">
        <button type="submit" className="btn" disabled={saving || !canSave(form)}>
          {form.isNew ? "ADD PROVIDER" : "SAVE PROVIDER"}
        </button>
        <button type="button" className="btn ghost muted" onClick={onCancel}>
          CANCEL
        </button>
      </div>
    </form>
  );
}

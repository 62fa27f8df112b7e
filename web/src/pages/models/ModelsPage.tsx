// The local runtime's models: pull by name with live progress, the installed list, one model's
// details, and deleting a model after a confirmation.

import { useEffect, useRef, useState } from "react";
import { channel, errorText } from "../../client/index";
import { cancelPull, deleteModel, listModels, modelDetails, ollamaStatus, pullModel } from "../../client/core";
import { appStatus } from "../../client/stores";
import type { OllamaModel } from "../../client/types";
import { ConfirmDialog } from "../../ui/Dialog";
import { Panel } from "../../ui/components";
import { ago } from "../../ui/text";
import { useAlive } from "../useAlive";
import { ProgressBar } from "./ProgressBar";
import {
  agentLine,
  applyPullEvent,
  byteLine,
  capabilityColour,
  contextText,
  filterModels,
  idlePull,
  orDash,
  pullPercent,
  sizeText,
  sortByName,
  startPull,
  type ModelDetails,
  type PullEvent,
  type PullState,
} from "./modelsModel";
import { ErrorBanner } from "../../ui/ErrorBanner";
import "./models.css";

export function ModelsPage() {
  const alive = useAlive();
  const [models, setModels] = useState<OllamaModel[]>([]);
  const [loading, setLoading] = useState(true);
  const [listError, setListError] = useState("");
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [details, setDetails] = useState<ModelDetails | null>(null);
  const [detailsError, setDetailsError] = useState("");
  const [confirm, setConfirm] = useState<OllamaModel | null>(null);
  const [deleteError, setDeleteError] = useState("");
  const [name, setName] = useState("");
  const [pull, setPull] = useState<PullState>(idlePull);
  // The pull being run, read by handlers that outlive a render.
  const pullRef = useRef<PullState>(idlePull);
  const selectedRef = useRef<string | null>(null);

  const setPullBoth = (next: PullState | ((s: PullState) => PullState)) => {
    const v = typeof next === "function" ? next(pullRef.current) : next;
    pullRef.current = v;
    if (alive.current) setPull(v);
  };

  const load = async () => {
    try {
      const list = await listModels();
      if (!alive.current) return;
      setModels(sortByName(Array.isArray(list) ? list : []));
      setListError("");
    } catch (e) {
      if (alive.current) setListError(`Could not list models: ${errorText(e)}`);
    }
    if (alive.current) setLoading(false);
    try {
      appStatus.patch({ status: await ollamaStatus() });
    } catch {
      // The shared status keeps its last answer.
    }
  };

  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const select = (model: string) => {
    selectedRef.current = model;
    setSelected(model);
    setDetails(null);
    setDetailsError("");
    modelDetails(model).then(
      (d) => {
        if (alive.current && selectedRef.current === model) setDetails(d);
      },
      (e: unknown) => {
        if (alive.current && selectedRef.current === model) setDetailsError(errorText(e));
      },
    );
  };

  const closeDetails = () => {
    selectedRef.current = null;
    setSelected(null);
  };

  const runPull = async () => {
    const n = name.trim();
    if (n === "" || pullRef.current.name !== null) return;
    setPullBoth(startPull(n));
    appStatus.patch({ pulling: true });
    const progress = channel<PullEvent>((e) => setPullBoth((s) => applyPullEvent(s, e)));
    try {
      await pullModel(n, progress);
      const s = pullRef.current;
      if (!s.error && !s.cancelled && alive.current) setName("");
    } catch (e) {
      if (!pullRef.current.cancelled) setPullBoth((s) => ({ ...s, error: errorText(e) }));
    } finally {
      progress.close();
      setPullBoth((s) => ({ ...s, name: null }));
      appStatus.patch({ pulling: false });
      void load();
    }
  };

  const stopPull = () => {
    const n = pullRef.current.name;
    if (n === null) return;
    setPullBoth((s) => ({ ...s, cancelled: true, status: "cancelling" }));
    cancelPull(n).catch((e: unknown) => setPullBoth((s) => ({ ...s, error: errorText(e) })));
  };

  const remove = async (m: OllamaModel) => {
    setConfirm(null);
    setDeleteError("");
    try {
      await deleteModel(m.name);
      if (selectedRef.current === m.name) closeDetails();
    } catch (e) {
      if (alive.current) setDeleteError(`Could not delete ${m.name}: ${errorText(e)}`);
    }
    await load();
  };

  const pulling = pull.name !== null;
  const shown = filterModels(models, search);
  const current = selected === null ? null : (models.find((m) => m.name === selected) ?? null);
  const bytes = byteLine(pull);

  return (
    <div className={`pg models${selected !== null ? " with-drawer" : ""}`}>
      <div className="models-main">
        <Panel title="PULL A MODEL" accent="var(--amber)">
          <form
            className="row"
            onSubmit={(e) => {
              e.preventDefault();
              if (pulling) stopPull();
              else void runPull();
            }}
          >
            <input
              className="field wide"
              aria-label="Model name to download"
              placeholder="e.g. llama3.2:3b"
              value={name}
              disabled={pulling}
              spellCheck={false}
              autoComplete="off"
              onChange={(e) => setName(e.currentTarget.value)}
            />
            <button type="submit" className={`btn${pulling ? " red" : ""}`} disabled={!pulling && name.trim() === ""}>
              {pulling ? "Cancel" : "Pull"}
            </button>
          </form>
          {pulling && (
            <div className="pull-progress">
              <ProgressBar label="Download progress" value={pullPercent(pull)} />
              <div className="pull-line" role="status">
                <span>
                  {pull.name} · {pull.status}
                </span>
                {bytes && <span className="num">{bytes}</span>}
              </div>
            </div>
          )}
          <ErrorBanner text={pull.error} />
        </Panel>

        <Panel title={`INSTALLED · ${models.length}`} accent="var(--mint)">
          <input
            className="field"
            aria-label="Search installed models"
            placeholder="search…"
            value={search}
            spellCheck={false}
            onChange={(e) => setSearch(e.currentTarget.value)}
          />
          <ErrorBanner text={listError} />
          <ErrorBanner text={deleteError} />
          <table className="table models-table">
            <thead>
              <tr>
                <th>Name</th>
                <th>Family</th>
                <th>Params</th>
                <th>Quant</th>
                <th>Size</th>
                <th>Modified</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((m) => (
                <tr key={m.name} className={m.name === selected ? "selected" : undefined} aria-selected={m.name === selected}>
                  <td>
                    <button type="button" className="link-btn" aria-label={`Details for ${m.name}`} onClick={() => select(m.name)}>
                      {m.name}
                    </button>
                  </td>
                  <td>{orDash(m.family)}</td>
                  <td>{orDash(m.parameter_size)}</td>
                  <td>{orDash(m.quantization)}</td>
                  <td className="num">{sizeText(m.size)}</td>
                  <td className="dim">{m.modified_at ? ago(m.modified_at) : "—"}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {loading ? (
            <p className="muted">Loading…</p>
          ) : models.length === 0 ? (
            <p className="muted">No models installed. Pull one above to get started.</p>
          ) : shown.length === 0 ? (
            <p className="muted">No models match.</p>
          ) : null}
        </Panel>
      </div>

      {selected !== null && (
        <aside className="models-drawer" aria-label="Model details">
          <Panel title="DETAILS" accent="var(--cyan)">
            <div className="drawer-head">
              <strong className="drawer-name">{selected}</strong>
              <button type="button" className="btn ghost muted" aria-label="Close details" onClick={closeDetails}>
                ✕
              </button>
            </div>
            <dl className="facts">
              <dt>Family</dt>
              <dd>{orDash(current?.family)}</dd>
              <dt>Parameters</dt>
              <dd>{orDash(current?.parameter_size)}</dd>
              <dt>Quantization</dt>
              <dd>{orDash(current?.quantization)}</dd>
              <dt>On disk</dt>
              <dd>{current ? sizeText(current.size) : "—"}</dd>
              <dt>Context</dt>
              <dd>{details ? contextText(details.context_length) : "—"}</dd>
              <dt>License</dt>
              <dd className="license">{details ? orDash(details.license) : "—"}</dd>
            </dl>
            {detailsError ? (
              <div className="banner red" role="alert">
                {detailsError}
              </div>
            ) : details === null ? (
              <p className="muted">Loading…</p>
            ) : (
              <>
                <div className="label">Capabilities</div>
                <div className="caps">
                  {(details.capabilities ?? []).map((c) => (
                    <span key={c} className={`chip on cap-${capabilityColour(c)}`}>
                      {c}
                    </span>
                  ))}
                </div>
                <p className={details.capabilities?.includes("tools") ? "mint" : "muted"}>{agentLine(details.capabilities ?? [])}</p>
              </>
            )}
            <button type="button" className="btn red" disabled={!current} onClick={() => current && setConfirm(current)}>
              Delete…
            </button>
          </Panel>
        </aside>
      )}

      {confirm && (
        <ConfirmDialog
          title={`Delete ${confirm.name} from this computer?`}
          body={`This frees ${sizeText(confirm.size)}. To use it again you'll need to download it again.`}
          cancelLabel="Keep it"
          confirmLabel={`Delete ${confirm.name}`}
          onCancel={() => setConfirm(null)}
          onConfirm={() => void remove(confirm)}
        />
      )}
    </div>
  );
}

// The open collection's documents: the embedding model it needs, its folders and files, indexing
// with its progress, and what each document came to.

import { errorText } from "../../client/index";
import * as lib from "../../client/library";
import type { LibraryCollection, LibraryDoc, LibraryStatus } from "../../client/library";
import { Panel } from "../../ui/components";
import { fmtBytes } from "../../ui/text";
import { type Progress, progressLine, shortPath, shownState } from "./libraryModel";
import { Bar } from "./Bar";
import { countOf } from "../../client/format";

export function DocumentsPanel({
  status,
  pull,
  getModel,
  setEmbedModel,
  current,
  docs,
  indexing,
  canIndex,
  progress,
  notice,
  choose,
  runIndex,
  refresh,
  setError,
}: {
  status: LibraryStatus | null;
  pull: { status: string; pct: number } | null;
  getModel: () => Promise<void>;
  setEmbedModel: (m: string) => Promise<void>;
  current: LibraryCollection | null;
  docs: LibraryDoc[];
  indexing: string | null;
  canIndex: boolean;
  progress: Progress | null;
  notice: string;
  choose: (directory: boolean) => Promise<void>;
  runIndex: (id: string, force: boolean) => Promise<void>;
  refresh: () => Promise<unknown>;
  setError: (text: string) => void;
}) {
  const modelChanged = current && current.embed_model && status && current.embed_model !== status.embed_model;
  return (
    <Panel accent="var(--amber)" className="lib-docs" labelledBy="lib-docs-title">
      {status && !status.ollama_connected && (
        <div className="banner amber">Ollama is not reachable, so documents cannot be embedded or searched. {status.error}</div>
      )}
      {status && status.ollama_connected && !status.embed_installed && (
        <div className="lib-setup">
          <strong>Embedding model needed.</strong>
          <p className="muted">
            Search by meaning uses {status.embed_model} through Ollama (about 620 MB for the default). It runs locally; your
            documents are never uploaded for indexing.
          </p>
          {pull ? (
            <div className="lib-pull">
              <Bar pct={pull.pct} />
              <span>
                {pull.status} · {pull.pct}%
              </span>
            </div>
          ) : (
            <button type="button" className="btn sm" onClick={() => void getModel()}>
              Get {status.embed_model}
            </button>
          )}
        </div>
      )}
      {status && status.ollama_connected && (
        <label className="lib-embed">
          Embedding model{" "}
          <select
            value={status.embed_model}
            disabled={!!indexing || !!pull}
            onChange={(e) => void setEmbedModel(e.target.value)}
          >
            {[...(status.embedders.includes(status.embed_model) ? [] : [status.embed_model]), ...status.embedders].map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
            {status.other_models.map((m) => (
              <option key={`o-${m}`} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
      )}
      <div className="panel-head">
        <h2 className="frame-title" id="lib-docs-title">
          ┤ {current ? current.name.toUpperCase() : "DOCUMENTS"} ├
        </h2>
        <span>
          <button type="button" className="btn sm" onClick={() => void choose(true)}>
            + Folder
          </button>{" "}
          <button type="button" className="btn sm" onClick={() => void choose(false)}>
            + Files
          </button>
        </span>
      </div>
      {!current && (
        <p className="muted">Create a collection, or add a folder: its documents are read, split into passages and indexed on this machine.</p>
      )}
      {current && (
        <>
          <ul className="lib-sources">
            {current.roots.map((r) => (
              <li key={r.id}>
                <span className="dim">{r.is_dir ? "▸" : "·"}</span> <span title={r.path}>{shortPath(r.path)}</span>{" "}
                <button
                  type="button"
                  className="btn sm ghost"
                  title={`Stop indexing this ${r.is_dir ? "folder" : "file"}`}
                  aria-label={`Stop indexing this ${r.is_dir ? "folder" : "file"}`}
                  disabled={!!indexing}
                  onClick={() => void lib.libraryRemoveSource(current.id, r.id).then(() => refresh(), (e) => setError(errorText(e)))}
                >
                  ✕
                </button>
              </li>
            ))}
            {current.roots.length === 0 && <li className="muted">No folders or files yet.</li>}
          </ul>
          <div className="lib-index">
            {indexing === current.id ? (
              <button type="button" className="btn sm red" onClick={() => void lib.libraryCancel(`index:${current.id}`)}>
                ■ Stop
              </button>
            ) : (
              <>
                <button
                  type="button"
                  className="btn sm"
                  disabled={!!indexing || !canIndex || current.roots.length === 0}
                  onClick={() => void runIndex(current.id, false)}
                >
                  {current.chunks > 0 ? "↻ Re-index" : "Index"}
                </button>{" "}
                <button
                  type="button"
                  className="btn sm ghost"
                  title="Re-read and re-embed every file"
                  disabled={!!indexing || !canIndex || current.roots.length === 0}
                  onClick={() => void runIndex(current.id, true)}
                >
                  Rebuild
                </button>
              </>
            )}
          </div>
          {modelChanged && (
            <p className="amber">
              The embedding model changed since this collection was indexed ({current.embed_model}). The next index re-embeds
              everything with {status?.embed_model}.
            </p>
          )}
          {progress && progress.id === current.id && (
            <div className="lib-progress" role="status">
              <Bar pct={progress.total ? (progress.done / progress.total) * 100 : 0} />
              <span>{progressLine(progress)}</span>
            </div>
          )}
          {notice && <p className="notice mint">{notice}</p>}
          <ul className="lib-doclist">
            {docs.map((d) => (
              <li key={d.id} className={d.status === "failed" ? "failed" : ""}>
                <span title={d.path}>{d.name}</span> <span className="chip">{shownState(d.status)}</span>{" "}
                <span className="dim">
                  {fmtBytes(d.size)}
                  {d.status === "indexed" ? ` · ${countOf(d.chunks, "passage")}${d.pages ? ` · ${countOf(d.pages, "page")}` : ""}` : ""}
                </span>
                {d.error && <span className="red"> {d.error}</span>}
              </li>
            ))}
          </ul>
          {docs.length === 0 && (
            <p className="muted">{current.roots.length ? "Nothing indexed yet. Press Index." : "Add a folder or files to begin."}</p>
          )}
          <p className="dim">
            {current.files} indexed · {countOf(current.chunks, "passage")}{current.embed_model ? ` · ${current.embed_model}` : ""}
          </p>
        </>
      )}
    </Panel>
  );
}

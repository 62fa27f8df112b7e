// The Library page: collections of folders and files indexed on this machine, the embedding
// model they need, and questions answered from them with numbered sources.

import { useCallback, useEffect, useRef, useState } from "react";
import { chatCancel, getSetting, listAllModels, pullModel, setSetting } from "../../client/core";
import { channel, errorText } from "../../client/index";
import { useWindowDrops } from "../../ui/windowDrops";
import * as lib from "../../client/library";
import type { AskEvent, ChunkContext, IndexEvent, LibraryCollection, LibraryDoc, LibraryHit, LibraryStatus } from "../../client/library";
import type { ModelEntry } from "../../client/types";
import { Panel } from "../../ui/components";
import { useCssVars } from "../../ui/cssVars";
import { ConfirmDialog } from "../../ui/Dialog";
import { renderMarkdown } from "../../ui/markdown";
import { ModelSelect } from "../../ui/ModelSelect";
import { pickPaths } from "../../ui/picker";
import { ago, fmtBytes } from "../../ui/text";
import { useAlive } from "../useAlive";
import { citeButtons, endNotice, type Progress, progressLine, relevance, shortPath, shownState, where } from "./libraryModel";
import "./library.css";

const FILE_TYPES = ["pdf", "docx", "odt", "rtf", "html", "htm", "md", "markdown", "txt", "csv", "json", "yaml", "yml", "tex", "rst"];
const SAMPLES = [
  "Summarise the main ideas across these documents.",
  "What decisions or deadlines are mentioned?",
  "Where do the documents disagree?",
];

interface Turn {
  id: string;
  question: string;
  answer: string;
  thinking: string;
  hits: LibraryHit[];
  state: "searching" | "answering" | "done" | "error";
  error: string;
  cloud: string | null;
  names: string[];
  ms: number;
  stopped: boolean;
}

function newId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`;
}

export function LibraryPage() {
  const alive = useAlive();
  const [status, setStatus] = useState<LibraryStatus | null>(null);
  const [collections, setCollections] = useState<LibraryCollection[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [docs, setDocs] = useState<LibraryDoc[]>([]);
  const [scope, setScope] = useState<string[] | null>(null);
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [model, setModel] = useState("");
  const [progress, setProgress] = useState<Progress | null>(null);
  const [indexing, setIndexing] = useState<string | null>(null);
  const [pull, setPull] = useState<{ status: string; pct: number } | null>(null);
  const [turns, setTurns] = useState<Turn[]>([]);
  const [asking, setAsking] = useState<string | null>(null);
  const [question, setQuestion] = useState("");
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [creating, setCreating] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [deleting, setDeleting] = useState<LibraryCollection | null>(null);
  const [drawer, setDrawer] = useState<{ n: number; hit: LibraryHit; ctx: ChunkContext | null } | null>(null);
  const [dropping, setDropping] = useState(false);
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;

  const current = collections.find((c) => c.id === selected) ?? null;

  const loadDocs = useCallback(async (id: string | null) => {
    if (!id) {
      setDocs([]);
      return;
    }
    try {
      const d = await lib.libraryListDocuments(id);
      if (alive.current && selectedRef.current === id) setDocs(d);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const refresh = useCallback(
    async (select?: string) => {
      try {
        const list = await lib.libraryListCollections();
        if (!alive.current) return list;
        setCollections(list);
        const want = select ?? selectedRef.current;
        const sel = list.some((c) => c.id === want) ? want : (list[0]?.id ?? null);
        setSelected(sel);
        selectedRef.current = sel;
        setScope((s) => {
          const kept = (s ?? []).filter((id) => list.some((c) => c.id === id));
          return kept.length ? kept : list.filter((c) => c.chunks > 0).map((c) => c.id);
        });
        await loadDocs(sel);
        return list;
      } catch (e) {
        if (alive.current) setError(errorText(e));
        return [];
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [loadDocs],
  );

  const readStatus = useCallback(async () => {
    try {
      const s = await lib.libraryStatus();
      if (alive.current) setStatus(s);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    void readStatus();
    void refresh();
    void (async () => {
      try {
        const [all, lm, dm] = await Promise.all([
          listAllModels(),
          getSetting<string>("library_model").catch(() => null),
          getSetting<string>("default_model").catch(() => null),
        ]);
        if (!alive.current) return;
        setModels(all);
        const has = (m: string | null) => !!m && all.some((x) => x.id === m);
        setModel(has(lm) ? (lm as string) : has(dm) ? (dm as string) : (all[0]?.id ?? ""));
      } catch {
        // No models to answer with: the picker stays empty.
      }
    })();
  }, [readStatus, refresh]);

  const canIndex = !!status?.embed_installed && !pull;

  const runIndex = async (id: string, force: boolean) => {
    if (indexing) return;
    setIndexing(id);
    setNotice("");
    setProgress({ id, done: 0, total: 0, file: "", state: "scanning", log: [] });
    const ch = channel<IndexEvent>((ev) => {
      if (!alive.current) return;
      if (ev.type === "found") setProgress((p) => (p ? { ...p, total: ev.total } : p));
      else if (ev.type === "file") {
        setProgress((p) => {
          if (!p) return p;
          const finished = ev.state === "indexed" || ev.state === "unchanged" || ev.state === "failed";
          return {
            ...p,
            total: ev.total,
            file: ev.name,
            state: ev.state,
            done: finished ? ev.index : p.done,
            log: finished ? [...p.log, `${ev.name} · ${ev.state}${ev.error ? `: ${ev.error}` : ""}`] : p.log,
          };
        });
        if (ev.state === "indexed" || ev.state === "failed") void loadDocs(id);
      } else if (ev.type === "error") setError(ev.message);
    });
    try {
      const summary = await lib.libraryIndex(id, force, ch);
      if (!alive.current) return;
      setNotice(endNotice(summary));
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) {
        setIndexing(null);
        setProgress(null);
        const list = await refresh();
        const col = list.find((c) => c.id === id);
        if (col && col.chunks > 0) setScope((s) => (s?.includes(id) ? s : [...(s ?? []), id]));
      }
    }
  };

  const addPaths = async (paths: string[]) => {
    if (paths.length === 0) return;
    setError("");
    try {
      let id = selectedRef.current;
      if (!id) {
        const made = await lib.libraryCreateCollection("", paths);
        id = made.id;
      } else {
        await lib.libraryAddPaths(id, paths);
      }
      await refresh(id);
      if (canIndex) await runIndex(id, false);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  const choose = async (directory: boolean) => {
    try {
      const paths = await pickPaths(directory ? "Choose folders to make searchable" : "Choose documents", directory, FILE_TYPES);
      await addPaths(paths);
    } catch (e) {
      setError(errorText(e));
    }
  };

  // Files dropped on the desktop window are added; browser mode has no drops.
  useWindowDrops(setDropping, (paths) => void addPaths(paths));

  const create = async (name: string) => {
    try {
      const made = await lib.libraryCreateCollection(name.trim(), null);
      setCreating(null);
      await refresh(made.id);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const rename = async (id: string, name: string) => {
    setRenaming(null);
    if (!name.trim()) return;
    try {
      await lib.libraryRenameCollection(id, name);
    } catch (e) {
      setError(errorText(e));
    }
    await refresh();
  };

  const remove = async (c: LibraryCollection) => {
    setDeleting(null);
    try {
      await lib.libraryDeleteCollection(c.id);
      setScope((s) => (s ?? []).filter((x) => x !== c.id));
    } catch (e) {
      setError(errorText(e));
    }
    await refresh();
  };

  const getModel = async () => {
    const name = status?.embed_model || status?.default_model || "embeddinggemma:300m";
    setPull({ status: "starting", pct: 5 });
    const ch = channel<{ status?: string; completed?: number; total?: number; error?: string }>((m) => {
      if (!alive.current) return;
      if (m.error) setError(m.error);
      const pct = m.total ? Math.round(((m.completed ?? 0) / m.total) * 100) : 5;
      setPull({ status: m.status ?? "downloading", pct });
    });
    try {
      await pullModel(name, ch);
      await lib.librarySetEmbedModel(name);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setPull(null);
      await readStatus();
    }
  };

  const setEmbedModel = async (m: string) => {
    try {
      await lib.librarySetEmbedModel(m);
    } catch (e) {
      setError(errorText(e));
    }
    await readStatus();
  };

  const ticked = collections.filter((c) => (scope ?? []).includes(c.id) && c.chunks > 0);
  const cloudProvider = models.find((m) => m.id === model && m.source === "cloud")?.provider_name ?? null;

  const patch = (id: string, f: (t: Turn) => Turn) => setTurns((ts) => ts.map((t) => (t.id === id ? f(t) : t)));

  const ask = async (text: string) => {
    const q = text.trim();
    if (!q || asking) return;
    if (ticked.length === 0) {
      setError("Tick at least one indexed collection to search.");
      return;
    }
    if (!model) {
      setError("Choose a model to answer with.");
      return;
    }
    const id = newId();
    const askId = `lib-${id}`;
    const started = Date.now();
    setTurns((ts) => [
      ...ts,
      { id, question: q, answer: "", thinking: "", hits: [], state: "searching", error: "", cloud: null, names: ticked.map((c) => c.name), ms: 0, stopped: false },
    ]);
    setQuestion("");
    setAsking(askId);
    const ch = channel<AskEvent>((ev) => {
      if (!alive.current) return;
      if (ev.type === "sources") patch(id, (t) => ({ ...t, hits: ev.hits, cloud: ev.cloud_provider, state: "answering" }));
      else if (ev.type === "token") patch(id, (t) => ({ ...t, answer: t.answer + ev.text }));
      else if (ev.type === "thinking") patch(id, (t) => ({ ...t, thinking: t.thinking + ev.text }));
      else if (ev.type === "done") patch(id, (t) => (t.state === "error" ? t : { ...t, state: "done", ms: Date.now() - started }));
      else if (ev.type === "error") patch(id, (t) => ({ ...t, state: "error", error: ev.message }));
    });
    try {
      await lib.libraryAsk(askId, ticked.map((c) => c.id), q, model, 6, ch);
    } catch (e) {
      patch(id, (t) => ({ ...t, state: "error", error: errorText(e) }));
    } finally {
      if (alive.current) {
        patch(id, (t) => (t.state === "searching" || t.state === "answering" ? { ...t, state: "done" } : t));
        setAsking(null);
      }
    }
  };

  const stop = () => {
    if (!asking) return;
    setTurns((ts) => ts.map((t, i) => (i === ts.length - 1 ? { ...t, stopped: true } : t)));
    void chatCancel(asking);
  };

  const openSource = async (n: number, hit: LibraryHit) => {
    setDrawer({ n, hit, ctx: null });
    try {
      const ctx = await lib.libraryChunkContext(hit.chunk_id);
      if (alive.current) setDrawer((d) => (d && d.hit.chunk_id === hit.chunk_id ? { ...d, ctx } : d));
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  useEffect(() => {
    if (!drawer) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setDrawer(null);
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [drawer]);

  const modelChanged = current && current.embed_model && status && current.embed_model !== status.embed_model;

  return (
    <div className="pg library">
      {error && (
        <div className="banner red" role="alert">
          {error}{" "}
          <button type="button" className="btn sm ghost" onClick={() => setError("")}>
            Dismiss
          </button>
        </div>
      )}
      <div className="library-grid">
        <Panel accent="var(--mint)" className="lib-collections" labelledBy="lib-col-title">
          <div className="panel-head">
            <h2 className="frame-title" id="lib-col-title">
              ┤ COLLECTIONS<span className="dim"> · {collections.length}</span> ├
            </h2>
            <button type="button" className="btn sm" disabled={creating !== null} onClick={() => setCreating("")}>
              + New
            </button>
          </div>
          {creating !== null && (
            <form
              className="lib-new"
              onSubmit={(e) => {
                e.preventDefault();
                void create(creating);
              }}
            >
              <input
                aria-label="Collection name"
                placeholder="Collection name"
                value={creating}
                autoFocus
                onChange={(e) => setCreating(e.target.value)}
                onKeyDown={(e) => e.key === "Escape" && setCreating(null)}
              />
              <button type="submit" className="btn sm" disabled={!creating.trim()}>
                Create
              </button>
            </form>
          )}
          {collections.length === 0 && <p className="muted">No collections yet. Add a folder or drop files on this page.</p>}
          <ul className="lib-list">
            {collections.map((c) => (
              <li key={c.id} className={c.id === selected ? "on" : ""}>
                <input
                  type="checkbox"
                  aria-label={`Include ${c.name} in questions`}
                  title={c.chunks > 0 ? "Include in questions" : "Index this collection first"}
                  disabled={c.chunks === 0}
                  checked={(scope ?? []).includes(c.id) && c.chunks > 0}
                  onChange={(e) =>
                    setScope((s) => (e.target.checked ? [...(s ?? []), c.id] : (s ?? []).filter((x) => x !== c.id)))
                  }
                />
                {renaming?.id === c.id ? (
                  <input
                    aria-label="New name"
                    value={renaming.name}
                    autoFocus
                    onChange={(e) => setRenaming({ id: c.id, name: e.target.value })}
                    onBlur={() => void rename(c.id, renaming.name)}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") void rename(c.id, renaming.name);
                      if (e.key === "Escape") setRenaming(null);
                    }}
                  />
                ) : (
                  <button
                    type="button"
                    className="lib-name"
                    onClick={() => {
                      setSelected(c.id);
                      selectedRef.current = c.id;
                      void loadDocs(c.id);
                    }}
                    onDoubleClick={() => setRenaming({ id: c.id, name: c.name })}
                  >
                    {c.name}
                  </button>
                )}
                <span className="dim lib-meta">
                  {indexing === c.id
                    ? "indexing…"
                    : c.chunks > 0 || c.files > 0
                      ? `${c.files} files · ${c.chunks} passages${c.failed ? ` · ${c.failed} failed` : ""}`
                      : "not indexed"}
                  {c.indexed_at ? ` · ${ago(c.indexed_at)}` : ""}
                </span>
              </li>
            ))}
          </ul>
          {current && (
            <div className="lib-col-actions">
              <button type="button" className="btn sm ghost" onClick={() => setRenaming({ id: current.id, name: current.name })}>
                Rename
              </button>
              <button type="button" className="btn sm ghost red" disabled={indexing === current.id} onClick={() => setDeleting(current)}>
                Delete
              </button>
            </div>
          )}
        </Panel>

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
                      {d.status === "indexed" ? ` · ${d.chunks} passages${d.pages ? ` · ${d.pages} pages` : ""}` : ""}
                    </span>
                    {d.error && <span className="red"> {d.error}</span>}
                  </li>
                ))}
              </ul>
              {docs.length === 0 && (
                <p className="muted">{current.roots.length ? "Nothing indexed yet. Press Index." : "Add a folder or files to begin."}</p>
              )}
              <p className="dim">
                {current.files} indexed · {current.chunks} passages{current.embed_model ? ` · ${current.embed_model}` : ""}
              </p>
            </>
          )}
        </Panel>

        <Panel accent="var(--cyan)" className="lib-ask" labelledBy="lib-ask-title">
          <div className="panel-head">
            <h2 className="frame-title" id="lib-ask-title">
              ┤ ASK ├
            </h2>
            {!asking && turns.length > 0 && (
              <button type="button" className="btn sm ghost" onClick={() => setTurns([])}>
                Clear
              </button>
            )}
          </div>
          <ModelSelect
            label="Answer model"
            value={model}
            choices={models}
            onpick={(id) => {
              setModel(id);
              void setSetting("library_model", id).catch(() => {});
            }}
          />
          {cloudProvider && (
            <p className="amber">☁ Cloud model — your question and the matching document passages are sent to {cloudProvider}.</p>
          )}
          {ticked.length === 0 ? (
            <p className="muted">{collections.length ? "Tick an indexed collection on the left to search it." : "Add a folder or files first."}</p>
          ) : (
            <p className="dim">Searching: {ticked.map((c) => c.name).join(", ")}</p>
          )}
          {turns.length === 0 && ticked.length > 0 && (
            <div className="lib-samples">
              <p className="muted">Ask about your documents. Answers cite their sources as numbered buttons; click one to see the passage.</p>
              {SAMPLES.map((s) => (
                <button key={s} type="button" className="btn sm ghost" onClick={() => void ask(s)}>
                  {s}
                </button>
              ))}
            </div>
          )}
          <div className="lib-thread">
            {turns.map((t) => (
              <TurnView key={t.id} turn={t} onSource={(n, h) => void openSource(n, h)} />
            ))}
          </div>
          <form
            className="lib-question"
            onSubmit={(e) => {
              e.preventDefault();
              void ask(question);
            }}
          >
            <textarea
              aria-label="Question"
              value={question}
              disabled={ticked.length === 0 && turns.length === 0}
              placeholder={ticked.length === 0 && turns.length === 0 ? "Index a collection to ask questions…" : "Ask a question about your documents…"}
              onChange={(e) => setQuestion(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  void ask(question);
                }
              }}
            />
            {asking ? (
              <button type="button" className="btn sm red" onClick={stop}>
                ■ Stop
              </button>
            ) : (
              <button type="submit" className="btn sm">
                Ask
              </button>
            )}
          </form>
        </Panel>
      </div>

      {drawer && (
        <aside className="lib-drawer" role="dialog" aria-label={`SOURCE [${drawer.n}]`}>
          <div className="panel-head">
            <h2 className="frame-title">SOURCE [{drawer.n}]</h2>
            <button type="button" className="btn sm ghost" onClick={() => setDrawer(null)}>
              Close
            </button>
          </div>
          <p>
            {drawer.hit.file} ·{" "}
            {drawer.hit.page !== null ? `page ${drawer.hit.page}` : drawer.hit.line > 1 ? `line ${drawer.hit.line}` : "start of file"}
            {` · ${drawer.hit.collection_name} · relevance ${Math.round(drawer.hit.score * 100)}%`}
          </p>
          <div className="lib-passage">
            {drawer.ctx?.before && <p className="dim">… {drawer.ctx.before}</p>}
            <p className="lib-hit-text">{drawer.ctx?.text ?? drawer.hit.text}</p>
            {drawer.ctx?.after && <p className="dim">{drawer.ctx.after} …</p>}
          </div>
          <button type="button" className="btn sm" onClick={() => void lib.libraryReveal(drawer.hit.path).catch((e) => setError(errorText(e)))}>
            Show in folder
          </button>
          <p className="dim path">{drawer.hit.path}</p>
        </aside>
      )}
      {dropping && (
        <div className="lib-drop">
          Drop folders or documents to add them{current ? ` to "${current.name}"` : ""}
        </div>
      )}
      {deleting && (
        <ConfirmDialog
          title={`Delete "${deleting.name}"?`}
          body={`This removes its index (${deleting.chunks} passages). Your original files are not touched.`}
          cancelLabel="Cancel"
          confirmLabel="Delete"
          onCancel={() => setDeleting(null)}
          onConfirm={() => void remove(deleting)}
        />
      )}
    </div>
  );
}

function TurnView({ turn, onSource }: { turn: Turn; onSource: (n: number, hit: LibraryHit) => void }) {
  const html = citeButtons(renderMarkdown(turn.answer), turn.hits.length);
  const line =
    turn.stopped ? "stopped"
    : turn.state === "error" ? turn.error
    : turn.state === "searching" ? "searching your documents…"
    : turn.state === "answering" ? (turn.answer ? "writing the answer…" : "thinking…")
    : "";
  return (
    <div className="lib-turn">
      <p>
        <span className="dim">YOU</span> {turn.question} <span className="dim">· {turn.names.join(", ")}</span>
      </p>
      {line && <p className={turn.state === "error" ? "red" : "dim"}>{line}</p>}
      <div
        className="md lib-answer"
        onClick={(e) => {
          const b = (e.target as HTMLElement).closest("button[data-cite]");
          if (!b) return;
          const n = Number(b.getAttribute("data-cite"));
          const hit = turn.hits[n - 1];
          if (hit) onSource(n, hit);
        }}
        dangerouslySetInnerHTML={{ __html: html }}
      />
      {turn.hits.length > 0 && (
        <ol className="lib-sources-list">
          {turn.hits.map((h, i) => (
            <li key={h.chunk_id}>
              <button type="button" className="btn sm ghost" title={h.text.slice(0, 200)} onClick={() => onSource(i + 1, h)}>
                {i + 1} {h.file} {where(h)}
              </button>
              <Bar pct={relevance(h.score)} className="relbar" />
            </li>
          ))}
        </ol>
      )}
      {turn.cloud && <p className="amber">☁ sent to {turn.cloud}</p>}
    </div>
  );
}

/** A bar of pct percent (the width goes through the CSSOM: the page's policy refuses style attributes). */
function Bar({ pct, className = "bar" }: { pct: number; className?: string }) {
  const ref = useCssVars<HTMLSpanElement>({ "--pct": `${pct}%` });
  return <span ref={ref} className={className} role="progressbar" aria-valuenow={Math.round(pct)} />;
}

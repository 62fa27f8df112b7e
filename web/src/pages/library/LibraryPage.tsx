// The Library page: collections of folders and files indexed on this machine, the embedding
// model they need, and questions answered from them with numbered sources.

import { useCallback, useEffect, useRef, useState } from "react";
import { chatCancel, getSetting, listAllModels, pullModel } from "../../client/core";
import { channel, errorText } from "../../client/index";
import { useWindowDrops } from "../../ui/windowDrops";
import * as lib from "../../client/library";
import type { AskEvent, IndexEvent, LibraryCollection, LibraryDoc, LibraryHit, LibraryStatus } from "../../client/library";
import type { ModelEntry } from "../../client/types";
import { ConfirmDialog } from "../../ui/Dialog";
import { pickPaths } from "../../ui/picker";
import { useAlive } from "../useAlive";
import { endNotice, foldAsk, foldIndex, keptScope, newTurn, type Progress, settled, type Turn } from "./libraryModel";
import { CollectionsPanel } from "./CollectionsPanel";
import { DocumentsPanel } from "./DocumentsPanel";
import { AskPanel, SourceDrawer, type Drawer } from "./AskPanel";
import "./library.css";
import { countOf } from "../../client/format";

const FILE_TYPES = ["pdf", "docx", "odt", "rtf", "html", "htm", "md", "markdown", "txt", "csv", "json", "yaml", "yml", "tex", "rst"];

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
  const [drawer, setDrawer] = useState<Drawer | null>(null);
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
        setScope((s) => keptScope(s, list));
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
      setProgress((p) => foldIndex(p, ev));
      if (ev.type === "file" && (ev.state === "indexed" || ev.state === "failed")) void loadDocs(id);
      else if (ev.type === "error") setError(ev.message);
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
    setTurns((ts) => [...ts, newTurn(id, q, ticked.map((c) => c.name))]);
    setQuestion("");
    setAsking(askId);
    const ch = channel<AskEvent>((ev) => {
      if (!alive.current) return;
      patch(id, (t) => foldAsk(t, ev, Date.now() - started));
    });
    try {
      await lib.libraryAsk(askId, ticked.map((c) => c.id), q, model, 6, ch);
    } catch (e) {
      patch(id, (t) => ({ ...t, state: "error", error: errorText(e) }));
    } finally {
      if (alive.current) {
        patch(id, settled);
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

  const select = (id: string) => {
    setSelected(id);
    selectedRef.current = id;
    void loadDocs(id);
  };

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
        <CollectionsPanel
          collections={collections}
          selected={selected}
          onSelect={select}
          current={current}
          scope={scope}
          setScope={setScope}
          indexing={indexing}
          creating={creating}
          setCreating={setCreating}
          create={create}
          renaming={renaming}
          setRenaming={setRenaming}
          rename={rename}
          setDeleting={setDeleting}
        />

        <DocumentsPanel
          status={status}
          pull={pull}
          getModel={getModel}
          setEmbedModel={setEmbedModel}
          current={current}
          docs={docs}
          indexing={indexing}
          canIndex={canIndex}
          progress={progress}
          notice={notice}
          choose={choose}
          runIndex={runIndex}
          refresh={refresh}
          setError={setError}
        />

        <AskPanel
          collections={collections}
          ticked={ticked}
          models={models}
          model={model}
          setModel={setModel}
          cloudProvider={cloudProvider}
          turns={turns}
          setTurns={setTurns}
          asking={asking}
          ask={ask}
          stop={stop}
          question={question}
          setQuestion={setQuestion}
          openSource={openSource}
        />
      </div>

      {drawer && <SourceDrawer drawer={drawer} setDrawer={setDrawer} setError={setError} />}
      {dropping && (
        <div className="lib-drop">
          Drop folders or documents to add them{current ? ` to "${current.name}"` : ""}
        </div>
      )}
      {deleting && (
        <ConfirmDialog
          title={`Delete "${deleting.name}"?`}
          body={`This removes its index (${countOf(deleting.chunks, "passage")}). Your original files are not touched.`}
          cancelLabel="Cancel"
          confirmLabel="Delete"
          onCancel={() => setDeleting(null)}
          onConfirm={() => void remove(deleting)}
        />
      )}
    </div>
  );
}

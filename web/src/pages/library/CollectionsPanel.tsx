// The library's collections: new, rename and delete, which ones a question searches, and the one
// whose documents are shown.

import { type Dispatch, type SetStateAction } from "react";
import type { LibraryCollection } from "../../client/library";
import { Panel } from "../../ui/components";
import { ago } from "../../ui/text";
import { countOf } from "../../client/format";

export function CollectionsPanel({
  collections,
  selected,
  onSelect,
  current,
  scope,
  setScope,
  indexing,
  creating,
  setCreating,
  create,
  renaming,
  setRenaming,
  rename,
  setDeleting,
}: {
  collections: LibraryCollection[];
  selected: string | null;
  onSelect: (id: string) => void;
  current: LibraryCollection | null;
  scope: string[] | null;
  setScope: Dispatch<SetStateAction<string[] | null>>;
  indexing: string | null;
  creating: string | null;
  setCreating: (name: string | null) => void;
  create: (name: string) => Promise<void>;
  renaming: { id: string; name: string } | null;
  setRenaming: (r: { id: string; name: string } | null) => void;
  rename: (id: string, name: string) => Promise<void>;
  setDeleting: (c: LibraryCollection) => void;
}) {
  return (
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
                onClick={() => onSelect(c.id)}
                onDoubleClick={() => setRenaming({ id: c.id, name: c.name })}
              >
                {c.name}
              </button>
            )}
            <span className="dim lib-meta">
              {indexing === c.id
                ? "indexing…"
                : c.chunks > 0 || c.files > 0
                  ? `${countOf(c.files, "file")} · ${countOf(c.chunks, "passage")}${c.failed ? ` · ${c.failed} failed` : ""}`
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
  );
}

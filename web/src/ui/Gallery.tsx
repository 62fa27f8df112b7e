// A full-screen gallery sheet: search, grid or ledger, shelves (all, pinned, categories), a
// detail sheet with tags and "ALSO IN". The owner gives the previews and the detail's side panel.
// The view mode and the pins are kept per storage key.

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { alsoIn, emptyText, shelves, shown, type GalleryItem } from "./galleryModel";
import { ModalBox } from "./Dialog";
import "./gallery.css";

const read = <T,>(key: string, fallback: T): T => {
  try {
    const text = localStorage.getItem(key);
    return text === null ? fallback : (JSON.parse(text) as T);
  } catch {
    return fallback;
  }
};
const write = (key: string, value: unknown) => {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Blocked storage: the choice lasts for this view only.
  }
};

export function Gallery<T extends GalleryItem>({
  storageKey,
  title,
  items,
  categories,
  preview,
  side,
  onClose,
}: {
  storageKey: string;
  title: string;
  items: T[];
  categories: string[];
  preview: (item: T, big: boolean) => ReactNode;
  side?: (item: T) => ReactNode;
  onClose: () => void;
}) {
  const [mode, setMode] = useState<"grid" | "ledger">(() => {
    try {
      return localStorage.getItem(`gallery.${storageKey}.mode`) === "ledger" ? "ledger" : "grid";
    } catch {
      return "grid";
    }
  });
  const [pins, setPins] = useState<string[]>(() => {
    const p = read<unknown>(`gallery.${storageKey}.pins`, []);
    return Array.isArray(p) ? p.filter((x): x is string => typeof x === "string") : [];
  });
  const [query, setQuery] = useState("");
  const [shelf, setShelf] = useState("ALL");
  const [open, setOpen] = useState<T | null>(null);
  const [hi, setHi] = useState(0);
  const search = useRef<HTMLInputElement | null>(null);
  const grid = useRef<HTMLDivElement | null>(null);
  const list = useMemo(() => shown(items, shelf, query, pins), [items, shelf, query, pins]);

  const togglePin = (id: string) =>
    setPins((p) => {
      const next = p.includes(id) ? p.filter((x) => x !== id) : [...p, id];
      write(`gallery.${storageKey}.pins`, next);
      return next;
    });
  const setView = (m: "grid" | "ledger") => {
    setMode(m);
    try {
      localStorage.setItem(`gallery.${storageKey}.mode`, m);
    } catch {
      // Blocked storage: the choice lasts for this view only.
    }
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const inSearch = e.target === search.current;
      if (e.key === "Escape") {
        e.preventDefault();
        if (open) setOpen(null);
        else if (inSearch && query) setQuery("");
        else onClose();
        return;
      }
      if (open) return;
      if (e.key === "/" && !inSearch) {
        e.preventDefault();
        search.current?.focus();
        return;
      }
      if (e.key === "Enter") {
        const target = inSearch ? list[0] : (list[hi] ?? list[0]);
        if (target) setOpen(target);
        return;
      }
      if (inSearch) return;
      const columns = mode === "grid" && grid.current ? Math.max(1, getComputedStyle(grid.current).gridTemplateColumns.split(" ").length) : 1;
      const move = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns, ArrowDown: columns }[e.key];
      if (move !== undefined) {
        e.preventDefault();
        setHi((h) => Math.min(list.length - 1, Math.max(0, h + move)));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, query, list, hi, mode, onClose]);

  const number = (n: number) => String(n).padStart(4, "0");
  const pin = (it: T) => (
    <button type="button" className="btn ghost gallery-pin" aria-label={`${pins.includes(it.id) ? "Unpin" : "Pin"} ${it.title}`} aria-pressed={pins.includes(it.id)} onClick={() => togglePin(it.id)}>
      {pins.includes(it.id) ? "★" : "☆"}
    </button>
  );

  return (
    <ModalBox onCancel={null} className="gallery-sheet" role="dialog" aria-modal="true" aria-label={title}>
      <div className="gallery-head">
        <h2 className="frame-title">┤ {title} ├</h2>
        <input ref={search} className="field gallery-search" placeholder="search title, description, tags   ( / )" aria-label="Search" value={query} onChange={(e) => setQuery(e.currentTarget.value)} />
        <button type="button" className={`btn ghost${mode === "grid" ? " on" : ""}`} aria-pressed={mode === "grid"} onClick={() => setView("grid")}>
          GRID
        </button>
        <button type="button" className={`btn ghost${mode === "ledger" ? " on" : ""}`} aria-pressed={mode === "ledger"} onClick={() => setView("ledger")}>
          LEDGER
        </button>
        <button type="button" className="btn ghost" title="Open a random item" onClick={() => items.length && setOpen(items[Math.floor(Math.random() * items.length)] as T)}>
          RANDOM
        </button>
        <button type="button" className="btn" onClick={onClose}>
          CLOSE
        </button>
      </div>
      <div className="gallery-body">
        <nav className="gallery-shelves" aria-label="SHELVES">
          <div className="label">┤ SHELVES ├</div>
          {shelves(items, categories, pins).map((s) => (
            <button key={s.id} type="button" className={`gallery-shelf${shelf === s.id ? " on" : ""}`} aria-pressed={shelf === s.id} onClick={() => setShelf(s.id)}>
              {s.id} <span className="muted">{s.count}</span>
            </button>
          ))}
        </nav>
        <div className="gallery-content">
          {list.length === 0 && <p className="hint">{emptyText(shelf, query)}</p>}
          {mode === "grid" ? (
            <div ref={grid} className="gallery-grid">
              {list.map((it, i) => (
                <div key={it.id} className={`gallery-card${i === hi ? " hi" : ""}`}>
                  <button type="button" className="gallery-open" onClick={() => setOpen(it)}>
                    {preview(it, false)}
                    <span className="ap-name">{it.title}</span>
                    <span className="ap-blurb">
                      No. {number(it.number)} · {it.category}
                    </span>
                    <span className="gallery-hover">OPEN</span>
                  </button>
                  {pin(it)}
                </div>
              ))}
            </div>
          ) : (
            <table className="gallery-ledger">
              <thead>
                <tr>
                  <th>NO.</th>
                  <th>TITLE</th>
                  <th>CATEGORY</th>
                  <th>KIND</th>
                  <th>DESCRIPTION</th>
                </tr>
              </thead>
              <tbody>
                {list.map((it, i) => (
                  <tr key={it.id} className={i === hi ? "hi" : ""} onClick={() => setOpen(it)}>
                    <td>{number(it.number)}</td>
                    <td>{it.title}</td>
                    <td>{it.category}</td>
                    <td>{it.kind}</td>
                    <td>{it.blurb}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      </div>
      {open && (
        <div className="gallery-detail" role="dialog" aria-label={open.title}>
          <div className="gallery-head">
            <h3 className="frame-title">
              ┤ No. {number(open.number)} · {open.title} ├
            </h3>
            <button type="button" className="btn ghost" onClick={() => setOpen(null)}>
              ESC ✕
            </button>
          </div>
          <div className="gallery-detail-body">
            <div>
              {preview(open, true)}
              <p className="muted">
                No. {number(open.number)} · {open.category}
              </p>
              <h4>{open.title}</h4>
              <p>{open.blurb}</p>
              <div className="gallery-tags">
                {open.tags.map((t) => (
                  <button
                    key={t}
                    type="button"
                    className="btn ghost"
                    title={`Search "${t}"`}
                    onClick={() => {
                      setShelf("ALL");
                      setQuery(t);
                      setOpen(null);
                    }}
                  >
                    {t}
                  </button>
                ))}
              </div>
            </div>
            {side && <div className="gallery-side">{side(open)}</div>}
          </div>
          {alsoIn(items, open).length > 0 && (
            <div className="gallery-also">
              <div className="label">ALSO IN {open.category}</div>
              {alsoIn(items, open).map((it) => (
                <button key={it.id} type="button" className="btn ghost" onClick={() => setOpen(it)}>
                  {it.title}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </ModalBox>
  );
}

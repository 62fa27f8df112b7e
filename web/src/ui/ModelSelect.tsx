// The shared model picker: a trigger showing the current model, and a searchable popup grouped
// into pinned, recent, local and per-provider models.

import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { setSetting } from "../client/core";
import type { ModelEntry } from "../client/types";
import { emptyMeta, groupOf, groups, loadMeta, pushRecent, rowFacts, triggerText, type Filter, type PickerMeta } from "./modelPicker";

type Entry = { kind: "auto" } | { kind: "model"; model: ModelEntry } | { kind: "more"; group: string; total: number };

const FILTERS: Filter[] = ["FREE", "LOCAL", "TOOLS"];

export function ModelSelect({
  value: given,
  choices,
  label = "Model",
  disabled = false,
  auto,
  decorate,
  onpick,
}: {
  value: string;
  choices: ModelEntry[];
  label?: string;
  disabled?: boolean;
  auto?: string;
  decorate?: (m: ModelEntry) => string;
  onpick?: (id: string) => void;
}) {
  const [own, setOwn] = useState(given);
  useEffect(() => setOwn(given), [given]);
  const value = onpick ? given : own;
  const [meta, setMeta] = useState<PickerMeta>(emptyMeta);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [filters, setFilters] = useState<Set<Filter>>(new Set());
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [hi, setHi] = useState(0);
  const [right, setRight] = useState(false);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const pop = useRef<HTMLDivElement | null>(null);
  const searchBox = useRef<HTMLInputElement | null>(null);
  const id = useId();

  useEffect(() => {
    let live = true;
    const load = () => void loadMeta().then((m) => live && setMeta(m));
    load();
    window.addEventListener("mv:meta-stale", load);
    return () => {
      live = false;
      window.removeEventListener("mv:meta-stale", load);
    };
  }, []);

  const grouped = useMemo(() => groups(choices, search, filters, meta, expanded), [choices, search, filters, meta, expanded]);
  const entries: Entry[] = useMemo(() => {
    const list: Entry[] = auto !== undefined ? [{ kind: "auto" }] : [];
    for (const g of grouped) {
      for (const m of g.rows) list.push({ kind: "model", model: m });
      if (g.rows.length < g.total) list.push({ kind: "more", group: g.key, total: g.total });
    }
    return list;
  }, [grouped, auto]);

  const show = () => {
    if (disabled) return;
    setSearch("");
    const cur = choices.find((c) => c.id === value);
    const g = groupOf(cur);
    if (g) setExpanded((s) => new Set([...s, g]));
    setOpen(true);
  };

  useLayoutEffect(() => {
    if (!open) return;
    const at = value ? entries.findIndex((e) => e.kind === "model" && e.model.id === value) : entries.findIndex((e) => e.kind === "auto");
    setHi(at >= 0 ? at : 0);
    searchBox.current?.focus();
    const box = pop.current?.getBoundingClientRect();
    setRight(!!box && box.right > window.innerWidth - 8);
    // Only when the popup opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (!pop.current?.contains(e.target as Node) && !trigger.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) trigger.current?.focus();
  };

  const pick = (e: Entry) => {
    if (e.kind === "more") {
      setExpanded((s) => new Set([...s, e.group]));
      return;
    }
    const next = e.kind === "auto" ? "" : e.model.id;
    if (onpick) onpick(next);
    else {
      setOwn(next);
      if (next) {
        const recent = pushRecent(meta.recent, next);
        setMeta((m) => ({ ...m, recent }));
        setSetting("model_recent", recent).catch(() => {});
      }
    }
    close(true);
  };

  const togglePin = (m: ModelEntry) => {
    const pins = meta.pins.includes(m.id) ? meta.pins.filter((p) => p !== m.id) : [...meta.pins, m.id];
    setMeta((x) => ({ ...x, pins }));
    setSetting("model_pins", pins).catch(() => {});
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const n = entries.length;
      if (n) setHi((h) => (h + (e.key === "ArrowDown" ? 1 : n - 1)) % n);
    } else if (e.key === "Enter") {
      e.preventDefault();
      const cur = entries[hi];
      if (cur) pick(cur);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === "Tab") {
      close(false);
    }
  };

  const current = choices.find((c) => c.id === value);
  const text = current ? (decorate ? decorate(current) : current.label) : triggerText(value, choices, auto);
  const chips = current ? rowFacts(current, meta).chips : [];
  let index = auto !== undefined ? 1 : 0;

  return (
    <div className="model-select">
      <span className="label" id={`${id}-l`}>
        {label}
      </span>
      <button
        ref={trigger}
        type="button"
        className="field ms-trigger"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-labelledby={`${id}-l ${id}-t`}
        onClick={() => (open ? close(false) : show())}
      >
        {current && <span className="chip on">{current.source === "local" ? "LOCAL" : (current.provider_name ?? "").toUpperCase()}</span>}
        <span id={`${id}-t`} className="ms-text">
          {text}
        </span>
        {chips.map((c) => (
          <span key={c} className="chip">
            {c}
          </span>
        ))}
        <span className="dim">▾</span>
      </button>
      {open && (
        <div ref={pop} className={`ms-pop panel${right ? " align-right" : ""}`} onKeyDown={onKey}>
          <div className="ms-head">
            <input
              ref={searchBox}
              className="field wide"
              placeholder={`Search ${choices.length} models…`}
              aria-label="Search models"
              aria-controls={`${id}-list`}
              aria-activedescendant={`${id}-e${hi}`}
              value={search}
              onChange={(e) => setSearch(e.currentTarget.value)}
            />
            <button type="button" className="icon" aria-label="Close" onClick={() => close(true)}>
              ✕
            </button>
          </div>
          <div className="ms-filters">
            {FILTERS.map((f) => (
              <button
                key={f}
                type="button"
                className={`chip${filters.has(f) ? " on" : ""}`}
                aria-pressed={filters.has(f)}
                onClick={() =>
                  setFilters((s) => {
                    const n = new Set(s);
                    if (n.has(f)) n.delete(f);
                    else n.add(f);
                    return n;
                  })
                }
              >
                {f}
              </button>
            ))}
          </div>
          <div className="ms-list" role="listbox" id={`${id}-list`} aria-label={label}>
            {auto !== undefined && (
              <div id={`${id}-e0`} role="option" aria-selected={value === ""} className={`ms-row${hi === 0 ? " hi" : ""}`} onMouseEnter={() => setHi(0)} onClick={() => pick({ kind: "auto" })}>
                {auto}
              </div>
            )}
            {entries.length === (auto !== undefined ? 1 : 0) && <div className="dim ms-none">No model matches.</div>}
            {grouped.map((g) => (
              <div key={g.key} role="group" aria-label={g.title}>
                <div className="eyebrow ms-group">{g.title}</div>
                {g.rows.map((m) => {
                  const i = index++;
                  const pinned = meta.pins.includes(m.id);
                  const name = decorate ? decorate(m) : m.label;
                  return (
                    <div
                      key={m.id}
                      id={`${id}-e${i}`}
                      role="option"
                      aria-selected={m.id === value}
                      className={`ms-row${hi === i ? " hi" : ""}${m.id === value ? " cur" : ""}`}
                      onMouseEnter={() => setHi(i)}
                      onClick={() => pick({ kind: "model", model: m })}
                    >
                      <button
                        type="button"
                        className="icon amber"
                        aria-label={`${pinned ? "Unpin" : "Pin"} ${m.label}`}
                        onClick={(e) => {
                          e.stopPropagation();
                          togglePin(m);
                        }}
                      >
                        {pinned ? "★" : "☆"}
                      </button>
                      <span className="ms-name">{name}</span>
                      {rowFacts(m, meta).chips.map((c) => (
                        <span key={c} className="chip">
                          {c}
                        </span>
                      ))}
                    </div>
                  );
                })}
                {g.rows.length < g.total &&
                  (() => {
                    const i = index++;
                    return (
                      <div
                        id={`${id}-e${i}`}
                        role="option"
                        aria-selected={false}
                        className={`ms-row more${hi === i ? " hi" : ""}`}
                        onMouseEnter={() => setHi(i)}
                        onClick={() => pick({ kind: "more", group: g.key, total: g.total })}
                      >
                        Show all {g.total}
                      </div>
                    );
                  })()}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

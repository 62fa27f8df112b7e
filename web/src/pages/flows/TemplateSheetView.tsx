// The templates sheet: shelves with counts, the search, the cards with their pins, and one
// template's detail.

import { useEffect, useRef, useState } from "react";
import { errorText } from "../../client/index";
import { ModalBox } from "../../ui/Dialog";
import { shapeSummary, type Flow } from "./flowModel";
import {
  SHELVES,
  canSaveTemplate,
  detailNodes,
  diagram,
  emptyShelfText,
  pressDelete,
  randomTemplate,
  shelfCounts,
  shelfTemplates,
  templateNumbers,
  type Shelf,
  type TemplateInfo,
} from "./templateSheet";
import { typing } from "./typing";


export function TemplateSheet({
  list,
  pins,
  running,
  flow,
  onPin,
  onUse,
  onSave,
  onDelete,
  onClose,
}: {
  list: TemplateInfo[];
  pins: string[];
  running: boolean;
  flow: Flow;
  onPin: (id: string) => void;
  onUse: (t: TemplateInfo) => void;
  onSave: (name: string, blurb: string) => Promise<void>;
  onDelete: (file: string) => Promise<void>;
  onClose: () => void;
}) {
  const [shelf, onShelf] = useState<Shelf>("ALL");
  const [query, onQuery] = useState("");
  const [detail, onDetail] = useState<TemplateInfo | null>(null);
  const [name, setName] = useState("");
  const [blurb, setBlurb] = useState("");
  const [banner, setBanner] = useState<string | null>(null);
  const save = async () => {
    if (!canSaveTemplate(name, flow)) return;
    try {
      await onSave(name.trim(), blurb.trim());
      setName("");
      setBlurb("");
      setBanner(null);
    } catch (e) {
      setBanner(errorText(e));
    }
  };
  const remove = async (file: string) => {
    try {
      await onDelete(file);
      onDetail(null);
      setBanner(null);
    } catch (e) {
      setBanner(errorText(e));
    }
  };
  const searchRef = useRef<HTMLInputElement>(null);
  const numbers = templateNumbers(list);
  const counts = shelfCounts(list, pins);
  const results = shelfTemplates(list, shelf, query, pins);
  // Escape closes the detail, else the sheet; "/" goes to the search when not typing.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        if (detail) onDetail(null);
        else onClose();
      } else if (e.key === "/" && !typing(e.target)) {
        e.preventDefault();
        searchRef.current?.focus();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  });
  return (
    <ModalBox onCancel={null} className="flows-sheet" role="dialog" aria-modal="true" aria-label="Templates">
      <div className="flows-head">
        ┤ TEMPLATES ├<button onClick={onClose}>CLOSE</button>
      </div>
      <div className="flows-shelves" role="tablist">
        {SHELVES.map((s) => (
          <button key={s} role="tab" aria-selected={shelf === s} className={shelf === s ? "picked" : ""} onClick={() => onShelf(s)}>
            {s} <small>{counts[s]}</small>
          </button>
        ))}
        <input
          ref={searchRef}
          className="flows-search"
          aria-label="Search templates"
          placeholder="search title, description, tags   ( / )"
          value={query}
          onChange={(e) => onQuery(e.target.value)}
        />
        <button
          onClick={() => {
            const t = randomTemplate(results, list);
            if (t) onDetail(t);
          }}
        >
          RANDOM
        </button>
      </div>
      {banner && (
        <div className="flows-notice" role="alert">
          {banner}
        </div>
      )}
      {detail ? (
        <TemplateDetail
          key={detail.id}
          t={detail}
          number={numbers.get(detail.id) ?? ""}
          running={running}
          onUse={onUse}
          onDelete={remove}
          onBack={() => onDetail(null)}
        />
      ) : results.length === 0 ? (
        <div className="flows-hint">{emptyShelfText(shelf, query)}</div>
      ) : (
        <div className="flows-templates">
          {results.map((t) => {
            const pinned = pins.includes(t.id);
            return (
              <div key={t.id} className="flows-template" data-template={t.id}>
                <FlowDiagram flow={t.flow} labels={false} />
                <button className="link flows-template-name" onClick={() => onDetail(t)}>
                  {t.name}
                </button>
                <button className="link" aria-label={`${pinned ? "Unpin" : "Pin"} ${t.name}`} onClick={() => onPin(t.id)}>
                  {pinned ? "★" : "☆"}
                </button>
                <small>
                  {numbers.get(t.id)} · {t.category} · {t.flow.nodes.length} nodes
                </small>
                <div className="flows-hint">{t.blurb}</div>
                <button disabled={running} onClick={() => onUse(t)}>
                  [ USE TEMPLATE ]
                </button>
              </div>
            );
          })}
        </div>
      )}
      <div className="flows-template-save">
        <div className="flows-head">SAVE CURRENT FLOW AS TEMPLATE</div>
        <div className="flows-hint flows-template-shape">{shapeSummary(flow)}</div>
        <input aria-label="Template name" placeholder="template name" value={name} onChange={(e) => setName(e.target.value)} />
        <input aria-label="Template description" placeholder="one-line description" value={blurb} onChange={(e) => setBlurb(e.target.value)} />
        <button disabled={!canSaveTemplate(name, flow)} onClick={() => void save()}>
          + SAVE TEMPLATE
        </button>
        <div className="flows-hint">Your templates are JSON files in the app's data folder (flows/templates), so you can share them.</div>
      </div>
    </ModalBox>
  );
}

// A flow drawn small and read-only: the template cards' picture, and with labels the detail's.
function FlowDiagram({ flow, labels }: { flow: Flow; labels: boolean }) {
  const d = diagram(flow, labels);
  if (!d) return null;
  return (
    <svg className={`flows-diagram${labels ? " labelled" : ""}`} viewBox={d.viewBox} preserveAspectRatio="xMidYMid meet" role="img" aria-label={`Diagram of ${flow.name}`}>
      {d.wires.map((w) => (
        <path key={w.id} d={w.d} fill="none" stroke={w.color} strokeWidth={d.wireWidth} opacity={0.7} />
      ))}
      {d.cards.map((c) => (
        <g key={c.id}>
          <rect x={c.x} y={c.y} width={c.w} height={c.h} rx={14} fill={c.color} fillOpacity={0.18} stroke={c.color} strokeWidth={3} />
          {c.label !== null && (
            <text x={c.x + c.w / 2} y={c.y + c.h / 2} textAnchor="middle" dominantBaseline="middle" fontSize={26} fill="var(--fg)">
              {c.label}
            </text>
          )}
        </g>
      ))}
    </svg>
  );
}

function TemplateDetail({
  t,
  number,
  running,
  onUse,
  onDelete,
  onBack,
}: {
  t: TemplateInfo;
  number: string;
  running: boolean;
  onUse: (t: TemplateInfo) => void;
  onDelete: (file: string) => void;
  onBack: () => void;
}) {
  const [asking, setAsking] = useState(false);
  const press = () => {
    const next = pressDelete(t, asking);
    setAsking(next.asking);
    if (next.remove) onDelete(next.remove);
  };
  return (
    <div className="flows-template-detail">
      <div className="flows-head">
        ┤ {number} · {t.name} ├<button onClick={onBack}>BACK</button>
      </div>
      <FlowDiagram flow={t.flow} labels />
      <div className="flows-hint">{t.blurb}</div>
      <div>
        NODES · {t.flow.nodes.length} WIRES · {t.flow.edges.length}
      </div>
      {detailNodes(t.flow).map((n) => (
        <div key={n.number}>
          {n.number} {n.glyph} {n.title}
          {n.label && <small> {n.label}</small>}
        </div>
      ))}
      <div className="flows-hint">{shapeSummary(t.flow)}</div>
      <button disabled={running} onClick={() => onUse(t)}>
        [ USE TEMPLATE ]
      </button>
      {t.file && (
        <div className="flows-template-delete">
          <button onClick={press}>{asking ? "REALLY DELETE" : "DELETE"}</button>
          {asking && <span className="flows-hint">This removes the template's JSON file. It can't be undone.</span>}
        </div>
      )}
    </div>
  );
}

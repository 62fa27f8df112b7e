// The sprite lab's library: new, presets and the browser, and the user's saved sprites.

import { useState } from "react";
import { CREATURE_ART } from "../../ascii/creatureArt";
import { CREATURES, trackOf, type CustomSprite } from "../../ascii/creatures";
import { Panel } from "../../ui/components";

export function SpriteLibrary({
  stored,
  openId,
  onNew,
  onBrowse,
  onCreature,
  onOpen,
  onDuplicate,
  onDelete,
}: {
  stored: CustomSprite[];
  /** The sprite open in the editor, marked in the list. */
  openId: string | null;
  onNew: () => void;
  onBrowse: () => void;
  onCreature: (id: string) => void;
  onOpen: (s: CustomSprite) => void;
  onDuplicate: (s: CustomSprite) => void;
  onDelete: (s: CustomSprite) => void;
}) {
  const [presets, setPresets] = useState(false);
  return (
    <Panel title="LIBRARY" className="sprite-library">
      <div className="field-row">
        <button type="button" className="btn ghost" onClick={onNew}>
          + NEW
        </button>
        <button type="button" className="btn ghost" title="Copy a built-in creature into the editor as a new sprite" aria-expanded={presets} onClick={() => setPresets((p) => !p)}>
          PRESET ▾
        </button>
        <button type="button" className="btn ghost" title="Browse every creature with live previews" onClick={onBrowse}>
          BROWSE ALL ▸
        </button>
      </div>
      {presets && (
        <div className="sprite-presets" role="menu">
          {CREATURES.filter((c) => CREATURE_ART[c.id]).map((c) => (
            <button
              key={c.id}
              type="button"
              role="menuitem"
              className="btn ghost"
              onClick={() => {
                setPresets(false);
                onCreature(c.id);
              }}
            >
              {c.icon} {c.title}
            </button>
          ))}
        </div>
      )}
      <div className="label">MY SPRITES · {stored.length}</div>
      {stored.length === 0 && <p className="hint">none yet. draw one, or start from a preset.</p>}
      {stored.map((s) => (
        <div key={s.id} className={`sprite-row${openId === s.id ? " on" : ""}`} aria-current={openId === s.id ? "true" : undefined}>
          <button type="button" className="sprite-open" onClick={() => onOpen(s)}>
            <span>{s.name.toUpperCase()}</span>
            <span className="hint">
              {s.motion} · {trackOf(s, "move").length} frames
            </span>
          </button>
          <button type="button" className="btn ghost" title="Duplicate" aria-label={`Duplicate ${s.name}`} onClick={() => onDuplicate(s)}>
            ⧉
          </button>
          <button type="button" className="btn ghost" title="Delete" aria-label={`Delete ${s.name}`} onClick={() => onDelete(s)}>
            ✕
          </button>
        </div>
      ))}
    </Panel>
  );
}

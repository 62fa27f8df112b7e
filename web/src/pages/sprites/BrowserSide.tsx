// The creature browser's side panel for one creature: its tracks, speed and mirror, edit,
// duplicate and delete.

import { useEffect, useState } from "react";
import { SpriteThumb } from "../../ascii/SpriteThumb";
import { thumbFont, TRACKS, type SpriteItem, type Track } from "./spriteLab";

export function BrowserSide({ item, onEdit, onDuplicate, onDelete }: { item: SpriteItem; onEdit: () => void; onDuplicate: () => Promise<boolean>; onDelete?: () => void }) {
  const tracks = TRACKS.filter((t) => item.sprite.anims[t]?.length);
  const [track, setTrack] = useState<Track>("move");
  const [fps, setFps] = useState(item.sprite.fps);
  const [mirrored, setMirrored] = useState(false);
  const [note, setNote] = useState("");
  useEffect(() => {
    if (!note) return;
    const t = setTimeout(() => setNote(""), 3000);
    return () => clearTimeout(t);
  }, [note]);
  return (
    <>
      <div className="label">ADJUST</div>
      <SpriteThumb sprite={item.sprite} track={track} mirrored={mirrored} fps={fps} live fontSize={thumbFont(item.sprite, false)} />
      {tracks.length > 1 && (
        <div className="field-row">
          {tracks.map((t) => (
            <button key={t} type="button" className={`btn ghost${track === t ? " on" : ""}`} aria-pressed={track === t} onClick={() => setTrack(t)}>
              {t.toUpperCase()}
            </button>
          ))}
        </div>
      )}
      <label className="label">
        PREVIEW FPS <input type="range" min={1} max={20} value={fps} aria-label="PREVIEW FPS" onChange={(e) => setFps(Number(e.currentTarget.value))} /> {fps}
      </label>
      <button type="button" className={`btn ghost${mirrored ? " on" : ""}`} aria-pressed={mirrored} onClick={() => setMirrored((m) => !m)}>
        MIRROR
      </button>
      <button type="button" className="btn" onClick={onEdit}>
        [ EDIT IN SPRITE LAB ]
      </button>
      <button type="button" className="btn ghost" onClick={() => void onDuplicate().then((ok) => ok && setNote(item.stored ? "duplicated" : "copied to YOURS"))}>
        DUPLICATE
      </button>
      {onDelete && (
        <button type="button" className="btn ghost red" onClick={onDelete}>
          DELETE
        </button>
      )}
      {note && <span className="hint">{note}</span>}
    </>
  );
}

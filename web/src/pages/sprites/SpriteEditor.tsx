// The sprite editor: name and motion, size and speed, tools and brushes, the grid, the tracks and
// the frame strip, and save.

import { useState, type KeyboardEvent } from "react";
import { Panel } from "../../ui/components";
import {
  blankFrame,
  flipFrame,
  frameAfter,
  movedFrame,
  withoutFrame,
  type FramesEdit,
  LAB_MOTIONS,
  MAX_H,
  MAX_W,
  MIN_H,
  MIN_W,
  paintCell,
  shiftFrame,
  TRACKS,
  type Grid,
  type LabMotion,
  type SpriteDoc,
  type Track,
} from "./spriteLab";
import { GridCanvas, Stepper } from "./SpriteGrid";

const BRUSHES = [..."/\\|_-=()[]<>oO0@#*+.,'`~^v:;!\"%&$?{}wWVAMxXiIl▀▄█░▒▓▌▐■□●○◆▲▼"];

type Tool = "pencil" | "eraser" | "row";

export interface EditorProps {
  doc: SpriteDoc;
  edit: (change: (d: SpriteDoc) => SpriteDoc, snap?: boolean) => void;
  editFrame: (change: (f: Grid) => Grid, snap?: boolean) => void;
  setFrames: (t: Track, edit: FramesEdit) => void;
  resize: (w: number, h: number) => void;
  undoCount: number;
  undoLast: () => void;
  track: Track;
  setTrack: (t: Track) => void;
  frameNo: number;
  setFrameNo: (n: number) => void;
  cursor: { r: number; c: number } | null;
  setCursor: (c: { r: number; c: number } | null) => void;
  status: string;
  dirty: boolean;
  onSave: () => void;
  onStudio: () => void;
}

export function SpriteEditor({ doc, edit, editFrame, setFrames, resize, undoCount, undoLast, track, setTrack, frameNo, setFrameNo, cursor, setCursor, status, dirty, onSave, onStudio }: EditorProps) {
  const [tool, setTool] = useState<Tool>("pencil");
  const [brush, setBrush] = useState("#");
  const [onion, setOnion] = useState(true);
  const frames = doc.tracks[track] ?? doc.tracks.move!;
  const frame = frames[Math.min(frameNo, frames.length - 1)]!;

  const paint = (r: number, c: number, erase: boolean, snap: boolean) => {
    const ch = erase || tool === "eraser" ? " " : brush;
    editFrame((f) => paintCell(f, r, c, ch, tool === "row"), snap);
  };
  const chooseBrush = (ch: string) => {
    setBrush(ch);
    if (tool === "eraser") setTool("pencil");
  };
  const onGridKey = (e: KeyboardEvent<HTMLCanvasElement>) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "z") {
      e.preventDefault();
      undoLast();
      return;
    }
    if (!cursor || e.ctrlKey || e.metaKey) return;
    const move = (r: number, c: number) => setCursor({ r: Math.min(doc.h - 1, Math.max(0, r)), c: Math.min(doc.w - 1, Math.max(0, c)) });
    const arrows: Record<string, [number, number]> = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
    const step = arrows[e.key];
    if (step) move(cursor.r + step[0], cursor.c + step[1]);
    else if (e.key === "Enter") move(cursor.r + 1, 0);
    else if (e.key === "Backspace") {
      editFrame((f) => paintCell(f, cursor.r, cursor.c, " ", false));
      move(cursor.r, cursor.c - 1);
    } else if (e.key === "Escape") setCursor(null);
    else if ([...e.key].length === 1) {
      editFrame((f) => paintCell(f, cursor.r, cursor.c, e.key, false));
      move(cursor.r, cursor.c + 1);
    } else return;
    e.preventDefault();
  };

  const under = onion && frames.length > 1 ? frames[frameNo === 0 ? frames.length - 1 : frameNo - 1]! : null;
  const canDelete = !(track === "move" && frames.length === 1);

  return (
    <Panel title="EDITOR" className="sprite-editor">
      <div className="field-row">
        <input className="field" placeholder="name" aria-label="Sprite name" value={doc.name} onChange={(e) => edit((d) => ({ ...d, name: e.currentTarget.value }), false)} />
        <select className="field" aria-label="Motion" value={doc.motion} onChange={(e) => edit((d) => ({ ...d, motion: e.currentTarget.value as LabMotion }))}>
          {LAB_MOTIONS.map((m) => (
            <option key={m} value={m}>
              {m.toUpperCase()}
            </option>
          ))}
        </select>
        <label className="check">
          <input type="checkbox" checked={doc.facesRight} onChange={(e) => edit((d) => ({ ...d, facesRight: e.currentTarget.checked }))} /> FACES RIGHT
        </label>
      </div>
      <div className="field-row">
        <Stepper label="W" value={doc.w} min={MIN_W} max={MAX_W} less="Narrower" more="Wider" onchange={(w) => resize(w, doc.h)} />
        <Stepper label="H" value={doc.h} min={MIN_H} max={MAX_H} less="Shorter" more="Taller" onchange={(h) => resize(doc.w, h)} />
        <label className="label">
          FPS <input type="range" min={1} max={20} value={doc.fps} aria-label="FPS" onChange={(e) => edit((d) => ({ ...d, fps: Number(e.currentTarget.value) }), false)} /> {Math.round(doc.fps)}
        </label>
      </div>
      <div className="field-row">
        {(["pencil", "eraser", "row"] as const).map((t) => (
          <button key={t} type="button" className={`btn ghost${tool === t ? " on" : ""}`} aria-pressed={tool === t} onClick={() => setTool(t)}>
            {t === "row" ? "FILL ROW" : t.toUpperCase()}
          </button>
        ))}
        {(
          [
            ["◀", "left", -1, 0],
            ["▶", "right", 1, 0],
            ["▲", "up", 0, -1],
            ["▼", "down", 0, 1],
          ] as const
        ).map(([icon, way, dx, dy]) => (
          <button key={way} type="button" className="btn ghost" title={`Shift frame ${way}`} onClick={() => editFrame((f) => shiftFrame(f, dx, dy))}>
            {icon}
          </button>
        ))}
        <button type="button" className="btn ghost" title="Mirror this frame horizontally (swaps / \ ( ) etc.)" onClick={() => editFrame(flipFrame)}>
          FLIP ↔
        </button>
        <button type="button" className="btn ghost" onClick={() => editFrame((f) => blankFrame(f[0]?.length ?? doc.w, f.length))}>
          CLEAR
        </button>
        <button type="button" className="btn ghost" disabled={undoCount === 0} onClick={undoLast}>
          UNDO
        </button>
      </div>
      <div className="field-row sprite-brushes">
        <span className="label">BRUSH</span>
        <span className="sprite-brush">{brush}</span>
        <input
          className="field sprite-brush-field"
          placeholder="any"
          title="Type any character to use it as the brush"
          aria-label="Brush character"
          value=""
          onChange={(e) => {
            const last = [...e.currentTarget.value].pop();
            if (last) chooseBrush(last);
          }}
        />
        {BRUSHES.map((b) => (
          <button key={b} type="button" className={`btn ghost sprite-brush-button${brush === b ? " on" : ""}`} aria-label={`Brush ${b}`} onClick={() => chooseBrush(b)}>
            {b}
          </button>
        ))}
      </div>
      <GridCanvas
        frame={frame}
        under={under}
        cursor={cursor}
        onPress={(r, c, erase) => {
          setCursor({ r, c });
          paint(r, c, erase, true);
        }}
        onDrag={(r, c, erase) => paint(r, c, erase, false)}
        onKey={onGridKey}
      />
      <p className="hint">click/drag paints · right-click or Alt erases · click a cell then type to write there · arrows move the cursor · Ctrl+Z undoes</p>
      <div className="field-row">
        {TRACKS.map((t) => (
          <button
            key={t}
            type="button"
            className={`btn ghost${track === t ? " on" : ""}`}
            aria-pressed={track === t}
            onClick={() => {
              if (doc.tracks[t]) {
                setTrack(t);
                setFrameNo(0);
              } else setFrames(t, { list: [doc.tracks.move![0]!], at: 0 });
            }}
          >
            {t.toUpperCase()}
            {doc.tracks[t] ? "" : " +"}
          </button>
        ))}
        {track !== "move" && (
          <button type="button" className="btn ghost" onClick={() => setFrames(track, { list: undefined, at: 0 })}>
            REMOVE TRACK
          </button>
        )}
        <label className="check">
          <input type="checkbox" checked={onion} onChange={(e) => setOnion(e.currentTarget.checked)} /> ONION SKIN
        </label>
      </div>
      <div className="field-row">
        <button type="button" className="btn ghost" title="Add a blank frame after this one" onClick={() => setFrames(track, frameAfter(frames, frameNo, blankFrame(doc.w, doc.h)))}>
          + ADD
        </button>
        <button type="button" className="btn ghost" title="Copy this frame" onClick={() => setFrames(track, frameAfter(frames, frameNo, frame))}>
          DUPLICATE
        </button>
        <button
          type="button"
          className="btn ghost"
          disabled={!canDelete}
          onClick={() => setFrames(track, withoutFrame(frames, frameNo))}
        >
          DELETE
        </button>
        <button
          type="button"
          className="btn ghost"
          disabled={frameNo === 0}
          onClick={() => setFrames(track, movedFrame(frames, frameNo, -1))}
        >
          ◀ MOVE
        </button>
        <button
          type="button"
          className="btn ghost"
          disabled={frameNo >= frames.length - 1}
          onClick={() => setFrames(track, movedFrame(frames, frameNo, 1))}
        >
          MOVE ▶
        </button>
      </div>
      <div className="sprite-strip">
        {frames.map((f, i) => (
          <button key={i} type="button" className={`sprite-frame${i === frameNo ? " on" : ""}`} aria-label={`Frame ${i + 1}`} aria-pressed={i === frameNo} onClick={() => setFrameNo(i)}>
            <pre>{f.map((r) => r.join("")).join("\n")}</pre>
            <span className="hint">{i + 1}</span>
          </button>
        ))}
      </div>
      <div className="field-row">
        <button type="button" className="btn" disabled={!doc.name.trim()} onClick={onSave}>
          [ SAVE ]
        </button>
        <button type="button" className="btn ghost" title="Opens ASCII Studio > CREATURES, where saved sprites appear under MY SPRITES" onClick={onStudio}>
          SEND TO STUDIO ▸
        </button>
        {status && (
          <span className="hint" role="status">
            {status}
          </span>
        )}
        {dirty && <span className="sprite-dirty">● unsaved</span>}
      </div>
    </Panel>
  );
}

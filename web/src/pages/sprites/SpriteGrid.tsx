// The sprite lab's drawing surfaces: the editing grid, the animated preview and the number steppers.

import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { frameLoop } from "../../anim/frameLoop";
import { mirrorFrame } from "../../ascii/creatures";
import { useCssVars } from "../../ui/cssVars";
import { blankFrame, previewCaption, previewIndex, walkAt, type Grid, type SpriteDoc, type Track } from "./spriteLab";

const CELL_W = 20;
const CELL_H = 28;

const cssVar = (name: string, fallback: string) => getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;

export function GridCanvas({
  frame,
  under,
  cursor,
  onPress,
  onDrag,
  onKey,
}: {
  frame: Grid;
  under: Grid | null;
  cursor: { r: number; c: number } | null;
  onPress: (r: number, c: number, erase: boolean) => void;
  onDrag: (r: number, c: number, erase: boolean) => void;
  onKey: (e: KeyboardEvent<HTMLCanvasElement>) => void;
}) {
  const h = frame.length;
  const w = frame[0]?.length ?? 0;
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const size = useCssVars<HTMLCanvasElement>({ width: `${w * CELL_W}px`, height: `${h * CELL_H}px` });
  const last = useRef("");

  useEffect(() => {
    const el = canvas.current;
    const g = el?.getContext("2d");
    if (!el || !g) return;
    const dpr = window.devicePixelRatio || 1;
    el.width = w * CELL_W * dpr;
    el.height = h * CELL_H * dpr;
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w * CELL_W, h * CELL_H);
    g.fillStyle = "rgba(0,0,0,0.35)";
    g.fillRect(0, 0, w * CELL_W, h * CELL_H);
    for (let r = 0; r <= h; r++) {
      g.fillStyle = `rgba(255,255,255,${r % 2 ? 0.05 : 0.1})`;
      g.fillRect(0, r * CELL_H, w * CELL_W, 1);
    }
    for (let c = 0; c <= w; c++) {
      g.fillStyle = `rgba(255,255,255,${c % 4 ? 0.05 : 0.1})`;
      g.fillRect(c * CELL_W, 0, 1, h * CELL_H);
    }
    if (cursor) {
      g.globalAlpha = 0.22;
      g.fillStyle = cssVar("--cyan", "#4DB8A2");
      g.fillRect(cursor.c * CELL_W, cursor.r * CELL_H, CELL_W, CELL_H);
      g.globalAlpha = 1;
    }
    g.textAlign = "center";
    g.textBaseline = "middle";
    const draw = (grid: Grid, colour: string, alpha: number, font: string) => {
      g.globalAlpha = alpha;
      g.fillStyle = colour;
      g.font = font;
      grid.forEach((row, r) => row.forEach((ch, c) => ch !== " " && g.fillText(ch, c * CELL_W + CELL_W / 2, r * CELL_H + CELL_H / 2)));
      g.globalAlpha = 1;
    };
    if (under) draw(under, cssVar("--violet", "#FFD166"), 0.35, "17px monospace");
    draw(frame, cssVar("--mint", "#FF6F2C"), 1, "bold 17px monospace");
  }, [frame, under, cursor, w, h]);

  const cell = (e: PointerEvent<HTMLCanvasElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const c = Math.floor(((e.clientX - box.left) / box.width) * w);
    const r = Math.floor(((e.clientY - box.top) / box.height) * h);
    return r >= 0 && r < h && c >= 0 && c < w ? { r, c } : null;
  };
  return (
    <canvas
      ref={(el) => {
        canvas.current = el;
        size.current = el;
      }}
      className="sprite-grid"
      tabIndex={0}
      role="img"
      aria-label="Sprite grid"
      onContextMenu={(e) => e.preventDefault()}
      onPointerDown={(e) => {
        const at = cell(e);
        if (!at) return;
        e.currentTarget.focus();
        e.currentTarget.setPointerCapture?.(e.pointerId);
        last.current = `${at.r},${at.c}`;
        onPress(at.r, at.c, e.button === 2 || e.altKey);
      }}
      onPointerMove={(e) => {
        if (!e.buttons) return;
        const at = cell(e);
        if (!at || last.current === `${at.r},${at.c}`) return;
        last.current = `${at.r},${at.c}`;
        onDrag(at.r, at.c, (e.buttons & 2) !== 0 || e.altKey);
      }}
      onKeyDown={onKey}
    />
  );
}

export function Preview({ doc, track, walk }: { doc: SpriteDoc; track: Track; walk: boolean }) {
  const [t, setT] = useState(0);
  useEffect(() => {
    const loop = frameLoop(30, (_dt, time) => setT(time / 1000));
    loop.start();
    return () => loop.destroy();
  }, []);
  const frames = doc.tracks[track] ?? doc.tracks.move ?? [];
  const lines = (frames[previewIndex(t, doc.fps, frames.length)] ?? blankFrame(doc.w, doc.h)).map((r) => r.join(""));
  const at = walk ? walkAt(t, doc.w, doc.facesRight) : { col: Math.floor((40 - doc.w) / 2), mirrored: false };
  const shown = at.mirrored ? mirrorFrame(lines) : lines;
  const pad = " ".repeat(Math.max(0, at.col));
  const blank = frames.every((f) => f.every((row) => row.every((c) => !c.trim())));
  return (
    <>
      <div className="sprite-preview-box">
        <pre className="sprite-preview" aria-label="Preview">
          {shown.map((l) => [...(pad + l)].slice(0, 40).join("")).join("\n") + "\n" + "▔".repeat(40)}
        </pre>
      </div>
      {blank && <p className="hint">Nothing drawn yet: draw on the grid and it moves here.</p>}
      <p className="hint">{previewCaption(track, frames.length, doc.fps)}</p>
    </>
  );
}

export function Stepper({ label, value, min, max, less, more, onchange }: { label: string; value: number; min: number; max: number; less: string; more: string; onchange: (n: number) => void }) {
  return (
    <span className="sprite-stepper">
      <span className="label">{label}</span>
      <button type="button" className="btn ghost" aria-label={less} disabled={value <= min} onClick={() => onchange(value - 1)}>
        −
      </button>
      <span>{value}</span>
      <button type="button" className="btn ghost" aria-label={more} disabled={value >= max} onClick={() => onchange(value + 1)}>
        +
      </button>
    </span>
  );
}

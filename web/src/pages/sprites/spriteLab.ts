// The sprite lab's pure parts: the document and its conversions, frame edits, the model's prompts
// and the reading of its answers, the default model and the creature browser's items.

import { mirrorFrame, type Creature, type CustomSprite, type Motion, type Sprite } from "../../ascii/creatures";
import type { GalleryItem } from "../../ui/galleryModel";
import { spriteSlug } from "./slug";

export const TRACKS = ["move", "idle", "jump"] as const;
export type Track = (typeof TRACKS)[number];
export const LAB_MOTIONS = ["walker", "hopper", "crawler", "flyer", "floater", "swimmer", "dancer"] as const;
export type LabMotion = (typeof LAB_MOTIONS)[number];

/** A frame: h rows of w single characters. */
export type Grid = string[][];

export interface SpriteDoc {
  id: string | null;
  name: string;
  motion: LabMotion;
  facesRight: boolean;
  fps: number;
  w: number;
  h: number;
  tracks: Partial<Record<Track, Grid[]>>;
}

export const MIN_W = 4;
export const MAX_W = 40;
export const MIN_H = 2;
export const MAX_H = 16;
export const UNDO_LIMIT = 60;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const chars = (s: string) => [...s];

export const blankFrame = (w: number, h: number): Grid => Array.from({ length: h }, () => Array<string>(w).fill(" "));

export function newDoc(): SpriteDoc {
  return { id: null, name: "my creature", motion: "walker", facesRight: true, fps: 6, w: 16, h: 6, tracks: { move: [blankFrame(16, 6)] } };
}

/** A frame padded with spaces or cut to w × h. */
export function fitFrame(frame: Grid, w: number, h: number): Grid {
  return Array.from({ length: h }, (_, r) => Array.from({ length: w }, (_, c) => frame[r]?.[c] ?? " "));
}

const gridOf = (lines: string[]): Grid => lines.map(chars);

/** Tracks of text lines to the document's size and tracks (see the lab's rules for w and h). */
export function normaliseTracks(anims: Record<string, string[][]>): Pick<SpriteDoc, "w" | "h" | "tracks"> {
  const kept = TRACKS.filter((t) => Array.isArray(anims[t]) && anims[t]!.length > 0);
  const frames = kept.flatMap((t) => anims[t]!);
  const longest = Math.max(0, ...frames.flatMap((f) => f.map((l) => chars(l).length)));
  const most = Math.max(0, ...frames.map((f) => f.length));
  const w = clamp(longest || 4, MIN_W, MAX_W);
  const h = clamp(most || 2, MIN_H, MAX_H);
  const tracks: Partial<Record<Track, Grid[]>> = {};
  for (const t of kept) tracks[t] = anims[t]!.map((f) => fitFrame(gridOf(f), w, h));
  if (!tracks.move?.length) tracks.move = [blankFrame(w, h)];
  return { w, h, tracks };
}

const labMotion = (m: Motion): LabMotion => (m === "dangler" ? "floater" : m === "surface" ? "swimmer" : m);

export function fromStored(s: CustomSprite): SpriteDoc {
  return { id: s.id, name: s.name, motion: labMotion(s.motion), facesRight: s.facesRight, fps: s.fps, ...normaliseTracks(s.anims) };
}

export function fromCreature(c: Creature, art: Sprite): SpriteDoc {
  return { id: null, name: `${c.title.toLowerCase()} copy`, motion: labMotion(c.motion), facesRight: art.facesRight, fps: art.fps, ...normaliseTracks(art.anims) };
}

/** The form `studio_sprite_save` takes. */
export function savingForm(doc: SpriteDoc): CustomSprite {
  const anims: Record<string, string[][]> = {};
  for (const t of TRACKS) {
    const frames = doc.tracks[t];
    if (frames?.length) anims[t] = frames.map((f) => f.map((row) => row.join("")));
  }
  return { id: spriteSlug(doc.name), name: doc.name.trim(), facesRight: doc.facesRight, fps: doc.fps, motion: doc.motion, anims };
}

/** Every frame of every track padded or cut to the new size. */
export function resizeDoc(doc: SpriteDoc, w: number, h: number): SpriteDoc {
  const tracks: Partial<Record<Track, Grid[]>> = {};
  for (const t of TRACKS) if (doc.tracks[t]) tracks[t] = doc.tracks[t]!.map((f) => fitFrame(f, w, h));
  return { ...doc, w, h, tracks };
}

/** The content moved one cell; what leaves is dropped, the gap is blank. */
export function shiftFrame(frame: Grid, dx: number, dy: number): Grid {
  return frame.map((row, r) => row.map((_, c) => frame[r - dy]?.[c - dx] ?? " "));
}

export function flipFrame(frame: Grid): Grid {
  return gridOf(mirrorFrame(frame.map((r) => r.join(""))));
}

/** One cell, or with `wholeRow` the whole row, set to `ch`. */
export function paintCell(frame: Grid, row: number, col: number, ch: string, wholeRow: boolean): Grid {
  return frame.map((cells, r) => (r !== row ? cells : cells.map((old, c) => (wholeRow || c === col ? ch : old))));
}

/** The name and id of a copy: the first n from 2 up whose slug is free. */
export function copyName(name: string, taken: string[]): { name: string; id: string } {
  for (let n = 2; ; n++) {
    const id = spriteSlug(`${name} ${n}`);
    if (!taken.includes(id)) return { name: `${name} ${n}`, id };
  }
}

const plural = (n: number) => (n === 1 ? "" : "s");

export const previewCaption = (track: Track, n: number, fps: number) => `${track.toUpperCase()} · ${n} frame${plural(n)} · ${fps} fps`;

export const drewStatus = (n: number) => `drew ${n} frame${plural(n)}: edit, then SAVE`;

export function unsavedText(edits: number): string {
  return edits > 0 ? `${edits} unsaved edit${plural(edits)} to this sprite. Discarding them can't be undone.` : "This sprite has unsaved edits. Discarding them can't be undone.";
}

/** The frame shown at `seconds` on a track of `count` frames. */
export const previewIndex = (seconds: number, fps: number, count: number) => Math.floor(seconds * Math.max(fps, 0.5)) % Math.max(1, count);

/** The sprite's column in the walking preview and whether it faces the way it moves. */
export function walkAt(seconds: number, w: number, facesRight: boolean): { col: number; mirrored: boolean } {
  const span = Math.max(0, 40 - w);
  if (span === 0) return { col: 0, mirrored: false };
  const pos = (seconds * 8) % (2 * span);
  const right = pos < span;
  return { col: Math.floor(right ? pos : 2 * span - pos), mirrored: right !== facesRight };
}

// ---- drawing with a model ----

export type DrawStyle = "pixel" | "ascii";

const FISH_EXAMPLE =
  '{"plan":"body in rows 3-8, tail at the left, eye near the right","frames":[["................","................","......#####.....",".#...#######....",".##.##########..",".#############..",".##.#######.##..",".#...#######....","......#####.....","................","................","................"]]}';

export function drawPrompt(style: DrawStyle, subject: string, w: number, h: number, n: number): { system: string; user: string } {
  const loop = n > 1;
  if (style === "pixel") {
    const rows = 2 * h;
    const system = [
      "You draw tiny pixel-art sprites as character grids. Reply with ONLY a JSON object, no commentary, no code fences.",
      'Format: {"plan":"one or two sentences placing the main parts by row and column","frames":[ [row, row, ...], ... ]}',
      `Each frame is an array of exactly ${rows} strings. Each string is exactly ${w} characters, using only '#' (filled pixel) and '.' (empty pixel).`,
      `Draw ONE recognisable side view of the subject facing right. Scale it to fill most of the ${w}x${rows} canvas (leave at most one empty row/column at the edges). Use a solid silhouette with the key features of the subject (head, ears, legs, tail, wings...) clearly separated by '.' gaps, and a '.' pixel for the eye.`,
      `Return exactly ${n} frame(s).` + (loop ? " Frames are an animation loop: keep the same body and only move legs, wings, tail or similar by a pixel or two." : ""),
      "This example only shows the row format (a fish on a 16x12 canvas); draw your own subject at the requested size instead:",
      FISH_EXAMPLE,
    ].join("\n");
    return { system, user: `Subject: ${subject}\nCanvas: ${w} columns x ${rows} rows. Frames: ${n}.` };
  }
  const system = [
    "You draw small ASCII-art sprites. Reply with ONLY a JSON object, no commentary, no code fences.",
    'Format: {"frames":[ [line, line, ...], ... ]}',
    `Each frame is an array of exactly ${h} strings, each at most ${w} characters, using plain keyboard characters such as / \\ | _ - ( ) < > o O ^ . ' ~ = # * @ and spaces. Spaces are transparent. The subject faces right.`,
    `Return exactly ${n} frame(s).` + (loop ? " Frames are an animation loop: keep the same body and only change legs, wings, tail or similar." : ""),
  ].join("\n");
  return { system, user: `Subject: ${subject}\nCanvas: ${w} columns x ${h} rows. Frames: ${n}.` };
}

export const RETRY_LINE = "Your previous answer was not valid. Reply with ONLY the JSON object, with every row exactly the right length.";

function frameLines(f: unknown): string[] | null {
  if (typeof f === "string") return f.split("\n");
  if (Array.isArray(f) && f.every((x) => typeof x === "string")) return f as string[];
  const rows = (f as { rows?: unknown } | null)?.rows;
  if (f && typeof f === "object" && Array.isArray(rows)) return frameLines(rows);
  return null;
}

/** The frames in a model's answer, as lists of lines (none when it holds no readable list). */
export function answerFrames(text: string): string[][] {
  let t = text.includes("</think>") ? text.slice(text.lastIndexOf("</think>") + "</think>".length) : text;
  t = t.replace(/```(?:json)?/g, "");
  let parsed: unknown = undefined;
  for (const [open, close] of [["{", "}"], ["[", "]"]] as const) {
    const a = t.indexOf(open);
    const b = t.lastIndexOf(close);
    if (a < 0 || b <= a) continue;
    try {
      parsed = JSON.parse(t.slice(a, b + 1));
      break;
    } catch {
      // try the other span
    }
  }
  let list: unknown = parsed;
  if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
    const o = parsed as Record<string, unknown>;
    list = Array.isArray(o.frames) ? o.frames : Object.values(o).find(Array.isArray);
  }
  if (!Array.isArray(list) || list.length === 0) return [];
  if (list.every((x) => typeof x === "string")) list = [list];
  return (list as unknown[]).map(frameLines).filter((f): f is string[] => f !== null);
}

/** For pixel answers that did not parse: every quoted run of '#' and '.', grouped by frame. */
export function pixelRunsFrames(text: string, h: number): string[][] {
  const rows = [...text.matchAll(/"([#.]{4,})"/g)].map((m) => m[1]!);
  const per = 2 * h;
  const least = Math.max(2, Math.floor(per / 2));
  const out: string[][] = [];
  for (let i = 0; i < rows.length; i += per) out.push(rows.slice(i, i + per));
  return out.filter((g) => g.length >= least);
}

/** A pixel frame checked and packed two rows into one half-block row; null when rejected. */
export function packPixels(lines: string[], w: number, h: number): string[] | null {
  const rowsWanted = 2 * h;
  if (lines.length < Math.max(2, Math.floor(rowsWanted / 2))) return null;
  const rows = lines
    .slice(0, rowsWanted)
    .map((l) =>
      chars(l)
        .slice(0, w)
        .map((ch) => (" .0_-·".includes(ch) ? "." : "#"))
        .join("")
        .padEnd(w, "."),
    );
  while (rows.length < rowsWanted) rows.push(".".repeat(w));
  const filled = rows.join("").split("#").length - 1;
  if (filled < 3 || filled >= w * rowsWanted) return null;
  const out: string[] = [];
  for (let r = 0; r < h; r++) {
    const top = rows[2 * r]!;
    const bottom = rows[2 * r + 1]!;
    out.push(
      Array.from({ length: w }, (_, c) => {
        const t = top[c] === "#";
        const b = bottom[c] === "#";
        return t && b ? "█" : t ? "▀" : b ? "▄" : " ";
      }).join(""),
    );
  }
  return out;
}

/** An ASCII frame checked and made h lines of equal length; null when rejected. */
export function checkAscii(lines: string[], w: number, h: number): string[] | null {
  const cut = lines.map((l) => chars(l.replace(/\t/g, "  ")).slice(0, w).join(""));
  if (cut.length < Math.max(1, Math.floor(h / 2))) return null;
  const kept = cut.slice(0, h);
  const width = Math.max(0, ...kept.map((l) => chars(l).length));
  const out = kept.map((l) => l + " ".repeat(width - chars(l).length));
  while (out.length < h) out.push(" ".repeat(width));
  return out.every((l) => l.trim() === "") ? null : out;
}

/** The usable frames of an answer, at most n (none when it has none). */
export function readDrawing(text: string, style: DrawStyle, w: number, h: number, n: number): string[][] {
  let frames = answerFrames(text);
  if (style === "pixel" && frames.length === 0) frames = pixelRunsFrames(text, h);
  const check = style === "pixel" ? packPixels : checkAscii;
  return frames
    .map((f) => check(f, w, h))
    .filter((f): f is string[] => f !== null)
    .slice(0, n);
}

/** The document after a drawing: its size, the frames as MOVE, and a name when it had none. */
export function applyDrawing(doc: SpriteDoc, frames: string[][], w: number, h: number, prompt: string): SpriteDoc {
  const sized = resizeDoc(doc, w, h);
  const unnamed = !doc.name.trim() || doc.name === "my creature";
  return { ...sized, name: unnamed ? [...prompt].slice(0, 30).join("") : doc.name, tracks: { ...sized.tracks, move: frames.map((f) => fitFrame(gridOf(f), w, h)) } };
}

// ---- models ----

export const CLAUDE = "claude-cli";

export interface BrainChoice {
  id: string;
  label: string;
  source: "local" | "cloud";
  provider_name: string;
}

export function defaultBrain(choices: BrainChoice[]): string {
  const local = choices.filter((c) => c.source === "local");
  for (const want of ["qwen3.5:9b", "gemma4:12b", "qwen3.5:4b"]) if (local.some((c) => c.id === want)) return want;
  return local[0]?.id ?? choices[0]?.id ?? CLAUDE;
}

/** Chat options for drawing: `think` off except for models that cannot turn it off. */
export function drawOptions(model: string): Record<string, unknown> {
  return model.includes("gpt-oss") ? { temperature: 0.7, num_ctx: 8192 } : { temperature: 0.7, num_ctx: 8192, think: false };
}

// ---- the creature browser ----

export interface SpriteItem extends GalleryItem {
  sprite: Sprite;
  stored?: CustomSprite;
  creature?: Creature;
}

const NUMBERS_KEY = "gallery.sprites.numbers";

function readNumbers(): Record<string, number> {
  try {
    const v = JSON.parse(localStorage.getItem(NUMBERS_KEY) ?? "{}") as unknown;
    return v && typeof v === "object" ? (v as Record<string, number>) : {};
  } catch {
    return {};
  }
}

/** Numbers for stored sprites kept across visits: each new one gets max(1000, highest) + 1. */
export function spriteNumbers(ids: string[], known: Record<string, number> = readNumbers()): Record<string, number> {
  const out = { ...known };
  let changed = false;
  for (const id of ids) {
    if (typeof out[id] === "number") continue;
    out[id] = Math.max(1000, ...Object.values(out).filter((n) => typeof n === "number")) + 1;
    changed = true;
  }
  if (changed) {
    try {
      localStorage.setItem(NUMBERS_KEY, JSON.stringify(out));
    } catch {
      // Blocked storage: numbers last for this view.
    }
  }
  return out;
}

const frameCount = (s: Sprite) => s.anims.move?.length ?? Object.values(s.anims)[0]?.length ?? 0;

export function browserItems(catalogue: { creature: Creature; art: Sprite }[], stored: CustomSprite[], numbers: Record<string, number>): SpriteItem[] {
  const builtIn = catalogue.map(({ creature: c, art }, i) => ({
    id: `creature:${c.id}`,
    number: i + 1,
    title: c.title,
    category: "BUILT-IN",
    kind: c.motion.toUpperCase(),
    tags: [c.motion, c.water ? "water" : "land", "built-in"],
    blurb: `${c.icon} ${c.motion}, ${frameCount(art)} frames at ${art.fps} fps.`,
    sprite: art,
    creature: c,
  }));
  const yours = stored.map((s) => ({
    id: `sprite:${s.id}`,
    number: numbers[s.id] ?? 1001,
    title: s.name.toUpperCase(),
    category: "YOURS",
    kind: s.motion.toUpperCase(),
    tags: [s.motion, "yours", ...Object.keys(s.anims).filter((t) => t !== "move").sort()],
    blurb: `${s.motion}, ${frameCount(s)} frames at ${s.fps} fps. Saved in ~/.morrowvane/sprites.`,
    sprite: s,
    stored: s,
  }));
  return [...builtIn, ...yours];
}

/** The thumbnail's font size for a card or the big view, by the first move frame's size. */
export function thumbFont(sprite: Sprite, big: boolean): number {
  const f = sprite.anims.move?.[0] ?? Object.values(sprite.anims)[0]?.[0] ?? [];
  const w = Math.max(1, ...f.map((l) => chars(l).length));
  const h = Math.max(1, f.length);
  return big ? Math.max(8, Math.min(40, 520 / (0.62 * w), 320 / (1.15 * h))) : Math.max(4, Math.min(13, 150 / (0.62 * w), 72 / (1.15 * h)));
}

/** A track's frames after an edit of the frame strip, and the frame to show; no list removes the track. */
export interface FramesEdit {
  list: Grid[] | undefined;
  at: number;
}

/** `frame` put in after the frame at `at`, and shown. */
export const frameAfter = (frames: Grid[], at: number, frame: Grid): FramesEdit => ({ list: [...frames.slice(0, at + 1), frame, ...frames.slice(at + 1)], at: at + 1 });

/** The frame at `at` taken out, showing the one before it; the last frame of a track takes the track with it. */
export const withoutFrame = (frames: Grid[], at: number): FramesEdit =>
  frames.length === 1 ? { list: undefined, at: 0 } : { list: frames.filter((_, i) => i !== at), at: Math.max(0, at - 1) };

/** The frame at `at` swapped with its neighbour one step `by` (-1 or 1) away, which it then is. */
export function movedFrame(frames: Grid[], at: number, by: -1 | 1): FramesEdit {
  const to = at + by;
  return { list: frames.map((f, i) => (i === to ? frames[at]! : i === at ? frames[to]! : f)), at: to };
}

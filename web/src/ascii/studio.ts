// The ASCII studio's effects engine: the catalogue of eleven effects, their settings, and
// `produce`, which advances an effect and draws it as text through a character ramp. Also the
// loop exports (text with form feeds, a self-contained HTML page).

import { glyph } from "../ui/blockfont";
import {
  cellGrid, createCampfire, createFire, createLife, createMatrixRain, createPond, createSand, createStars,
  drawCampfire, drawDonut, drawFire, drawGlitch, drawLife, drawMatrixRain, drawPlasma, drawPond, drawSand, drawStars, drawWave,
  gridText, stepCampfire, stepFire, stepLife, stepMatrixRain, stepPond, stepSand, stepStars, textBitmap, type CellGrid,
} from "./effects";

export const CHARSETS: Record<string, string> = {
  CLASSIC: " .:-=+*#%@",
  BLOCKS: " ░▒▓█",
  BRAILLE: " ⠁⠃⠇⡇⣇⣧⣷⣿",
  BINARY: " 01",
  DIGITS: " 1234567890",
};

export type EffectKind = "ripple" | "donut" | "matrix" | "plasma" | "fire" | "stars" | "life" | "wave" | "glitch" | "sand" | "campfire";

export interface EffectInfo {
  id: EffectKind;
  number: number;
  title: string;
  blurb: string;
  densityLabel: string;
  density: number;
  category: "NATURE" | "CODE" | "FORMS";
  text: boolean;
  seed: boolean;
  rate: number;
  tags: string[];
}

const e = (id: EffectKind, title: string, blurb: string, densityLabel: string, density: number, category: EffectInfo["category"], text: boolean, seed: boolean, rate: number, tags: string[]): Omit<EffectInfo, "number"> => ({
  id, title, blurb, densityLabel, density, category, text, seed, rate, tags,
});

export const EFFECTS: EffectInfo[] = [
  e("ripple", "RAIN ON WATER", "raindrops, expanding rings, wave sim", "RAIN RATE", 0.3, "NATURE", false, true, 1, ["water", "rain", "waves"]),
  e("donut", "DONUT", "the spinning torus, z-buffered", "TUMBLE", 0.5, "FORMS", false, false, 1, ["3d", "torus", "classic"]),
  e("matrix", "MATRIX RAIN", "falling columns with fading tails", "COLUMN DENSITY", 0.6, "CODE", false, true, 0.6, ["code", "rain", "film"]),
  e("plasma", "PLASMA", "interfering sine fields", "FREQUENCY", 0.4, "FORMS", false, false, 1, ["demoscene", "sine", "waves"]),
  e("fire", "DOOM FIRE", "heat diffusing upward, PSX style", "FUEL", 0.6, "NATURE", false, true, 1, ["fire", "heat", "classic"]),
  e("stars", "STARFIELD WARP", "3D flight through a star tunnel", "STAR COUNT", 0.4, "NATURE", false, true, 1.5, ["space", "stars", "3d"]),
  e("life", "CONWAY'S LIFE", "seeded, wrapping, auto-reseeds", "SOUP FILL", 0.4, "CODE", false, true, 0.4, ["cellular", "automaton", "life"]),
  e("wave", "TEXT WAVE", "block text, columns on a sine", "AMPLITUDE", 0.6, "FORMS", true, false, 1, ["text", "banner", "sine"]),
  e("glitch", "GLITCH TEXT", "block text with corruption bursts", "CORRUPTION", 0.6, "CODE", true, true, 1, ["text", "glitch", "noise"]),
  e("sand", "FALLING SAND", "moving emitters pour sand into dunes", "FLOW", 0.5, "NATURE", false, true, 2, ["sand", "particles", "dunes"]),
  e("campfire", "CAMPFIRE", "log fire in a stone ring, rising sparks", "FIRE SIZE", 0.5, "NATURE", false, true, 1, ["fire", "night", "sparks"]),
].map((x, i) => ({ ...x, number: i + 1 }));

export function effectInfo(kind: string): EffectInfo {
  return EFFECTS.find((x) => x.id === kind) ?? (EFFECTS[0] as EffectInfo);
}

export interface EffectSettings {
  kind: EffectKind;
  speed: number;
  density: number;
  fontSize: number;
  text: string;
  seedText: string;
  charset: string;
  customChars: string;
  colorMode: 0 | 1 | 2;
}

export function defaultSettings(kind: EffectKind = "ripple"): EffectSettings {
  return { kind, speed: 1, density: effectInfo(kind).density, fontSize: 11, text: "MORROWVANE", seedText: "1337", charset: "CLASSIC", customChars: " .oO@", colorMode: 0 };
}

/** The digits of the seed text, at most the first nine, as a number; 1 when that gives 0 or nothing. */
export function seedNumber(text: string): number {
  const digits = (text.match(/\d/g) ?? []).slice(0, 9).join("");
  const n = digits ? Number(digits) : 0;
  return n > 0 ? n : 1;
}

/** The character ramp of a set; an empty custom text counts as a single space. */
export function rampOf(charset: string, custom: string): string {
  if (charset === "CUSTOM") return custom === "" ? " " : custom;
  return CHARSETS[charset] ?? (CHARSETS.CLASSIC as string);
}

type State =
  | { kind: "ripple"; s: ReturnType<typeof createPond> }
  | { kind: "fire"; s: ReturnType<typeof createFire> }
  | { kind: "matrix"; s: ReturnType<typeof createMatrixRain> }
  | { kind: "stars"; s: ReturnType<typeof createStars> }
  | { kind: "life"; s: ReturnType<typeof createLife> }
  | { kind: "sand"; s: ReturnType<typeof createSand> }
  | { kind: "campfire"; s: ReturnType<typeof createCampfire> }
  | { kind: "donut" | "plasma" | "wave" | "glitch"; s: null };

function makeState(kind: EffectKind, cols: number, rows: number, seed: number, density: number): State {
  switch (kind) {
    case "ripple":
      return { kind, s: createPond(cols, rows, seed) };
    case "fire":
      return { kind, s: createFire(cols, rows, seed) };
    case "matrix":
      return { kind, s: createMatrixRain(cols, rows, seed) };
    case "stars":
      return { kind, s: createStars(seed) };
    case "life":
      return { kind, s: createLife(cols, rows, seed, density) };
    case "sand":
      return { kind, s: createSand(cols, rows, seed) };
    case "campfire":
      return { kind, s: createCampfire(seed) };
    default:
      return { kind, s: null };
  }
}

export interface Produced {
  text: string;
  frame: number;
}

/** One view's engine: keeps an effect per kind and resets it when the kind, size or seed changes. */
export class EffectsEngine {
  private state: State | null = null;
  private key = "";
  private grid: CellGrid = cellGrid(4, 3);
  frame = 0;
  time = 0;
  private phase = 0;
  msPerFrame = 0;

  produce(settings: EffectSettings & { cols: number; rows: number }, advance: boolean): Produced {
    const started = typeof performance !== "undefined" ? performance.now() : Date.now();
    const cols = Math.max(4, Math.floor(settings.cols));
    const rows = Math.max(3, Math.floor(settings.rows));
    const info = effectInfo(settings.kind);
    const seed = seedNumber(settings.seedText);
    const key = `${settings.kind}|${cols}|${rows}|${seed}`;
    if (key !== this.key || !this.state) {
      this.key = key;
      this.state = makeState(info.id, cols, rows, seed, settings.density);
      this.grid = cellGrid(cols, rows);
      this.frame = 0;
      this.time = 0;
      this.phase = 0;
    }
    let steps = 0;
    if (advance) {
      const first = this.frame === 0;
      this.frame += 1;
      this.time += settings.speed / 24;
      this.phase += settings.speed * info.rate;
      steps = Math.floor(this.phase);
      this.phase -= steps;
      if (first && steps < 1) steps = 1;
    }
    this.render(settings, steps);
    const text = gridText(this.grid, rampOf(settings.charset, settings.customChars));
    const ms = (typeof performance !== "undefined" ? performance.now() : Date.now()) - started;
    this.msPerFrame = this.msPerFrame === 0 ? ms : this.msPerFrame * 0.9 + ms * 0.1;
    return { text, frame: this.frame };
  }

  private render(st: EffectSettings, steps: number): void {
    const g = this.grid;
    const d = st.density;
    const state = this.state as State;
    switch (state.kind) {
      case "ripple":
        for (let i = 0; i < steps; i++) stepPond(state.s, d);
        drawPond(state.s, g);
        break;
      case "fire":
        for (let i = 0; i < steps; i++) stepFire(state.s, d);
        drawFire(state.s, g);
        break;
      case "matrix":
        for (let i = 0; i < steps; i++) stepMatrixRain(state.s, g.rows, d);
        drawMatrixRain(state.s, g);
        break;
      case "stars":
        for (let i = 0; i < steps; i++) stepStars(state.s);
        drawStars(state.s, g, d);
        break;
      case "life":
        for (let i = 0; i < steps; i++) stepLife(state.s, d);
        drawLife(state.s, g);
        break;
      case "sand":
        for (let i = 0; i < steps; i++) stepSand(state.s, d);
        drawSand(state.s, g);
        break;
      case "campfire":
        for (let i = 0; i < steps; i++) stepCampfire(state.s, g.cols, g.rows, d);
        drawCampfire(state.s, g, this.time, d);
        break;
      case "donut":
        drawDonut(g, this.time, d);
        break;
      case "plasma":
        drawPlasma(g, this.time, d);
        break;
      case "wave":
        drawWave(g, textBitmap(st.text, g.cols, g.rows, 4, glyph).bits, this.time, d);
        break;
      case "glitch":
        drawGlitch(g, textBitmap(st.text, g.cols, g.rows, 6, glyph).bits, this.frame, d, seedNumber(st.seedText));
        break;
    }
  }
}

/** `count` frames of a fresh engine, each advancing. */
export function loopFrames(settings: EffectSettings & { cols: number; rows: number }, count = 120): string[] {
  const engine = new EffectsEngine();
  const frames: string[] = [];
  for (let i = 0; i < count; i++) frames.push(engine.produce(settings, true).text);
  return frames;
}

export function exportText(frames: string[]): string {
  return frames.join("\n\f\n");
}

const escapeHtml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

/** A complete page that plays the frames in a loop, one every round(1000 ÷ fps) ms. */
export function exportHtml(frames: string[], title: string, fps: number, colours: { light: boolean; base: string; mint: string }): string {
  const json = JSON.stringify(frames).replace(/&/g, "\\u0026").replace(/</g, "\\u003c").replace(/>/g, "\\u003e");
  const bg = colours.light ? colours.base : "#000000";
  const fg = colours.mint || "#B0FA85";
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>html,body{margin:0;height:100%;background:${bg};display:flex;align-items:center;justify-content:center}
pre{color:${fg};font:12px/1.2 monospace;margin:0}</style></head>
<body><pre id="f"></pre>
<script>
var frames = ${json};
var i = 0, el = document.getElementById("f");
function show() { el.textContent = frames[i]; i = (i + 1) % frames.length; }
show();
setInterval(show, ${Math.round(1000 / Math.max(1, fps))});
</script></body></html>
`;
}

// The visualizer's settings, stored in local storage and clamped when read back.

import { VESK_EFFECTS } from "../../backdrop/catalogue";

export const SETTINGS_KEY = "viz.settings.v1";

export const MODES = [
  { id: "spectrum", title: "SPECTRUM BARS", blurb: "log-spaced bars with peak caps" },
  { id: "mirror", title: "MIRROR BARS", blurb: "bars grow out from the centre line" },
  { id: "scope", title: "OSCILLOSCOPE", blurb: "triggered waveform with afterglow" },
  { id: "radial", title: "RADIAL BURST", blurb: "polar bars that breathe on the beat" },
  { id: "spectrogram", title: "SPECTROGRAM", blurb: "scrolling waterfall of the spectrum" },
  { id: "warp", title: "STAR WARP", blurb: "star flight, bass is the throttle" },
  { id: "rain", title: "RAIN ON WATER", blurb: "every beat drops rain into the pond" },
  { id: "matrix", title: "MATRIX", blurb: "falling code, each column is a band" },
  { id: "fire", title: "FIRE", blurb: "heat from the spectrum, flares on beats" },
  { id: "beatText", title: "BEAT TEXT", blurb: "your word pulses and glitches on beats" },
  { id: "tunnel", title: "TUNNEL", blurb: "rings rush at you, spokes are bands" },
  { id: "particles", title: "PARTICLES", blurb: "beats launch bouncing sparks" },
  { id: "vu", title: "VU METERS", blurb: "analog needles: low, mid, high" },
  { id: "ridges", title: "PULSAR RIDGES", blurb: "stacked spectra scroll away, Joy Division style" },
  { id: "ledRack", title: "LED RACK", blurb: "segmented LEDs, peak caps, hi-fi frame" },
  { id: "letterBars", title: "LETTER BARS", blurb: "your word, each letter stretches with its band" },
] as const;
export type TextModeId = (typeof MODES)[number]["id"];
/** A text mode, or the id of one of the effects module's audio effects ("VESK · AUDIO"). */
export type ModeId = TextModeId | `vesk-${string}`;
export const EFFECT_MODES = VESK_EFFECTS.filter((e) => e.audio);
export const isEffectMode = (m: string): boolean => EFFECT_MODES.some((e) => e.id === m);
/** Every mode in the order ←/→ steps through them: the text modes, then the effects. */
export const ALL_MODES: { id: ModeId; title: string; blurb: string }[] = [
  ...MODES.map((m) => ({ id: m.id as ModeId, title: m.title, blurb: m.blurb })),
  ...EFFECT_MODES.map((e) => ({ id: e.id as ModeId, title: e.name, blurb: e.blurb })),
];

export const RAMPS = {
  EIGHTHS: " ▁▂▃▄▅▆▇█",
  CLASSIC: " .:-=+*#%@",
  BLOCKS: " ░▒▓█",
  BRAILLE: " ⠁⠃⠇⡇⣇⣧⣷⣿",
  DOTS: " .·•●",
} as const;
export type Charset = keyof typeof RAMPS;

export interface VizSettings {
  mode: ModeId;
  charset: Charset;
  colorMode: 0 | 1 | 2 | 3;
  gain: number;
  smooth: number;
  bars: number;
  mirror: boolean;
  peaks: boolean;
  flash: boolean;
  fps: 24 | 30;
  fontSize: number;
  text: string;
}

export const DEFAULT_SETTINGS: VizSettings = {
  mode: "spectrum",
  charset: "EIGHTHS",
  colorMode: 1,
  gain: 1,
  smooth: 0.3,
  bars: 48,
  mirror: false,
  peaks: true,
  flash: true,
  fps: 30,
  fontSize: 11,
  text: "MORROWVANE",
};

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const bool = (v: unknown, d: boolean) => (typeof v === "boolean" ? v : d);

export function readSettings(raw: unknown): VizSettings {
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const d = DEFAULT_SETTINGS;
  const mode = ALL_MODES.some((m) => m.id === r.mode) ? (r.mode as ModeId) : d.mode;
  const charset = typeof r.charset === "string" && r.charset in RAMPS ? (r.charset as Charset) : d.charset;
  const colorMode = [0, 1, 2, 3].includes(r.colorMode as number) ? (r.colorMode as 0 | 1 | 2 | 3) : d.colorMode;
  return {
    mode,
    charset,
    colorMode,
    gain: clamp(num(r.gain, d.gain), 0.25, 4),
    smooth: clamp(num(r.smooth, d.smooth), 0, 0.9),
    bars: clamp(Math.round(num(r.bars, d.bars)), 8, 128),
    mirror: bool(r.mirror, d.mirror),
    peaks: bool(r.peaks, d.peaks),
    flash: bool(r.flash, d.flash),
    fps: r.fps === 24 ? 24 : 30,
    fontSize: clamp(Math.round(num(r.fontSize, d.fontSize)), 6, 18),
    text: typeof r.text === "string" ? [...r.text].slice(0, 40).join("") : d.text,
  };
}

export function loadSettings(): VizSettings {
  try {
    return readSettings(JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? "null"));
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

export function saveSettings(s: VizSettings): void {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(s));
  } catch {
    // storage refused: the settings hold for this page
  }
}

// The appearance record: palette, backdrop choice, levels and display switches. It is kept in
// local storage at once and in the "appearance" setting a moment later, and applied as CSS
// variables on the root element.

import { getSetting, setSetting } from "../client/core";
import { Store } from "../client/store";
import { DEFAULT_CUSTOM, isPaletteId, paletteFor, paletteVars, type CustomColours } from "./palettes";

export interface Appearance {
  palette: string;
  custom: CustomColours;
  backdrop: string;
  shader: string;
  shaderTint: boolean;
  shaderSpeed: number;
  veskTint: boolean;
  veskSpeed: number;
  reactToAudio: boolean;
  backdropStrength: number;
  scanlines: number;
  crt: boolean;
  hardwareBar: boolean;
  pauseWhenBusy: boolean;
}

export const DEFAULT_APPEARANCE: Appearance = {
  palette: "vesk",
  custom: { ...DEFAULT_CUSTOM },
  backdrop: "vesk-sparks",
  shader: "plasma-silk",
  shaderTint: false,
  shaderSpeed: 1,
  veskTint: false,
  veskSpeed: 1,
  reactToAudio: false,
  backdropStrength: 0.8,
  scanlines: 0.35,
  crt: false,
  hardwareBar: true,
  pauseWhenBusy: true,
};

export const TEXT_BACKDROPS = ["matrix", "plasma", "starfield", "fire", "sand"];
export const VESK_BACKDROPS = [
  "vesk-oxidation", "vesk-kessel", "vesk-sparks", "vesk-molten", "vesk-filings", "vesk-lightning",
  "vesk-clockwork", "vesk-anvil", "vesk-chains", "vesk-patina", "vesk-rain", "vesk-chladni",
  "vesk-ferrofluid", "vesk-wren", "vesk-ironaudio", "vesk-murmuration", "vesk-pour",
];
export const BACKDROP_IDS = ["none", "shader", ...TEXT_BACKDROPS, ...VESK_BACKDROPS];

export const APPEARANCE_KEY = "mv.appearance";
export const VARS_KEY = "mv.vars";
export const SAVE_DELAY_MS = 350;

const HEX = /^#[0-9a-fA-F]{6}$/;

function clampNum(v: unknown, lo: number, hi: number, fallback: number): number {
  return typeof v === "number" && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : fallback;
}

function bool(v: unknown, fallback: boolean): boolean {
  return typeof v === "boolean" ? v : fallback;
}

/** Reads a stored record of any shape; every field that is missing or wrong takes its default. */
export function sanitise(raw: unknown): Appearance {
  const r = raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const d = DEFAULT_APPEARANCE;
  const c = r.custom && typeof r.custom === "object" ? (r.custom as Record<string, unknown>) : {};
  const colour = (k: keyof CustomColours) => {
    const v = c[k];
    return typeof v === "string" && HEX.test(v) ? v.toUpperCase() : d.custom[k];
  };
  return {
    palette: isPaletteId(r.palette) ? r.palette : d.palette,
    custom: {
      bg: colour("bg"),
      accent: colour("accent"),
      secondary: colour("secondary"),
      highlight: colour("highlight"),
      warning: colour("warning"),
    },
    backdrop: typeof r.backdrop === "string" && BACKDROP_IDS.includes(r.backdrop) ? r.backdrop : d.backdrop,
    shader: typeof r.shader === "string" ? r.shader : d.shader,
    shaderTint: bool(r.shaderTint, d.shaderTint),
    shaderSpeed: clampNum(r.shaderSpeed, 0.25, 2, d.shaderSpeed),
    veskTint: bool(r.veskTint, d.veskTint),
    veskSpeed: clampNum(r.veskSpeed, 0.25, 2, d.veskSpeed),
    reactToAudio: bool(r.reactToAudio, d.reactToAudio),
    backdropStrength: clampNum(r.backdropStrength, 0, 1, d.backdropStrength),
    scanlines: clampNum(r.scanlines, 0, 1, d.scanlines),
    crt: bool(r.crt, d.crt),
    hardwareBar: bool(r.hardwareBar, d.hardwareBar),
    pauseWhenBusy: bool(r.pauseWhenBusy, bool(r.shaderPause, d.pauseWhenBusy)),
  };
}

const isHeavy = (b: string) => b === "shader" || VESK_BACKDROPS.includes(b);

/** Merges a patch, nudging the strength when the backdrop changes weight class. */
export function mergePatch(cur: Appearance, patch: Partial<Appearance>): Appearance {
  const next = { ...cur, ...patch, custom: { ...cur.custom, ...(patch.custom ?? {}) } };
  if (patch.backdrop !== undefined && patch.backdrop !== cur.backdrop && patch.backdropStrength === undefined) {
    if (isHeavy(next.backdrop) && next.backdropStrength < 0.6) next.backdropStrength = 0.8;
    else if (isHeavy(cur.backdrop) && !isHeavy(next.backdrop) && next.backdropStrength >= 0.6) next.backdropStrength = 0.35;
  }
  return next;
}

export const appearance = new Store<Appearance>({ ...DEFAULT_APPEARANCE });
export const lightTheme = new Store<boolean>(false);

/** The variables written to the root and to "mv.vars". */
export function appearanceVars(a: Appearance): { vars: Record<string, string>; light: boolean } {
  const p = paletteFor(a.palette, a.custom);
  return {
    vars: {
      ...paletteVars(p),
      "--fx-strength": String(a.backdropStrength),
      "--fx-scan": String(a.scanlines),
    },
    light: p.light,
  };
}

export function applyAppearance(a: Appearance = appearance.get(), root: HTMLElement = document.documentElement): void {
  const { vars, light } = appearanceVars(a);
  for (const [k, v] of Object.entries(vars)) root.style.setProperty(k, v);
  root.setAttribute("data-light", light ? "1" : "0");
  root.style.setProperty("color-scheme", light ? "light" : "dark");
  root.style.setProperty("--panel-a", a.backdrop === "none" ? "0.94" : "0.78");
  lightTheme.set(light);
  try {
    localStorage.setItem(VARS_KEY, JSON.stringify({ vars, light }));
  } catch {
    // Blocked storage: the next start paints the defaults first.
  }
}

let saveTimer: ReturnType<typeof setTimeout> | null = null;

function save(a: Appearance): void {
  try {
    localStorage.setItem(APPEARANCE_KEY, JSON.stringify(a));
  } catch {
    // Ignored: the page still shows the palette in effect.
  }
  if (saveTimer !== null) clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    setSetting("appearance", a).catch(() => {});
  }, SAVE_DELAY_MS);
}

export async function loadAppearance(): Promise<void> {
  try {
    const text = localStorage.getItem(APPEARANCE_KEY);
    if (text) appearance.set(sanitise(JSON.parse(text)));
  } catch {
    // Unreadable: keep what we have.
  }
  applyAppearance();
  try {
    const stored = await getSetting("appearance");
    if (stored !== null && stored !== undefined) {
      appearance.set(sanitise(stored));
      applyAppearance();
      try {
        localStorage.setItem(APPEARANCE_KEY, JSON.stringify(appearance.get()));
      } catch {
        // Ignored.
      }
    }
  } catch {
    // No setting: local storage stands.
  }
}

export function updateAppearance(patch: Partial<Appearance>): void {
  appearance.set(mergePatch(appearance.get(), patch));
  applyAppearance();
  save(appearance.get());
}

export function setCustomColours(patch: Partial<CustomColours>): void {
  updateAppearance({ custom: { ...appearance.get().custom, ...patch } });
}

// The backdrops the shell can draw behind every page: the text effects, the effects module's
// simulations and the GPU shaders, with their names, blurbs and colours.

import { mix, paletteFor, type Palette } from "../appearance/palettes";
import type { Appearance } from "../appearance/appearance";

export interface BackdropEntry {
  id: string;
  name: string;
  blurb: string;
  /** The two colour variables a text effect's gradient runs between. */
  vars?: [string, string];
}

export const PLAIN_BACKDROPS: BackdropEntry[] = [
  { id: "none", name: "NONE", blurb: "flat colour" },
  { id: "shader", name: "GPU SHADER", blurb: "WebGL art, half-res" },
  { id: "matrix", name: "MATRIX RAIN", blurb: "falling glyphs", vars: ["--mint", "--cyan"] },
  { id: "plasma", name: "PLASMA", blurb: "ASCII plasma field", vars: ["--violet", "--mint"] },
  { id: "starfield", name: "STARFIELD", blurb: "warp-speed stars", vars: ["--cyan", "--fg"] },
  { id: "fire", name: "DOOM FIRE", blurb: "classic fire effect", vars: ["--red", "--amber"] },
  { id: "sand", name: "FALLING SAND", blurb: "grains pile up", vars: ["--amber", "--mint"] },
];

export interface VeskEntry {
  id: string;
  kind: number;
  name: string;
  blurb: string;
  cell: number;
  pixelated: boolean;
  audio: boolean;
  colours: [string, string, string, string];
}

const FORGE: [string, string, string, string] = ["#120b08", "#ff6f2c", "#4db8a2", "#ffd166"];
const v = (id: string, kind: number, name: string, blurb: string, cell: number, pixelated: boolean, audio: boolean, colours = FORGE): VeskEntry => ({
  id, kind, name, blurb, cell, pixelated, audio, colours,
});

export const VESK_EFFECTS: VeskEntry[] = [
  v("vesk-oxidation", 0, "OXIDATION", "vesk blooms creep across iron", 5, false, false, ["#0f1011", "#3d180c", "#b8501d", "#6fc4a6"]),
  v("vesk-kessel", 1, "KESSEL SWARM", "a flock of pixel crabs", 4, true, false, ["#0d0e0f", "#2f8a76", "#d2561e", "#f0a060"]),
  v("vesk-sparks", 2, "WREN SPARKS", "embers and hammer strikes", 3, false, false, ["#0b0807", "#b3280b", "#ff8f26", "#ffe6a6"]),
  v("vesk-molten", 3, "MOLTEN METAL", "stirred liquid iron", 5, false, false, ["#0e0c0b", "#57190a", "#e0541a", "#ffcb6e"]),
  v("vesk-filings", 4, "IRON FILINGS", "magnetic field lines", 3, false, false, ["#0b0c0d", "#474d54", "#aeb7bf", "#d9642a"]),
  v("vesk-lightning", 5, "LIGHTNING ARCS", "branching arcs between conductors", 4, false, false),
  v("vesk-clockwork", 6, "CLOCKWORK", "brass gears that truly mesh", 5, false, false),
  v("vesk-anvil", 7, "ANVIL SHOCKWAVE", "hammer blows ring through steel", 4, false, false),
  v("vesk-chains", 8, "HANGING CHAINS", "vesked chains swaying in a draught", 4, false, false),
  v("vesk-patina", 9, "PATINA BLOOM", "verdigris crystals on copper", 4, false, false),
  v("vesk-rain", 10, "MOLTEN RAIN", "liquid metal pours and pools", 4, false, false),
  v("vesk-chladni", 11, "CHLADNI PLATE", "sand settles into the plate's nodal patterns", 4, true, true, ["#0c0d10", "#28303c", "#c9b27a", "#fff1c9"]),
  v("vesk-ferrofluid", 12, "FERROFLUID", "liquid metal that spikes with the bass", 4, true, true, ["#07080b", "#2b2f3a", "#8b94a6", "#f2f6ff"]),
  v("vesk-wren", 13, "WREN HAMMER", "every beat is a strike, sparks cool as they fly", 4, true, true, ["#0c0807", "#5a1a0c", "#f0731f", "#fff1c4"]),
  v("vesk-ironaudio", 14, "IRON FILINGS (AUDIO)", "field lines from poles driven by the bands", 4, true, true, ["#0a0b0d", "#3b4249", "#a7b2bb", "#e8743a"]),
  v("vesk-murmuration", 15, "MURMURATION", "starlings tighten with loudness, scatter on beats", 4, true, true, ["#0a0612", "#3a2a66", "#d9708a", "#ffd2a1"]),
  v("vesk-pour", 16, "MOLTEN POUR", "a bath that fills and sloshes with the volume", 4, true, true, ["#0d0605", "#4a1408", "#e8561a", "#ffd27a"]),
];

/** The CSS variables a text effect's gradient reads, or none for other backdrops. */
export function gradientVars(vars?: [string, string]): Record<string, string | null> {
  return { "--fx-a": vars ? `var(${vars[0]})` : null, "--fx-b": vars ? `var(${vars[1]})` : null };
}

export function veskEntry(id: string): VeskEntry | undefined {
  return VESK_EFFECTS.find((e) => e.id === id);
}

/** Every backdrop card in the order the appearance page shows them. */
export const BACKDROP_CARDS: BackdropEntry[] = [...PLAIN_BACKDROPS, ...VESK_EFFECTS];

/** The four colours palettes give effects and tinted shaders: base, violet toward base, mint, fg. */
export function paletteColours(p: Palette): [string, string, string, string] {
  return [p.base, mix(p.violet, p.base, 0.35), p.mint, p.fg];
}

export function currentPalette(a: Appearance): Palette {
  return paletteFor(a.palette, a.custom);
}

/** The colours an effects-module effect takes: the palette's when tinted or themed (audio). */
export function veskColours(e: VeskEntry, a: Appearance): [string, string, string, string] {
  return a.veskTint || e.audio ? paletteColours(currentPalette(a)) : e.colours;
}

export const hexNumber = (hex: string): number => parseInt(hex.slice(1), 16) >>> 0;

export function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

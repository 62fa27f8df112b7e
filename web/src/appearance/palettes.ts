// Palettes: each id turns into the colour record the style sheets read as CSS variables.

export interface Palette {
  base: string;
  sidebar: string;
  panel: string;
  panelHi: string;
  mint: string;
  cyan: string;
  violet: string;
  amber: string;
  red: string;
  muted: string;
  dim: string;
  fg: string;
  shade: string;
  tex: "0" | "1";
  light: boolean;
}

export interface CustomColours {
  bg: string;
  accent: string;
  secondary: string;
  highlight: string;
  warning: string;
}

export const DEFAULT_CUSTOM: CustomColours = {
  bg: "#0B0716",
  accent: "#FF4FD8",
  secondary: "#4FD8FF",
  highlight: "#B79CFF",
  warning: "#FFC14F",
};

export const PALETTES: { id: string; name: string; blurb: string }[] = [
  { id: "neon", name: "NEON", blurb: "phosphor green on deep space" },
  { id: "matrix", name: "MATRIX", blurb: "wake up, neo" },
  { id: "mono", name: "MONO", blurb: "pure black and white" },
  { id: "invert", name: "INVERT", blurb: "white paper, black ink" },
  { id: "custom", name: "CUSTOM", blurb: "your colours" },
  { id: "carbon-neon", name: "CARBON NEON", blurb: "acid lime on carbon black" },
  { id: "deep-sea", name: "DEEP SEA", blurb: "electric teal in the abyss" },
  { id: "safelight", name: "SAFELIGHT", blurb: "red safelight, amber enlarger" },
  { id: "desert-night", name: "DESERT NIGHT", blurb: "ember orange, plum sky" },
  { id: "greenhouse", name: "GREENHOUSE", blurb: "new-leaf green, warm soil" },
  { id: "vesk", name: "VESK", blurb: "wren orange on oxidized iron" },
];

function channels(hex: string): [number, number, number] {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function hex2(v: number): string {
  return v.toString(16).toUpperCase().padStart(2, "0");
}

/** Mixes each 8-bit channel as a + (b − a)·t, rounded half up and clamped. */
export function mix(a: string, b: string, t: number): string {
  const ca = channels(a);
  const cb = channels(b);
  let out = "#";
  for (let i = 0; i < 3; i++) {
    const x = (ca[i] as number) + ((cb[i] as number) - (ca[i] as number)) * t;
    out += hex2(Math.min(255, Math.max(0, Math.floor(x + 0.5))));
  }
  return out;
}

export function grey(x: number): string {
  const v = hex2(Math.min(255, Math.max(0, Math.floor(x * 255 + 0.5))));
  return `#${v}${v}${v}`;
}

export function luminance(hex: string): number {
  const [r, g, b] = channels(hex);
  return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
}

/** WCAG 2.1 relative luminance of an sRGB colour. */
function relativeLuminance(hex: string): number {
  const lin = (c: number) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const [r, g, b] = channels(hex).map(lin) as [number, number, number];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

/** WCAG 2.1 contrast ratio of two colours, 1 to 21. */
export function contrast(a: string, b: string): number {
  const [hi, lo] = [relativeLuminance(a), relativeLuminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

// Normal text must reach 4.5:1 (WCAG 2.1 AA); the hints, empty states and counts are small text.
export const TEXT_CONTRAST = 4.5;

/** The colour moved toward `fg` just far enough to reach the text contrast on every background. */
export function legible(colour: string, fg: string, backgrounds: string[]): string {
  for (let step = 0; step <= 100; step++) {
    const c = mix(colour, fg, step / 100);
    if (backgrounds.every((b) => contrast(c, b) >= TEXT_CONTRAST)) return c;
  }
  return fg;
}

// The muted and dim text colours of a palette lifted, toward the text colour so their hue stays,
// until they read on the base, the sidebar and both panel shades; muted stays a step above dim.
function withLegibleText(p: Palette): Palette {
  const backgrounds = [p.base, p.sidebar, p.panel, p.panelHi];
  const dim = legible(p.dim, p.fg, backgrounds);
  const muted = legible(p.muted, p.fg, backgrounds);
  const above = mix(dim, p.fg, 0.2);
  return { ...p, dim, muted: contrast(muted, p.base) >= contrast(above, p.base) ? muted : above };
}

type Fixed = Omit<Palette, "shade" | "tex" | "light">;
const fixed = (
  base: string, sidebar: string, panel: string, panelHi: string, mint: string, cyan: string,
  violet: string, amber: string, red: string, muted: string, dim: string, fg: string,
): Fixed => ({ base, sidebar, panel, panelHi, mint, cyan, violet, amber, red, muted, dim, fg });

const FIXED: Record<string, Palette> = {
  neon: { ...fixed("#05070B", "#07090E", "#0B0F15", "#11151D", "#B0FA85", "#5CD9F0", "#B09CFA", "#FFBD52", "#FF6B73", "#8091A3", "#4D5C6B", "#FFFFFF"), shade: "#000000", tex: "0", light: false },
  matrix: { ...fixed("#000000", "#000602", "#000E05", "#001608", "#00FF45", "#8CFF99", "#009E2E", "#C7FF33", "#FF5247", "#339E4D", "#125421", "#C7FFCC"), shade: "#000000", tex: "0", light: false },
  mono: { ...fixed("#000000", "#090909", "#0F0F0F", "#171717", "#F7F7F7", "#CCCCCC", "#ADADAD", "#E6E6E6", "#949494", "#8F8F8F", "#525252", "#FFFFFF"), shade: "#000000", tex: "0", light: false },
  invert: { ...fixed("#F6F6F6", "#ECECEC", "#FFFFFF", "#E6E6E6", "#0A0A0A", "#383838", "#575757", "#1F1F1F", "#6B6B6B", "#6B6B6B", "#B3B3B3", "#000000"), shade: grey(0.45), tex: "0", light: true },
};

function derived(base: string, panel: string, fg: string, mint: string, cyan: string, violet: string, amber: string, red: string): Palette {
  return {
    base,
    sidebar: mix(base, panel, 0.5),
    panel,
    panelHi: mix(panel, fg, 0.06),
    mint,
    cyan,
    violet,
    amber,
    red,
    muted: mix(fg, base, 0.42),
    dim: mix(fg, base, 0.68),
    fg,
    shade: "#000000",
    tex: "0",
    light: false,
  };
}

const DERIVED: Record<string, Palette> = {
  "carbon-neon": derived("#0A0A0C", "#17171B", "#ECECF1", "#C6FF00", "#FF2BD6", "#B28CFF", "#FFB224", "#FF4565"),
  "deep-sea": derived("#020C19", "#07203A", "#D4F2FF", "#16EFD0", "#B25BFF", "#FF6E9A", "#FFC15E", "#FF5F6D"),
  safelight: derived("#140806", "#25100C", "#F3D9CC", "#FF4A2B", "#E8A15A", "#7FB88A", "#F2B866", "#FF7A66"),
  "desert-night": derived("#1A1224", "#2A1C37", "#F1DFC9", "#F2905B", "#5FB7A8", "#B99AE0", "#E0B84A", "#FF7070"),
  greenhouse: derived("#0F1F17", "#183221", "#E7F0DC", "#6FD06B", "#E57AB9", "#B9A0E8", "#E0804E", "#FF6B5E"),
  vesk: { ...derived("#120B08", "#241610", "#F5E7D8", "#FF6F2C", "#4DB8A2", "#FFD166", "#F5A524", "#FF4757"), tex: "1" },
};

export function customPalette(c: CustomColours): Palette {
  const light = luminance(c.bg) > 0.5;
  const n = light ? "#000000" : "#FFFFFF";
  return {
    base: c.bg,
    sidebar: mix(c.bg, n, 0.025),
    panel: mix(c.bg, n, 0.05),
    panelHi: mix(c.bg, n, 0.085),
    mint: c.accent,
    cyan: c.secondary,
    violet: c.highlight,
    amber: c.warning,
    red: "#FF6B73",
    muted: mix(n, c.bg, 0.45),
    dim: mix(n, c.bg, 0.68),
    fg: n,
    shade: light ? grey(0.45) : "#000000",
    tex: "0",
    light,
  };
}

export function paletteFor(id: string, custom: CustomColours): Palette {
  if (id === "custom") return withLegibleText(customPalette(custom));
  return withLegibleText(FIXED[id] ?? DERIVED[id] ?? (DERIVED.vesk as Palette));
}

export function isPaletteId(id: unknown): id is string {
  return typeof id === "string" && PALETTES.some((p) => p.id === id);
}

/** The CSS custom properties of a palette record. */
export function paletteVars(p: Palette): Record<string, string> {
  return {
    "--base": p.base,
    "--sidebar": p.sidebar,
    "--panel": p.panel,
    "--panel-hi": p.panelHi,
    "--mint": p.mint,
    "--cyan": p.cyan,
    "--violet": p.violet,
    "--amber": p.amber,
    "--red": p.red,
    "--muted": p.muted,
    "--dim": p.dim,
    "--fg": p.fg,
    "--shade": p.shade,
    "--tex": p.tex,
  };
}

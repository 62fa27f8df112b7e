// "⚄ RANDOMISE": a dark background of one random hue and three bright colours of others.

import type { CustomColours } from "../../appearance/palettes";

/** Standard HSL (each 0..1) to "#RRGGBB", channels rounded and clamped to 0..255. */
export function hslHex(h: number, s: number, l: number): string {
  const hue = ((h % 1) + 1) % 1;
  const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const p = 2 * l - q;
  const channel = (t: number) => {
    const x = ((t % 1) + 1) % 1;
    if (x < 1 / 6) return p + (q - p) * 6 * x;
    if (x < 1 / 2) return q;
    if (x < 2 / 3) return p + (q - p) * (2 / 3 - x) * 6;
    return p;
  };
  const hex = (v: number) => Math.min(255, Math.max(0, Math.round(v * 255))).toString(16).toUpperCase().padStart(2, "0");
  return `#${hex(channel(hue + 1 / 3))}${hex(channel(hue))}${hex(channel(hue - 1 / 3))}`;
}

export function randomCustom(random: () => number = Math.random): CustomColours {
  const bright = () => hslHex(random(), 0.55 + 0.35 * random(), 0.55 + 0.2 * random());
  return {
    bg: hslHex(random(), 0.6, 0.05),
    accent: bright(),
    secondary: bright(),
    highlight: bright(),
    warning: hslHex(0.1, 0.75, 0.62),
  };
}

/** A colour's HSL (each 0..1), for checking the bounds above. */
export function hexHsl(hex: string): [number, number, number] {
  const n = parseInt(hex.slice(1), 16);
  const r = ((n >> 16) & 255) / 255;
  const g = ((n >> 8) & 255) / 255;
  const b = (n & 255) / 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (max + min) / 2;
  if (max === min) return [0, 0, l];
  const d = max - min;
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  const h = max === r ? (g - b) / d + (g < b ? 6 : 0) : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
  return [h / 6, s, l];
}

// The text stage's frames: the analysis drawn as characters, one grid of intensities per frame.
import type { AnalysisFrame } from "../../audio/analysis";
import { RAMPS, type VizSettings } from "./settings";

export interface Drawn {
  text: string;
  pulse: number;
  level: number;
}

export function rampFor(mode: string, charset: keyof typeof RAMPS): string {
  if (charset === "EIGHTHS" && mode !== "spectrum" && mode !== "mirror" && mode !== "vu") return RAMPS.BLOCKS;
  return RAMPS[charset];
}

/** Band values for n bars from the 64 analysis bands: the maximum of those covered, or interpolated. */
export function barValues(bands: number[], n: number): number[] {
  const out: number[] = [];
  const m = bands.length;
  for (let i = 0; i < n; i++) {
    if (n <= m) {
      const from = Math.floor((i * m) / n);
      const to = Math.max(from, Math.floor(((i + 1) * m) / n) - 1);
      let v = 0;
      for (let k = from; k <= to; k++) v = Math.max(v, bands[k] ?? 0);
      out.push(v);
    } else {
      const pos = (i * (m - 1)) / Math.max(1, n - 1);
      const k = Math.floor(pos);
      const f = pos - k;
      out.push((bands[k] ?? 0) * (1 - f) + (bands[Math.min(m - 1, k + 1)] ?? 0) * f);
    }
  }
  return out;
}

export class TextEngine {
  private cols = 0;
  private rows = 0;
  private mode = "";
  private grid = new Uint8Array(0);
  private chars: (string | null)[] = [];
  private bars: number[] = [];
  private peaks: number[] = [];
  private lastBeat = 0;
  private pulse = 0;
  private level = 0;
  private sinceRow = 0;

  frame(a: AnalysisFrame, s: VizSettings, cols: number, rows: number, dtRaw: number): Drawn {
    const dt = Math.min(0.1, Math.max(0.004, dtRaw));
    if (cols !== this.cols || rows !== this.rows || s.mode !== this.mode) {
      this.cols = cols;
      this.rows = rows;
      this.mode = s.mode;
      this.grid = new Uint8Array(cols * rows);
      this.chars = new Array(cols * rows).fill(null);
    }
    if (a.beatCount !== this.lastBeat) {
      this.lastBeat = a.beatCount;
      this.pulse = 1;
    } else {
      this.pulse *= Math.exp(-6 * dt);
    }
    const lvl = Math.min(1, a.level * s.gain);
    this.level = lvl > this.level ? lvl : 0.85 * this.level + 0.15 * lvl;
    const n = Math.max(1, Math.min(s.bars, cols));
    const fresh = barValues(a.bands, n).map((v) => Math.min(1, v * s.gain));
    const freshPeaks = barValues(a.peaks, n).map((v) => Math.min(1, v * s.gain));
    if (this.bars.length !== n) {
      this.bars = new Array(n).fill(0);
      this.peaks = new Array(n).fill(0);
    }
    for (let i = 0; i < n; i++) {
      const v = fresh[i] as number;
      this.bars[i] = v > (this.bars[i] as number) ? v : s.smooth * (this.bars[i] as number) + (1 - s.smooth) * v;
      this.peaks[i] = Math.max(this.bars[i] as number, freshPeaks[i] as number);
    }
    if (s.mode === "scope") this.scope(a, s);
    else if (s.mode === "spectrogram") this.spectrogram(dt);
    else this.barsMode(s, s.mode === "mirror");
    return { text: this.render(rampFor(s.mode, s.charset)), pulse: this.pulse, level: this.level };
  }

  private clear(): void {
    this.grid.fill(0);
    this.chars.fill(null);
  }

  private barsMode(s: VizSettings, fromMiddle: boolean): void {
    this.clear();
    const { cols, rows } = this;
    let values = this.bars;
    let peaks = this.peaks;
    let count = values.length;
    if (s.mirror) {
      count = Math.max(2, count - (count % 2));
      const half = values.slice(0, count / 2);
      const halfPeaks = peaks.slice(0, count / 2);
      values = [...[...half].reverse(), ...half];
      peaks = [...[...halfPeaks].reverse(), ...halfPeaks];
    }
    const width = Math.max(1, Math.floor(cols / count));
    const gap = width >= 3 ? 1 : 0;
    const offset = Math.floor((cols - width * count) / 2);
    const span = fromMiddle ? rows / 2 : rows;
    for (let b = 0; b < count; b++) {
      const h = (values[b] as number) * span;
      const full = Math.floor(h);
      const part = Math.round((h - full) * 255);
      for (let x = offset + b * width; x < offset + (b + 1) * width - gap; x++) {
        for (let y = 0; y < Math.min(full + 1, Math.ceil(span)); y++) {
          const v = y < full ? 255 : part;
          if (fromMiddle) {
            const mid = Math.floor(rows / 2);
            this.set(x, mid - 1 - y, v);
            this.set(x, mid + y, v);
          } else {
            this.set(x, rows - 1 - y, v);
          }
        }
        if (s.peaks && !fromMiddle) {
          const py = rows - 1 - Math.min(rows - 1, Math.floor((peaks[b] as number) * rows));
          if (py >= 0 && (this.grid[py * cols + x] as number) === 0) this.chars[py * cols + x] = "▔";
        }
      }
    }
  }

  private scope(a: AnalysisFrame, s: VizSettings): void {
    const { cols, rows } = this;
    for (let i = 0; i < this.grid.length; i++) this.grid[i] = ((this.grid[i] as number) * 190) >> 8;
    this.chars.fill(null);
    const w = a.wave;
    let start = 0;
    for (let i = 1; i < w.length / 2; i++)
      if ((w[i - 1] as number) < 0 && (w[i] as number) >= 0) {
        start = i;
        break;
      }
    const amp = Math.min(1.8 * s.gain, 6);
    const mid = Math.floor(rows / 2);
    for (let x = 0; x < cols; x += 2) this.chars[mid * cols + x] = this.grid[mid * cols + x] ? null : "·";
    let prev = -1;
    for (let x = 0; x < cols; x++) {
      const v = (w[start + Math.floor((x * (w.length - start)) / cols)] as number) * amp;
      const y = Math.min(rows - 1, Math.max(0, Math.round(mid - v * mid)));
      const from = prev < 0 ? y : Math.min(prev, y);
      const to = prev < 0 ? y : Math.max(prev, y);
      for (let yy = from; yy <= to; yy++) this.set(x, yy, 255);
      prev = y;
    }
  }

  private spectrogram(dt: number): void {
    const { cols, rows } = this;
    this.sinceRow += dt;
    if (this.sinceRow < 1 / 18) return;
    this.sinceRow = 0;
    this.grid.copyWithin(cols, 0, cols * (rows - 1));
    const values = barValues(this.bars, cols);
    for (let x = 0; x < cols; x++) this.grid[x] = Math.round(Math.pow(values[x] as number, 1.4) * 255);
  }

  private set(x: number, y: number, v: number): void {
    if (x < 0 || y < 0 || x >= this.cols || y >= this.rows) return;
    const i = y * this.cols + x;
    this.grid[i] = Math.max(this.grid[i] as number, v);
  }

  private render(ramp: string): string {
    const glyphs = [...ramp];
    const lines: string[] = [];
    for (let y = 0; y < this.rows; y++) {
      let line = "";
      for (let x = 0; x < this.cols; x++) {
        const i = y * this.cols + x;
        const literal = this.chars[i];
        line += literal ?? glyphs[Math.floor(((this.grid[i] as number) * (glyphs.length - 1)) / 255)];
      }
      lines.push(line);
    }
    return lines.join("\n");
  }
}

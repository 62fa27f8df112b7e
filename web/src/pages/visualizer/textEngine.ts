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
  private bands3 = [0, 0, 0]; // bass, mid, treble
  private turn = 0;
  private stars: { x: number; y: number; px: number; py: number }[] = [];
  private heads: number[] = [];
  private needles = [0, 0, 0];
  private speeds = [0, 0, 0];
  private seed = 12345;

  frame(a: AnalysisFrame, s: VizSettings, cols: number, rows: number, dtRaw: number): Drawn {
    const dt = Math.min(0.1, Math.max(0.004, dtRaw));
    if (cols !== this.cols || rows !== this.rows || s.mode !== this.mode) {
      this.cols = cols;
      this.rows = rows;
      this.mode = s.mode;
      this.grid = new Uint8Array(cols * rows);
      this.chars = new Array(cols * rows).fill(null);
      this.stars = [];
      const count = Math.min(500, Math.max(80, Math.floor((cols * rows) / 10)));
      for (let i = 0; i < count; i++) this.stars.push(this.newStar(true));
      this.heads = new Array(cols).fill(0).map(() => this.random() * rows);
    }
    if (a.beatCount !== this.lastBeat) {
      this.lastBeat = a.beatCount;
      this.pulse = 1;
    } else {
      this.pulse *= Math.exp(-6 * dt);
    }
    const follow = (old: number, v: number) => {
      const x = Math.min(1, v * s.gain);
      return x > old ? x : 0.85 * old + 0.15 * x;
    };
    this.level = follow(this.level, a.level);
    this.bands3 = [follow(this.bands3[0] as number, a.bass), follow(this.bands3[1] as number, a.mid), follow(this.bands3[2] as number, a.treble)];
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
    else if (s.mode === "radial") this.radial(s, dt);
    else if (s.mode === "warp") this.warp(dt);
    else if (s.mode === "matrix") this.matrix(dt);
    else if (s.mode === "vu") this.vu(dt);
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

  private random(): number {
    this.seed = (this.seed * 1103515245 + 12345) & 0x7fffffff;
    return this.seed / 0x7fffffff;
  }

  private newStar(anywhere: boolean): { x: number; y: number; px: number; py: number } {
    const r = anywhere ? this.random() : 0.02 + 0.05 * this.random();
    const t = this.random() * 2 * Math.PI;
    const x = Math.cos(t) * r;
    const y = Math.sin(t) * r;
    return { x, y, px: x, py: y };
  }

  private radial(s: VizSettings, dt: number): void {
    this.clear();
    const { cols, rows } = this;
    this.turn = (this.turn + 0.04 * dt) % 1;
    const inner = 0.2 + 0.07 * this.pulse;
    const aspect = 2; // a cell is about twice as tall as wide
    const n = this.bars.length;
    const cx = (cols - 1) / 2;
    const cy = (rows - 1) / 2;
    const scale = Math.min(cx / aspect, cy);
    for (let y = 0; y < rows; y++) {
      for (let x = 0; x < cols; x++) {
        const dx = (x - cx) / aspect / scale;
        const dy = (y - cy) / scale;
        const r = Math.sqrt(dx * dx + dy * dy);
        if (r < inner || r > 1) continue;
        let f = ((Math.atan2(dy, dx) / (2 * Math.PI) + 1 + this.turn) % 1);
        if (s.mirror) f = f < 0.5 ? f * 2 : (1 - f) * 2;
        const b = Math.min(n - 1, Math.floor(f * n));
        const reach = inner + (this.bars[b] as number) * (1 - inner);
        if (r <= reach) this.set(x, y, Math.round(255 * (1 - 0.6 * ((r - inner) / (1 - inner)))));
        else if (s.peaks && Math.abs(r - (inner + (this.peaks[b] as number) * (1 - inner))) < 0.02) this.set(x, y, 120);
      }
    }
  }

  private warp(dt: number): void {
    const { cols, rows } = this;
    for (let i = 0; i < this.grid.length; i++) this.grid[i] = ((this.grid[i] as number) * 150) >> 8;
    this.chars.fill(null);
    const speed = (0.12 + 1.1 * (this.bands3[0] as number) + 0.7 * this.pulse) * dt;
    const cx = cols / 2;
    const cy = rows / 2;
    this.stars = this.stars.map((st) => {
      const next = { px: st.x, py: st.y, x: st.x * (1 + speed * 3) + st.x * speed, y: st.y * (1 + speed * 3) + st.y * speed };
      if (Math.abs(next.x) > 1 || Math.abs(next.y) > 1) return this.newStar(false);
      const steps = 4;
      for (let k = 0; k <= steps; k++) {
        const x = next.px + ((next.x - next.px) * k) / steps;
        const y = next.py + ((next.y - next.py) * k) / steps;
        this.set(Math.round(cx + x * cx), Math.round(cy + y * cy), 90 + Math.round(165 * Math.min(1, Math.hypot(x, y) * 1.5)));
      }
      return next;
    });
  }

  private matrix(dt: number): void {
    const { cols, rows } = this;
    this.clear();
    const values = barValues(this.bars, cols);
    const glyphs = "ｱｲｳｴｵｶｷｸｹｺ0123456789ZXCVBNM";
    for (let x = 0; x < cols; x++) {
      const band = values[x] as number;
      this.heads[x] = ((this.heads[x] as number) + (5 + 38 * band + 10 * this.pulse) * dt) % (rows * 2);
      const head = this.heads[x] as number;
      const tail = 3 + 0.8 * rows * band;
      for (let k = 0; k < tail; k++) {
        const y = Math.floor(head - k);
        if (y < 0 || y >= rows) continue;
        this.set(x, y, Math.round(255 * (1 - k / tail)));
        if (k === 0) this.chars[y * cols + x] = glyphs[(x * 7 + y * 13 + Math.floor(head)) % glyphs.length] as string;
      }
    }
  }

  private vu(dt: number): void {
    const { cols, rows } = this;
    this.clear();
    const drive = [this.bands3[0] as number, this.bands3[1] as number, Math.min(1, 1.6 * (this.bands3[2] as number))];
    const names = ["LOW", "MID", "HIGH"];
    const width = Math.floor(cols / 3);
    for (let m = 0; m < 3; m++) {
      // A needle on a spring towards its drive.
      const force = 60 * ((drive[m] as number) - (this.needles[m] as number)) - 9 * (this.speeds[m] as number);
      this.speeds[m] = (this.speeds[m] as number) + force * dt;
      this.needles[m] = Math.min(1, Math.max(0, (this.needles[m] as number) + (this.speeds[m] as number) * dt));
      const cx = m * width + width / 2;
      const base = rows - 2;
      const len = Math.min(width / 2.2, rows - 3);
      for (let k = 0; k <= 20; k++) {
        const angle = Math.PI * (0.85 - 0.7 * (k / 20));
        this.set(Math.round(cx + Math.cos(angle) * len * 2 * 0.9), Math.round(base - Math.sin(angle) * len), 110);
      }
      const angle = Math.PI * (0.85 - 0.7 * (this.needles[m] as number));
      for (let r = 0; r <= len; r += 0.5) this.set(Math.round(cx + Math.cos(angle) * r * 2 * 0.9), Math.round(base - Math.sin(angle) * r), 255);
      const label = names[m] as string;
      for (let i = 0; i < label.length; i++) {
        const x = Math.round(cx - label.length / 2 + i);
        if (x >= 0 && x < cols) this.chars[(rows - 1) * cols + x] = label[i] as string;
      }
    }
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

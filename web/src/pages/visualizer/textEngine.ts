// The text stage's frames: the analysis drawn as characters, one grid of intensities per frame.
import type { AnalysisFrame } from "../../audio/analysis";
import { createFire, createPond, drawFire, drawPond, stepFire, stepPond, gridText, type CellGrid, type Fire, type Pond } from "../../ascii/effects";
import { glyph } from "../../ui/blockfont";
import { RAMPS, type VizSettings } from "./settings";

const EFFECT_SEED = 1337;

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
  private ring = 0;
  private sparks: { x: number; y: number; vx: number; vy: number; life: number }[] = [];
  private ridgeLines: number[][] = [];
  private sinceRidge = 0;
  private bpm = 0;
  private beatNow = false;
  private beatStrength = 0;
  private pond: Pond = createPond(0, 0, EFFECT_SEED);
  private fire: Fire = createFire(0, 0, EFFECT_SEED);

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
      this.pond = createPond(cols, rows, EFFECT_SEED);
      this.fire = createFire(cols, rows, EFFECT_SEED);
    }
    this.beatNow = a.beatCount !== this.lastBeat;
    if (this.beatNow) {
      this.lastBeat = a.beatCount;
      this.pulse = 1;
      this.beatStrength = a.beatStrength;
      if (s.mode === "particles") this.launch(8 + 24 * a.beatStrength);
    } else {
      this.pulse *= Math.exp(-6 * dt);
    }
    const follow = (old: number, v: number) => {
      const x = Math.min(1, v * s.gain);
      return x > old ? x : 0.85 * old + 0.15 * x;
    };
    this.level = follow(this.level, a.level);
    this.bpm = a.bpm;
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
    else if (s.mode === "rain") this.rain();
    else if (s.mode === "matrix") this.matrix(dt);
    else if (s.mode === "fire") this.burn();
    else if (s.mode === "vu") this.vu(dt);
    else if (s.mode === "beatText") this.beatText(s);
    else if (s.mode === "tunnel") this.tunnel(s, dt);
    else if (s.mode === "particles") this.particles(dt);
    else if (s.mode === "ridges") this.ridges(dt);
    else if (s.mode === "ledRack") this.ledRack();
    else if (s.mode === "letterBars") this.letterBars(s);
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

  private view(): CellGrid {
    return { cols: this.cols, rows: this.rows, cells: this.grid, chars: this.chars };
  }

  /** The pond: rain thickens with the treble; a beat moves it one step more, a strong one two. */
  private rain(): void {
    const steps = 1 + (this.beatNow ? (this.beatStrength > 0.7 ? 2 : 1) : 0);
    const rate = 0.02 + 0.3 * (this.bands3[2] as number);
    for (let k = 0; k < steps; k++) stepPond(this.pond, rate);
    drawPond(this.pond, this.view());
  }

  /** The fire, fed at the floor by the level, each column's band and the beat; quiet burns low. */
  private burn(): void {
    const bands = barValues(this.bars, this.cols);
    const floor = bands.map((b) => this.level * 60 + b * 255 + this.pulse * 90);
    stepFire(this.fire, this.level, floor);
    drawFire(this.fire, this.view());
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

  private stamp(text: string, x0: number, y0: number, scaleX: number, scaleY: number, v: number): void {
    let x = x0;
    for (const ch of [...text]) {
      const g = glyph(ch);
      for (let r = 0; r < 5; r++)
        for (let c = 0; c < 5; c++)
          if ((g[r] as string)[c] === "#")
            for (let dy = 0; dy < scaleY; dy++) for (let dx = 0; dx < scaleX; dx++) this.set(x + c * scaleX + dx, y0 + r * scaleY + dy, v);
      x += 6 * scaleX;
    }
  }

  private label(text: string, x: number, y: number): void {
    [...text].forEach((ch, i) => {
      if (x + i >= 0 && x + i < this.cols && y >= 0 && y < this.rows) this.chars[y * this.cols + x + i] = ch;
    });
  }

  private beatText(s: VizSettings): void {
    const { cols, rows } = this;
    this.clear();
    const word = s.text || (this.bpm ? String(Math.round(this.bpm)) : "---");
    const big = this.pulse > 0.5 ? 2 : 1;
    const scale = Math.max(1, Math.min(Math.floor(cols / (6 * word.length + 1)), Math.floor((rows - 4) / 6))) + (big > 1 ? 1 : 0);
    const w = 6 * word.length * scale;
    const x0 = Math.floor((cols - w) / 2);
    const y0 = Math.max(0, Math.floor((rows - 5 * scale) / 2) - 2);
    this.stamp(word, x0, y0, scale, scale, 255);
    if (this.pulse > 0.12) {
      // Glitch: rows slide sideways, sparks.
      for (let y = y0; y < y0 + 5 * scale; y++) {
        if (this.random() > 0.3 || y >= rows) continue;
        const shift = Math.round((this.random() - 0.5) * 6 * this.pulse);
        const row = this.grid.slice(y * cols, (y + 1) * cols);
        for (let x = 0; x < cols; x++) this.grid[y * cols + x] = row[(x - shift + cols) % cols] as number;
      }
      for (let k = 0; k < 12 * this.pulse; k++) this.set(Math.floor(this.random() * cols), Math.floor(this.random() * rows), 200);
    }
    const under = `${this.bpm ? Math.round(this.bpm) : "---"} BPM`;
    this.label(under, Math.floor((cols - under.length) / 2), Math.min(rows - 3, y0 + 5 * scale + 1));
    const floor = barValues(this.bars, cols);
    for (let x = 0; x < cols; x++) {
      const h = Math.round((floor[x] as number) * 2);
      for (let y = 0; y < h; y++) this.set(x, rows - 1 - y, 160);
    }
  }

  private tunnel(s: VizSettings, dt: number): void {
    const { cols, rows } = this;
    this.clear();
    this.ring = (this.ring + (0.25 + 2.2 * (this.bands3[0] as number) + 0.9 * this.pulse) * dt) % 1;
    const spokes = s.mirror ? 16 : 32;
    const values = barValues(this.bars, spokes);
    const cx = (cols - 1) / 2;
    const cy = (rows - 1) / 2;
    for (let y = 0; y < rows; y++)
      for (let x = 0; x < cols; x++) {
        const dx = (x - cx) / 2 / Math.max(1, cy);
        const dy = (y - cy) / Math.max(1, cy);
        const r = Math.hypot(dx, dy);
        if (r < 0.05) continue;
        // Rings: evenly spaced in depth, moving in.
        const depth = (1 / r + this.ring) % 0.5;
        if (depth < 0.06) this.set(x, y, Math.round(255 * Math.min(1, r)));
        const f = (Math.atan2(dy, dx) / (2 * Math.PI) + 1) % 1;
        const k = Math.floor(f * spokes * 4);
        if (k % 4 === 0) this.set(x, y, Math.round(255 * (values[Math.floor(k / 4) % spokes] as number) * Math.min(1, r * 1.5)));
      }
  }

  private launch(n: number): void {
    for (let i = 0; i < n && this.sparks.length < 240; i++)
      this.sparks.push({ x: this.random() * this.cols, y: this.rows - 1, vx: (this.random() - 0.5) * 30, vy: -(10 + this.random() * 25), life: 3.3 });
  }

  private particles(dt: number): void {
    const { cols, rows } = this;
    for (let i = 0; i < this.grid.length; i++) this.grid[i] = ((this.grid[i] as number) * 205) >> 8;
    this.chars.fill(null);
    if ((this.bands3[2] as number) > 0.5 && this.random() < (this.bands3[2] as number)) this.launch(1);
    const g = 30;
    this.sparks = this.sparks.filter((p) => {
      p.vy += g * dt;
      p.x += p.vx * dt;
      p.y += p.vy * dt;
      if (p.y >= rows - 1) {
        p.y = rows - 1;
        p.vy = -p.vy * 0.62;
        p.vx *= 0.62;
      }
      if (p.x < 0 || p.x >= cols) p.vx = -p.vx;
      p.life -= dt;
      this.set(Math.round(p.x), Math.round(p.y), Math.round(255 * Math.min(1, p.life / 1.5)));
      return p.life > 0;
    });
  }

  private ridges(dt: number): void {
    const { cols, rows } = this;
    this.clear();
    this.sinceRidge += dt;
    if (this.sinceRidge >= 0.085 || this.ridgeLines.length === 0) {
      this.sinceRidge = 0;
      this.ridgeLines.unshift(barValues(this.bars, cols));
      if (this.ridgeLines.length > 36) this.ridgeLines.pop();
    }
    // Nearest line at the bottom, larger and brighter; what a nearer line covers is not drawn.
    const horizon = new Array(cols).fill(rows);
    const count = this.ridgeLines.length;
    for (let i = 0; i < count; i++) {
      const line = this.ridgeLines[i] as number[];
      const base = rows - 1 - Math.floor((i * (rows * 0.7)) / 36);
      const height = (rows * 0.35) * (1 - i / 48);
      const bright = Math.round(255 * (1 - i / 40));
      for (let x = 0; x < cols; x++) {
        const y = Math.round(base - (line[x] as number) * height);
        if (y < horizon[x]) {
          this.set(x, y, bright);
          horizon[x] = y;
        }
      }
    }
  }

  private ledRack(): void {
    const { cols, rows } = this;
    this.clear();
    // The frame and its title.
    for (let x = 0; x < cols; x++) {
      this.chars[x] = "═";
      this.chars[(rows - 1) * cols + x] = "═";
    }
    for (let y = 0; y < rows; y++) {
      this.chars[y * cols] = "║";
      this.chars[y * cols + cols - 1] = "║";
    }
    this.label(" LED RACK ", Math.floor((cols - 10) / 2), 0);
    const stats = rows >= 12;
    const scale = cols >= 44 ? 4 : 0;
    const top = 1;
    const bottom = rows - 2 - (stats ? 1 : 0);
    const height = bottom - top + 1;
    const left = 1 + scale;
    const width = cols - 2 - scale;
    const n = Math.max(1, Math.min(this.bars.length, Math.floor(width / 2)));
    const values = barValues(this.bars, n);
    const peaks = barValues(this.peaks, n);
    for (let b = 0; b < n; b++) {
      const x = left + Math.floor((b * width) / n);
      const lit = Math.round((values[b] as number) * height);
      for (let k = 0; k < height; k++) {
        const y = bottom - k;
        const share = k / height;
        // Segment levels change at 62 % and 85 % of the height.
        if (k < lit) this.set(x, y, share >= 0.85 ? 255 : share >= 0.62 ? 190 : 130);
      }
      const py = bottom - Math.min(height - 1, Math.round((peaks[b] as number) * height));
      if (py >= top) this.chars[py * cols + x] = "▬";
    }
    if (scale) {
      for (const db of [0, -3, -9, -18, -30]) {
        const y = top + Math.round((-db / 30) * (height - 1));
        this.label(String(db).padStart(3, " "), 1, y);
      }
    }
    if (stats) {
      const pct = (v: number) => Math.round(v * 100);
      this.label(
        `LEVEL ${pct(this.level)}  BASS ${pct(this.bands3[0] as number)}  MID ${pct(this.bands3[1] as number)}  HIGH ${pct(this.bands3[2] as number)}`,
        2,
        rows - 2,
      );
    }
  }

  private letterBars(s: VizSettings): void {
    const { cols, rows } = this;
    this.clear();
    const word = [...(s.text || "MORROWVANE")];
    const values = barValues(this.bars, word.length);
    const scaleX = Math.max(1, Math.floor(cols / (6 * word.length + 1)));
    const x0 = Math.floor((cols - 6 * word.length * scaleX) / 2);
    word.forEach((ch, i) => {
      const h = Math.max(1, Math.round(((values[i] as number) * rows) / 5));
      this.stamp(ch, x0 + i * 6 * scaleX, rows - 5 * h, scaleX, h, 255);
    });
  }

  private set(x: number, y: number, v: number): void {
    if (x < 0 || y < 0 || x >= this.cols || y >= this.rows) return;
    const i = y * this.cols + x;
    this.grid[i] = Math.max(this.grid[i] as number, v);
  }

  private render(ramp: string): string {
    return gridText(this.view(), ramp);
  }
}

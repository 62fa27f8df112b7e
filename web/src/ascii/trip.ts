// TRIP: eight full-colour modes. Each cell gets a brightness (0..1) and a hue (0..1) from the
// mode's formula; a mode change cross-fades from the last mode over 1.2 s.

export const TRIP_MODES = [
  { title: "WORMHOLE", blurb: "falling down a spiralling tunnel" },
  { title: "KALEIDOSCOPE", blurb: "eight mirrors around a bloom" },
  { title: "PLASMA", blurb: "classic demoscene colour waves" },
  { title: "FRACTAL", blurb: "a morphing Julia set; hover steers it" },
  { title: "INTERFERENCE", blurb: "ripples crossing; one follows you" },
  { title: "HYPNO SPIRAL", blurb: "a log spiral that never stops" },
  { title: "TURING", blurb: "reaction-diffusion; drag to seed" },
  { title: "LIQUID", blurb: "noise folded until it flows" },
];

export interface TripInput {
  /** Pointer relative to the stage's centre, in units of its height. */
  px: number;
  py: number;
  down: boolean;
}

const smooth = (t: number) => t * t * (3 - 2 * t);

export class TripEngine {
  cols = 0;
  rows = 0;
  bright = new Float32Array(0);
  hue = new Float32Array(0);
  private prevBright = new Float32Array(0);
  private prevHue = new Float32Array(0);
  mode = 0;
  private from = -1;
  private fade = 1;
  clock = 0;
  time = 0;
  hueShift = 0;
  private lastCycle = 0;
  private a = new Float32Array(0);
  private b = new Float32Array(0);

  resize(cols: number, rows: number): void {
    if (cols === this.cols && rows === this.rows) return;
    this.cols = cols;
    this.rows = rows;
    const n = cols * rows;
    this.bright = new Float32Array(n);
    this.hue = new Float32Array(n);
    this.prevBright = new Float32Array(n);
    this.prevHue = new Float32Array(n);
    this.a = new Float32Array(n).fill(1);
    this.b = new Float32Array(n);
    for (let i = 0; i < 12; i++) this.seed(Math.random() * cols, Math.random() * rows);
  }

  setMode(m: number): void {
    if (m === this.mode) return;
    this.from = this.mode;
    this.mode = ((m % 8) + 8) % 8;
    this.fade = 0;
  }

  private seed(x: number, y: number): void {
    for (let dy = -2; dy <= 2; dy++)
      for (let dx = -2; dx <= 2; dx++) {
        const xx = Math.floor(x) + dx;
        const yy = Math.floor(y) + dy;
        if (xx >= 0 && yy >= 0 && xx < this.cols && yy < this.rows) this.b[yy * this.cols + xx] = 1;
      }
  }

  /** Advances (dt capped at 0.1 s) when playing; auto-cycle moves on every 25 s of clock. */
  step(dt: number, playing: boolean, speed: number, colourFlow: number, autoCycle: boolean, input: TripInput): void {
    const d = Math.min(0.1, Math.max(0, dt));
    if (playing) {
      this.clock += d;
      this.time += d * speed;
      this.hueShift += 0.06 * colourFlow * d;
      if (autoCycle && this.clock - this.lastCycle >= 25) {
        this.lastCycle = this.clock;
        this.setMode(this.mode + 1);
      }
      this.fade = Math.min(1, this.fade + d / 1.2);
    }
    if (this.mode === 6 || this.from === 6) this.turing(input);
    const w = smooth(this.fade);
    if (this.from >= 0 && w < 1) {
      this.fill(this.from, input, this.prevBright, this.prevHue);
      this.fill(this.mode, input, this.bright, this.hue);
      for (let i = 0; i < this.bright.length; i++) {
        this.bright[i] = (this.prevBright[i] as number) * (1 - w) + (this.bright[i] as number) * w;
        if (w < 0.5) this.hue[i] = this.prevHue[i] as number;
      }
    } else this.fill(this.mode, input, this.bright, this.hue);
  }

  private turing(input: TripInput): void {
    const { cols, rows, a, b } = this;
    if (input.down) this.seed(cols / 2 + input.px * rows * 2, rows / 2 + input.py * rows);
    const na = new Float32Array(a.length);
    const nb = new Float32Array(b.length);
    for (let y = 0; y < rows; y++)
      for (let x = 0; x < cols; x++) {
        const i = y * cols + x;
        const at = (xx: number, yy: number, f: Float32Array) => f[((yy + rows) % rows) * cols + ((xx + cols) % cols)] as number;
        const lap = (f: Float32Array) => at(x - 1, y, f) + at(x + 1, y, f) + at(x, y - 1, f) + at(x, y + 1, f) - 4 * (f[i] as number);
        const A = a[i] as number;
        const B = b[i] as number;
        const r = A * B * B;
        na[i] = Math.min(1, Math.max(0, A + (0.2 * lap(a) - r + 0.037 * (1 - A))));
        nb[i] = Math.min(1, Math.max(0, B + (0.1 * lap(b) + r - (0.06 + 0.037) * B)));
      }
    this.a = na;
    this.b = nb;
  }

  private fill(mode: number, input: TripInput, bright: Float32Array, hue: Float32Array): void {
    const { cols, rows } = this;
    const t = this.time;
    const aspect = 0.5; // cells are about twice as tall as wide
    for (let y = 0; y < rows; y++)
      for (let x = 0; x < cols; x++) {
        const u = ((x - cols / 2) * aspect) / rows;
        const v = (y - rows / 2) / rows;
        const r = Math.hypot(u, v) + 1e-4;
        const ang = Math.atan2(v, u);
        let br = 0;
        let h = 0;
        switch (mode) {
          case 0:
            br = 0.5 + 0.5 * Math.sin(0.3 / r * 6 - t * 4 + ang * 3);
            h = 0.2 / r + ang / 6.283 + t * 0.05;
            break;
          case 1: {
            const k = Math.abs(((ang + t * 0.2) % 0.785 + 0.785) % 0.785 - 0.39);
            br = 0.5 + 0.5 * Math.sin(r * 14 - t * 2) * Math.cos(k * 12 + t);
            h = r + k + t * 0.03;
            break;
          }
          case 2:
            br = 0.5 + 0.25 * (Math.sin(u * 10 + t) + Math.sin(v * 12 - t * 1.3));
            h = 0.5 + 0.5 * Math.sin(u * 3 + v * 4 + t * 0.5);
            break;
          case 3: {
            let zx = u * 3;
            let zy = v * 3;
            const cx = -0.7 + 0.2 * Math.cos(t * 0.3) + input.px * 0.3;
            const cy = 0.27 + 0.1 * Math.sin(t * 0.4) + input.py * 0.3;
            let n = 0;
            for (; n < 24 && zx * zx + zy * zy < 4; n++) [zx, zy] = [zx * zx - zy * zy + cx, 2 * zx * zy + cy];
            br = n / 24;
            h = n / 24 + t * 0.02;
            break;
          }
          case 4: {
            const d1 = Math.hypot(u + 0.3, v);
            const d2 = Math.hypot(u - 0.3, v);
            const d3 = Math.hypot(u - input.px, v - input.py);
            br = 0.5 + (Math.sin(d1 * 40 - t * 3) + Math.sin(d2 * 40 - t * 3) + Math.sin(d3 * 40 - t * 3)) / 6;
            h = (d1 + d2) * 0.8;
            break;
          }
          case 5:
            br = 0.5 + 0.5 * Math.sin(Math.log(r) * 8 + ang * 4 - t * 3);
            h = Math.log(r) * 0.3 + t * 0.04;
            break;
          case 6: {
            const i = y * cols + x;
            br = Math.min(1, (this.b[i] as number) * 3);
            h = (this.a[i] as number) * 0.6 + 0.3;
            break;
          }
          default: {
            let qx = u * 4;
            let qy = v * 4;
            for (let k = 1; k < 4; k++) {
              qx += (0.6 / k) * Math.sin(k * qy + t);
              qy += (0.6 / k) * Math.cos(k * qx - t);
            }
            br = 0.5 + 0.5 * Math.sin(qx + qy);
            h = 0.5 + 0.5 * Math.sin(qx * 0.5);
          }
        }
        const i = y * cols + x;
        bright[i] = Math.min(1, Math.max(0, br));
        hue[i] = (((h + this.hueShift) % 1) + 1) % 1;
      }
  }
}

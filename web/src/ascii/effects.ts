// ASCII effects shared by the pages that draw text art: each is a state made for a grid size and
// a seed, a step that advances it, and a draw into a cell grid (one intensity byte per cell and,
// where an effect writes a letter of its own, a literal character). The only randomness is the
// state's own seeded generator, so the same seed and the same steps give the same frames.

export interface CellGrid {
  cols: number;
  rows: number;
  /** Intensities 0..255, row after row. */
  cells: Uint8Array;
  /** A literal character per cell, drawn instead of the intensity's glyph; null for none. */
  chars: (string | null)[];
}

export function cellGrid(cols: number, rows: number): CellGrid {
  return { cols, rows, cells: new Uint8Array(cols * rows), chars: new Array<string | null>(cols * rows).fill(null) };
}

/** A small seeded generator (mulberry32): numbers in [0, 1). */
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** Intensities as text: the glyph at floor(v × (ramp length − 1) ÷ 255), literals where set. */
export function gridText(grid: CellGrid, ramp: string): string {
  const glyphs = [...ramp];
  const lines: string[] = [];
  for (let y = 0; y < grid.rows; y++) {
    let line = "";
    for (let x = 0; x < grid.cols; x++) {
      const i = y * grid.cols + x;
      line += grid.chars[i] ?? glyphs[Math.floor(((grid.cells[i] as number) * (glyphs.length - 1)) / 255)];
    }
    lines.push(line);
  }
  return lines.join("\n");
}

// ---- Rain on water: a damped wave field under falling drops. ----

export interface Drop {
  x: number;
  y: number;
  age: number;
}

export interface Pond {
  cols: number;
  /** The field is twice as tall as the grid: two field rows per cell. */
  height: number;
  now: Float32Array;
  before: Float32Array;
  drops: Drop[];
  random: () => number;
}

/** A falling drop's look by age; at the last age it reaches the water. */
const DROP_LOOK = ".:oO@*";
const IMPACT_AGE = DROP_LOOK.length - 1;

export function createPond(cols: number, rows: number, seed: number): Pond {
  const height = rows * 2;
  return { cols, height, now: new Float32Array(cols * height), before: new Float32Array(cols * height), drops: [], random: seededRandom(seed) };
}

/** Presses the water down at field point (x, y): −10 there, −5 on its four sides. */
export function splash(p: Pond, x: number, y: number): void {
  const at = (xx: number, yy: number, v: number) => {
    if (xx >= 0 && yy >= 0 && xx < p.cols && yy < p.height) p.now[yy * p.cols + xx] = (p.now[yy * p.cols + xx] as number) + v;
  };
  at(x, y, -10);
  at(x - 1, y, -5);
  at(x + 1, y, -5);
  at(x, y - 1, -5);
  at(x, y + 1, -5);
}

/** One step: maybe a new drop (chance 0.4 × rate), drops age and land, the wave moves on. */
export function stepPond(p: Pond, rate: number): void {
  const { cols, height } = p;
  if (p.random() < 0.4 * rate) {
    // An inner point where there is one; a field too small for that takes any point.
    const x = cols > 2 ? 1 + Math.floor(p.random() * (cols - 2)) : Math.floor(p.random() * cols);
    const y = height > 2 ? 1 + Math.floor(p.random() * (height - 2)) : Math.floor(p.random() * height);
    p.drops.push({ x, y, age: 0 });
  }
  p.drops = p.drops.filter((d) => {
    d.age += 1;
    if (d.age < IMPACT_AGE) return true;
    splash(p, d.x, d.y);
    return false;
  });
  const { now, before } = p;
  for (let y = 0; y < height; y++)
    for (let x = 0; x < cols; x++) {
      const i = y * cols + x;
      const left = x > 0 ? (now[i - 1] as number) : 0;
      const right = x < cols - 1 ? (now[i + 1] as number) : 0;
      const up = y > 0 ? (now[i - cols] as number) : 0;
      const down = y < height - 1 ? (now[i + cols] as number) : 0;
      // The older field is overwritten with the newest, then the two swap.
      before[i] = ((left + right + up + down) * 0.5 - (before[i] as number)) * 0.965;
    }
  p.now = before;
  p.before = now;
}

/** The water as intensities (slope plus height of the cell's two field rows), drops as letters. */
export function drawPond(p: Pond, out: CellGrid): void {
  const { cols } = p;
  const rows = Math.min(out.rows, p.height / 2);
  out.cells.fill(0);
  out.chars.fill(null);
  const f = p.now;
  for (let y = 0; y < rows; y++)
    for (let x = 0; x < Math.min(cols, out.cols); x++) {
      const top = (2 * y) * cols + x;
      const bottom = top + cols;
      const h = ((f[top] as number) + (f[bottom] as number)) / 2;
      const slope = (x < cols - 1 ? (f[top + 1] as number) : 0) - (x > 0 ? (f[top - 1] as number) : 0) + (f[bottom] as number) - (f[top] as number);
      out.cells[y * out.cols + x] = Math.min(255, Math.round(Math.abs(slope + h) * 40));
    }
  for (const d of p.drops) {
    const x = d.x;
    const y = Math.floor(d.y / 2);
    if (x < out.cols && y < rows) out.chars[y * out.cols + x] = DROP_LOOK[d.age] as string;
  }
}

// ---- Fire: heat rising from a burning floor. ----

export interface Fire {
  cols: number;
  rows: number;
  /** Heat 0..255 per cell, row after row; the last row is the floor. */
  heat: Float32Array;
  random: () => number;
}

export function createFire(cols: number, rows: number, seed: number): Fire {
  return { cols, rows, heat: new Float32Array(cols * rows), random: seededRandom(seed) };
}

/**
 * One step: the floor burns (at full heat, or at the given heat per column), and every cell
 * takes the heat of the cell below it, shifted by −1, 0 or +1 columns, less a random decay that
 * grows as the fuel (0..1) falls: full fuel reaches most of the height, none a few rows.
 */
export function stepFire(f: Fire, fuel: number, floor?: ArrayLike<number>): void {
  const { cols, rows, heat } = f;
  if (!cols || !rows) return;
  const base = (rows - 1) * cols;
  for (let x = 0; x < cols; x++) heat[base + x] = floor ? Math.min(255, Math.max(0, floor[x] ?? 0)) : 255;
  const spread = (255 / Math.max(1, rows)) * (2.2 + 11 * (1 - Math.min(1, Math.max(0, fuel))));
  for (let y = 0; y < rows - 1; y++)
    for (let x = 0; x < cols; x++) {
      const shift = Math.floor(f.random() * 3) - 1;
      const from = Math.min(cols - 1, Math.max(0, x + shift));
      const below = heat[(y + 1) * cols + from] as number;
      heat[y * cols + x] = Math.max(0, below - f.random() * spread);
    }
}

export function drawFire(f: Fire, out: CellGrid): void {
  out.chars.fill(null);
  out.cells.fill(0);
  for (let y = 0; y < Math.min(f.rows, out.rows); y++)
    for (let x = 0; x < Math.min(f.cols, out.cols); x++) out.cells[y * out.cols + x] = Math.round(f.heat[y * f.cols + x] as number);
}

// ---- The studio's other effects. Each writes intensities 0..255 into the grid. ----

const clamp255 = (v: number) => Math.max(0, Math.min(255, Math.round(v)));

/** The spinning torus: two angles advancing with time, projected with a depth buffer. */
export function drawDonut(out: CellGrid, time: number, tumble: number): void {
  const { cols, rows } = out;
  out.cells.fill(0);
  out.chars.fill(null);
  const depth = new Float32Array(cols * rows);
  const a = time * 1.2;
  const b = time * 1.2 * (0.4 + 1.2 * tumble);
  const [sa, ca, sb, cb] = [Math.sin(a), Math.cos(a), Math.sin(b), Math.cos(b)];
  const k1 = Math.min(cols, rows * 2) * 0.35;
  for (let th = 0; th < 6.283; th += 0.07) {
    const [st, ct] = [Math.sin(th), Math.cos(th)];
    for (let ph = 0; ph < 6.283; ph += 0.02) {
      const [sp, cp] = [Math.sin(ph), Math.cos(ph)];
      const cx = 2 + ct;
      const x = cx * (cb * cp + sa * sb * sp) - st * ca * sb;
      const y = cx * (sb * cp - sa * cb * sp) + st * ca * cb;
      const z = 5 + ca * cx * sp + st * sa;
      const ooz = 1 / z;
      const px = Math.floor(cols / 2 + k1 * 1.1 * ooz * x * 2);
      const py = Math.floor(rows / 2 - k1 * 0.55 * ooz * y * 2);
      if (px < 0 || py < 0 || px >= cols || py >= rows) continue;
      const lum = cp * ct * sb - ca * ct * sp - sa * st + cb * (ca * st - ct * sa * sp);
      const i = py * cols + px;
      if (ooz > (depth[i] as number)) {
        depth[i] = ooz;
        // Lit faces brightest; every surface point shows at least dimly.
        out.cells[i] = clamp255(40 + Math.max(0, lum / 1.42) * 215);
      }
    }
  }
}

export interface MatrixRain {
  heads: { y: number; speed: number; len: number }[];
  random: () => number;
}

export function createMatrixRain(cols: number, rows: number, seed: number): MatrixRain {
  const random = seededRandom(seed);
  return { random, heads: Array.from({ length: cols }, () => ({ y: -random() * rows, speed: 0.35 + 0.9 * random(), len: 5 + Math.floor(random() * (rows / 2 + 1)) })) };
}

export function stepMatrixRain(m: MatrixRain, rows: number, density: number): void {
  for (const h of m.heads) {
    h.y += h.speed;
    if (h.y - h.len > rows) {
      h.y = -m.random() * rows * (1.2 - density);
      h.speed = 0.35 + 0.9 * m.random();
      h.len = 5 + Math.floor(m.random() * (rows / 2 + 1));
    }
  }
}

export function drawMatrixRain(m: MatrixRain, out: CellGrid): void {
  out.cells.fill(0);
  out.chars.fill(null);
  m.heads.forEach((h, x) => {
    if (x >= out.cols) return;
    const head = Math.floor(h.y);
    for (let i = 0; i < h.len; i++) {
      const y = head - i;
      if (y >= 0 && y < out.rows) out.cells[y * out.cols + x] = clamp255(255 * (1 - i / h.len));
    }
  });
}

export function drawPlasma(out: CellGrid, time: number, frequency: number): void {
  const f = 0.6 + 1.6 * frequency;
  const { cols, rows } = out;
  out.chars.fill(null);
  for (let y = 0; y < rows; y++)
    for (let x = 0; x < cols; x++) {
      const v =
        Math.sin(x * 0.16 * f + time) +
        Math.sin(y * 0.3 * f - time * 1.3) +
        Math.sin((x * 0.1 + y * 0.2) * f + time * 0.7) +
        Math.sin(Math.hypot(x - cols / 2, (y - rows / 2) * 2) * 0.2 * f - time);
      out.cells[y * cols + x] = clamp255(((v + 4) / 8) * 255);
    }
}

export interface Stars {
  stars: { x: number; y: number; z: number }[];
  random: () => number;
}

export function createStars(seed: number): Stars {
  const random = seededRandom(seed);
  return { random, stars: Array.from({ length: 900 }, () => ({ x: random() - 0.5, y: random() - 0.5, z: random() })) };
}

export function stepStars(s: Stars): void {
  for (const st of s.stars) {
    st.z -= 0.014;
    if (st.z <= 0.01) {
      st.x = s.random() - 0.5;
      st.y = s.random() - 0.5;
      st.z = 1;
    }
  }
}

export function drawStars(s: Stars, out: CellGrid, count: number): void {
  const { cols, rows } = out;
  out.cells.fill(0);
  out.chars.fill(null);
  const shown = Math.min(s.stars.length, Math.floor(40 + 800 * count));
  for (let k = 0; k < shown; k++) {
    const st = s.stars[k] as { x: number; y: number; z: number };
    const bright = clamp255((1 - st.z) * 255);
    // A streak: the star now and where it was a little further away.
    for (const z of [st.z, st.z + 0.03]) {
      const x = Math.floor(cols / 2 + (st.x / z) * cols * 0.5);
      const y = Math.floor(rows / 2 + (st.y / z) * rows * 0.5);
      if (x < 0 || y < 0 || x >= cols || y >= rows) continue;
      const i = y * cols + x;
      out.cells[i] = Math.max(out.cells[i] as number, z === st.z ? bright : bright >> 1);
    }
  }
}

export interface Life {
  cols: number;
  rows: number;
  alive: Uint8Array;
  glow: Float32Array;
  random: () => number;
  history: number[];
  repeats: number;
}

export function createLife(cols: number, rows: number, seed: number, fill: number): Life {
  const l: Life = { cols, rows, alive: new Uint8Array(cols * rows), glow: new Float32Array(cols * rows), random: seededRandom(seed), history: [], repeats: 0 };
  reseedLife(l, fill);
  return l;
}

function reseedLife(l: Life, fill: number): void {
  const p = 0.12 + 0.3 * fill;
  for (let i = 0; i < l.alive.length; i++) l.alive[i] = l.random() < p ? 1 : 0;
  l.history = [];
  l.repeats = 0;
}

export function stepLife(l: Life, fill: number): void {
  const { cols, rows, alive } = l;
  const next = new Uint8Array(cols * rows);
  let population = 0;
  for (let y = 0; y < rows; y++)
    for (let x = 0; x < cols; x++) {
      let n = 0;
      for (let dy = -1; dy <= 1; dy++)
        for (let dx = -1; dx <= 1; dx++) if (dx || dy) n += alive[((y + dy + rows) % rows) * cols + ((x + dx + cols) % cols)] as number;
      const i = y * cols + x;
      const on = n === 3 || (n === 2 && alive[i] === 1) ? 1 : 0;
      next[i] = on;
      population += on;
      l.glow[i] = on ? 1 : (l.glow[i] as number) * 0.8;
    }
  l.alive = next;
  if (l.history.includes(population)) l.repeats++;
  else l.repeats = 0;
  l.history.push(population);
  if (l.history.length > 6) l.history.shift();
  if (population === 0 || l.repeats > 40) reseedLife(l, fill);
}

export function drawLife(l: Life, out: CellGrid): void {
  out.chars.fill(null);
  for (let i = 0; i < Math.min(out.cells.length, l.glow.length); i++) out.cells[i] = clamp255((l.glow[i] as number) * 255);
}

/** Block-letter text as a bitmap scaled by up to `maxScale` as the grid allows. */
export function textBitmap(text: string, cols: number, rows: number, maxScale: number, glyph: (ch: string) => string[]): { bits: boolean[][]; scale: number } {
  const chars = Array.from(text || " ");
  const width = chars.length * 6 - 1;
  const scale = Math.max(1, Math.min(maxScale, Math.floor(cols / Math.max(1, width)), Math.floor(rows / 5)));
  const bits: boolean[][] = Array.from({ length: 5 * scale }, () => new Array<boolean>(width * scale).fill(false));
  chars.forEach((ch, k) => {
    const g = glyph(ch);
    for (let r = 0; r < 5; r++)
      for (let c = 0; c < 5; c++)
        if ((g[r] as string)[c] === "#")
          for (let sy = 0; sy < scale; sy++) for (let sx = 0; sx < scale; sx++) (bits[r * scale + sy] as boolean[])[(k * 6 + c) * scale + sx] = true;
  });
  return { bits, scale };
}

export function drawWave(out: CellGrid, bits: boolean[][], time: number, amplitude: number): void {
  const { cols, rows } = out;
  out.cells.fill(0);
  out.chars.fill(null);
  const h = bits.length;
  const w = bits[0]?.length ?? 0;
  const scroll = w > cols ? Math.floor(time * 12) % (w + cols) : 0;
  const left = w > cols ? cols - scroll : Math.floor((cols - w) / 2);
  const top = Math.floor((rows - h) / 2);
  const amp = amplitude * Math.max(0, (rows - h) / 2);
  for (let x = 0; x < cols; x++) {
    const bx = x - left;
    if (bx < 0 || bx >= w) continue;
    const off = Math.round(Math.sin(time * 3 + x * 0.25) * amp);
    for (let by = 0; by < h; by++) {
      if (!(bits[by] as boolean[])[bx]) continue;
      const y = top + by + off;
      if (y >= 0 && y < rows) out.cells[y * cols + x] = clamp255(180 + 75 * Math.sin(time * 2 + x * 0.1));
    }
  }
}

export function drawGlitch(out: CellGrid, bits: boolean[][], frame: number, corruption: number, seed: number): void {
  const { cols, rows } = out;
  out.cells.fill(0);
  out.chars.fill(null);
  const h = bits.length;
  const w = bits[0]?.length ?? 0;
  const top = Math.floor((rows - h) / 2);
  const left = Math.floor((cols - w) / 2);
  const burst = frame % 40 < 3 + 8 * corruption;
  const r = seededRandom(seed * 7919 + Math.floor(frame / 2));
  for (let by = 0; by < h; by++) {
    const shift = burst && r() < 0.4 ? Math.floor((r() - 0.5) * 8 * (1 + corruption)) : 0;
    for (let bx = 0; bx < w; bx++) {
      if (!(bits[by] as boolean[])[bx]) continue;
      const x = left + bx + shift;
      const y = top + by;
      if (x >= 0 && x < cols && y >= 0 && y < rows) out.cells[y * cols + x] = 255;
    }
  }
  if (burst) {
    const noise = Math.floor(cols * rows * 0.02 * (1 + corruption * 4));
    for (let k = 0; k < noise; k++) out.cells[Math.floor(r() * cols * rows)] = clamp255(r() * 255);
  }
}

export interface Sand {
  cols: number;
  rows: number;
  grains: Uint8Array;
  random: () => number;
  t: number;
}

export function createSand(cols: number, rows: number, seed: number): Sand {
  return { cols, rows, grains: new Uint8Array(cols * rows), random: seededRandom(seed), t: 0 };
}

export function stepSand(s: Sand, flow: number): void {
  const { cols, rows, grains } = s;
  s.t += 1 / 24;
  for (let e = 0; e < 3; e++) {
    const x = Math.floor(cols / 2 + Math.sin(s.t * (0.6 + e * 0.35) + e * 2) * cols * 0.45);
    if (x >= 0 && x < cols && s.random() < 0.3 + 0.7 * flow) grains[x] = 1 + Math.floor(s.random() * 3);
  }
  for (let y = rows - 2; y >= 0; y--)
    for (let x = 0; x < cols; x++) {
      const i = y * cols + x;
      const g = grains[i] as number;
      if (!g) continue;
      const below = i + cols;
      if (!grains[below]) {
        grains[below] = g;
        grains[i] = 0;
        continue;
      }
      const side = s.random() < 0.5 ? -1 : 1;
      for (const d of [side, -side]) {
        const nx = x + d;
        if (nx >= 0 && nx < cols && !grains[below + d]) {
          grains[below + d] = g;
          grains[i] = 0;
          break;
        }
      }
    }
  let full = 0;
  for (const g of grains) if (g) full++;
  if (full > cols * rows * 0.58) grains.fill(0);
}

export function drawSand(s: Sand, out: CellGrid): void {
  out.chars.fill(null);
  for (let i = 0; i < Math.min(out.cells.length, s.grains.length); i++) out.cells[i] = [0, 110, 180, 255][s.grains[i] as number] as number;
}

export interface Campfire {
  sparks: { x: number; y: number; vy: number; life: number }[];
  random: () => number;
}

export function createCampfire(seed: number): Campfire {
  return { sparks: [], random: seededRandom(seed) };
}

function smoothNoise(x: number, t: number): number {
  return (Math.sin(x * 1.7 + t * 3.1) + Math.sin(x * 2.9 - t * 4.3) * 0.6 + Math.sin(x * 5.3 + t * 6.7) * 0.3) / 1.9;
}

export function stepCampfire(c: Campfire, cols: number, rows: number, size: number): void {
  const want = Math.floor(20 + 40 * size);
  if (c.sparks.length < want && c.random() < 0.5)
    c.sparks.push({ x: cols / 2 + (c.random() - 0.5) * cols * 0.2 * (0.55 + 0.9 * size), y: rows * 0.7, vy: 0.3 + c.random() * 0.5, life: 1 });
  for (const s of c.sparks) {
    s.y -= s.vy;
    s.x += (c.random() - 0.5) * 0.8;
    s.life -= 0.03;
  }
  c.sparks = c.sparks.filter((s) => s.life > 0 && s.y > 0);
}

export function drawCampfire(c: Campfire, out: CellGrid, time: number, size: number): void {
  const { cols, rows } = out;
  out.cells.fill(0);
  out.chars.fill(null);
  const scale = 0.55 + 0.9 * size;
  const cx = cols / 2;
  const base = Math.floor(rows * 0.8);
  const r = seededRandom(17);
  // faint stars
  for (let k = 0; k < Math.floor(cols * rows * 0.01); k++) out.cells[Math.floor(r() * cols * base * 0.5)] = 40;
  // the flame
  const halfWidth = cols * 0.12 * scale;
  const height = rows * 0.55 * scale;
  for (let y = 0; y < base; y++)
    for (let x = 0; x < cols; x++) {
      const up = (base - y) / height;
      if (up > 1.2) continue;
      const wobble = smoothNoise(y * 0.3, time) * halfWidth * 0.3 * up;
      const w = halfWidth * (1 - up) + 0.5;
      const d = Math.abs(x - cx - wobble) / Math.max(0.5, w);
      if (d < 1) out.cells[y * cols + x] = clamp255((1 - d) * (1 - up * 0.6) * 255 + 40);
    }
  // smoke above
  for (let y = 0; y < Math.floor(base - height); y++) {
    const x = Math.floor(cx + smoothNoise(y * 0.2, time * 0.5) * 3);
    if (x >= 0 && x < cols && (y + Math.floor(time * 6)) % 3 === 0) out.cells[y * cols + x] = Math.max(out.cells[y * cols + x] as number, 60);
  }
  // logs and the stone ring
  for (let x = Math.floor(cx - halfWidth * 1.4); x <= Math.ceil(cx + halfWidth * 1.4); x++) {
    if (x < 0 || x >= cols) continue;
    if (base < rows) out.cells[base * cols + x] = 150;
  }
  for (let k = -1; k <= 1; k += 2)
    for (let j = 0; j < 4; j++) {
      const x = Math.floor(cx + k * (halfWidth * 1.6 + j));
      const y = Math.min(rows - 1, base + (j > 1 ? 1 : 0));
      if (x >= 0 && x < cols && y >= 0) out.cells[y * cols + x] = 200;
    }
  for (const s of c.sparks) {
    const x = Math.floor(s.x);
    const y = Math.floor(s.y);
    if (x >= 0 && x < cols && y >= 0 && y < rows) out.cells[y * cols + x] = clamp255(120 + 135 * s.life);
  }
}

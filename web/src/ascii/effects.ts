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

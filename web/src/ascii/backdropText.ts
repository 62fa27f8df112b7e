// The text backdrops: matrix rain, plasma, starfield, fire and falling sand on a character grid.
// Each is made for a grid and a random source, stepped by dt seconds and drawn as lines.

export interface TextBackdrop {
  step(dt: number): void;
  lines(): string[];
}

type Random = () => number;

const MATRIX_GLYPHS = "01ABCDEFGHJKLMNPRSTUVXYZ$#%&*+=<>/\\|:;";

function blank(cols: number, rows: number): string[][] {
  return Array.from({ length: rows }, () => new Array<string>(cols).fill(" "));
}

function matrix(cols: number, rows: number, r: Random): TextBackdrop {
  const drops = Array.from({ length: cols }, () => ({ y: -r() * rows * 1.5, speed: 6 + 14 * r(), len: 5 + Math.floor((r() * rows) / 2) }));
  return {
    step(dt) {
      for (const d of drops) {
        d.y += d.speed * dt;
        if (d.y - d.len > rows) {
          d.y = -r() * rows * 0.6;
          d.speed = 6 + 14 * r();
          d.len = 5 + Math.floor((r() * rows) / 2);
        }
      }
    },
    lines() {
      const g = blank(cols, rows);
      drops.forEach((d, x) => {
        const head = Math.floor(d.y);
        for (let i = 0; i < d.len; i++) {
          const y = head - i;
          if (y < 0 || y >= rows) continue;
          const f = i / d.len;
          let ch: string;
          if (i === 0 || f <= 0.35) ch = MATRIX_GLYPHS[Math.floor(r() * MATRIX_GLYPHS.length)] as string;
          else if (f <= 0.7) ch = r() < 0.6 ? ":" : ".";
          else ch = r() < 0.5 ? "." : " ";
          (g[y] as string[])[x] = ch;
        }
      });
      return g.map((l) => l.join(""));
    },
  };
}

const PLASMA_RAMP = " .:-=+*#%@";

function plasma(cols: number, rows: number): TextBackdrop {
  let t = 0;
  return {
    step(dt) {
      t += dt;
    },
    lines() {
      const out: string[] = [];
      for (let y = 0; y < rows; y++) {
        let line = "";
        for (let x = 0; x < cols; x++) {
          const v =
            Math.sin(0.11 * x + t) +
            Math.sin(0.22 * y + 1.3 * t) +
            Math.sin(0.07 * x + 0.13 * y + 0.7 * t) +
            Math.sin(0.14 * Math.hypot(x - cols / 2, 2 * (y - rows / 2)) - 1.1 * t);
          line += PLASMA_RAMP[Math.min(9, Math.max(0, Math.floor(((v + 4) / 8) * 10)))];
        }
        out.push(line);
      }
      return out;
    },
  };
}

function starfield(cols: number, rows: number, r: Random): TextBackdrop {
  const n = Math.max(60, Math.floor((cols * rows) / 14));
  const stars = Array.from({ length: n }, () => ({ x: r() * 2 - 1, y: r() * 2 - 1, z: Math.max(0.02, r()) }));
  return {
    step(dt) {
      for (const s of stars) {
        s.z -= 0.35 * dt;
        if (s.z <= 0.02) {
          s.x = r() * 2 - 1;
          s.y = r() * 2 - 1;
          s.z = 1;
        }
      }
    },
    lines() {
      const g = blank(cols, rows);
      for (const s of stars) {
        const x = Math.floor(cols / 2 + (s.x / s.z) * cols * 0.25);
        const y = Math.floor(rows / 2 + (s.y / s.z) * rows * 0.4);
        if (x < 0 || y < 0 || x >= cols || y >= rows) continue;
        (g[y] as string[])[x] = s.z < 0.2 ? "@" : s.z < 0.4 ? "*" : s.z < 0.65 ? "+" : ".";
      }
      return g.map((l) => l.join(""));
    },
  };
}

const FIRE_RAMP = " .:^*sS#$@";

function fire(cols: number, rows: number, r: Random): TextBackdrop {
  const h = rows + 1;
  const heat = new Uint8Array(cols * h);
  return {
    step() {
      for (let x = 0; x < cols; x++) heat[(h - 1) * cols + x] = 9;
      for (let y = 0; y < h - 1; y++)
        for (let x = 0; x < cols; x++) {
          const r3 = Math.floor(3 * r());
          const below = heat[(y + 1) * cols + x] as number;
          const to = Math.min(cols - 1, Math.max(0, x - (r3 - 1)));
          heat[y * cols + to] = Math.max(0, below - (r3 & 1));
        }
    },
    lines() {
      const out: string[] = [];
      for (let y = 0; y < rows; y++) {
        let line = "";
        for (let x = 0; x < cols; x++) line += FIRE_RAMP[heat[y * cols + x] as number];
        out.push(line);
      }
      return out;
    },
  };
}

const SAND_LOOK = " .:o#";

function sand(cols: number, rows: number, r: Random): TextBackdrop {
  const g = new Uint8Array(cols * rows);
  let t = 0;
  const free = (x: number, y: number) => x >= 0 && x < cols && y < rows && g[y * cols + x] === 0;
  return {
    step(dt) {
      t += dt;
      const pour = Math.floor(cols / 2 + Math.sin(0.9 * t) * cols * 0.38);
      for (let k = 0; k < 3; k++) {
        const x = Math.min(cols - 1, Math.max(0, pour + Math.floor(r() * 3) - 1));
        if (g[x] === 0) g[x] = 1 + Math.floor(r() * 4);
      }
      for (let y = rows - 2; y >= 0; y--)
        for (let x = 0; x < cols; x++) {
          const i = y * cols + x;
          const v = g[i] as number;
          if (!v) continue;
          if (free(x, y + 1)) {
            g[(y + 1) * cols + x] = v;
            g[i] = 0;
            continue;
          }
          const side = r() < 0.5 ? -1 : 1;
          if (free(x + side, y + 1)) {
            g[(y + 1) * cols + x + side] = v;
            g[i] = 0;
          }
        }
      const watch = Math.floor(rows * 0.12);
      let full = 0;
      for (let x = 0; x < cols; x++) if (g[watch * cols + x]) full++;
      if (full > cols / 4) g.fill(0);
    },
    lines() {
      const out: string[] = [];
      for (let y = 0; y < rows; y++) {
        let line = "";
        for (let x = 0; x < cols; x++) line += SAND_LOOK[g[y * cols + x] as number];
        out.push(line);
      }
      return out;
    },
  };
}

export function createTextBackdrop(id: string, cols: number, rows: number, random: Random = Math.random): TextBackdrop | null {
  switch (id) {
    case "matrix":
      return matrix(cols, rows, random);
    case "plasma":
      return plasma(cols, rows);
    case "starfield":
      return starfield(cols, rows, random);
    case "fire":
      return fire(cols, rows, random);
    case "sand":
      return sand(cols, rows, random);
    default:
      return null;
  }
}

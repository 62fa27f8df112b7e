// The creatures engine: a scene of ASCII creatures and scenery, simulated from a seed and drawn
// as frames of text. The same scene, size and seed give the same frames step by step.

import { call } from "../client/index";
import { CREATURE_ART, SCENERY_ART, type Sprite } from "./creatureArt";

export type { Sprite };
export type Motion = "walker" | "hopper" | "crawler" | "flyer" | "floater" | "swimmer" | "dancer" | "dangler" | "surface";

export interface Creature {
  id: string;
  icon: string;
  motion: Motion;
  speed: number;
  title: string;
  water: boolean;
}

const c = (id: string, icon: string, motion: Motion, speed: number, title = id.toUpperCase(), water = false): Creature => ({ id, icon, motion, speed, title, water });

export const CREATURES: Creature[] = [
  c("cat", "🐈", "walker", 9), c("dog", "🐕", "walker", 10), c("bunny", "🐇", "hopper", 6), c("frog", "🐸", "hopper", 6),
  c("snail", "🐌", "crawler", 1.2), c("turtle", "🐢", "crawler", 2), c("penguin", "🐧", "walker", 4), c("dino", "🦖", "walker", 13, "T-REX"),
  c("robot", "🤖", "walker", 4), c("dancer", "🕺", "dancer", 6), c("butterfly", "🦋", "flyer", 7), c("bee", "🐝", "flyer", 10),
  c("bird", "🐦", "flyer", 14), c("bat", "🦇", "flyer", 12), c("dragon", "🐉", "flyer", 11), c("ufo", "🛸", "floater", 6, "UFO"),
  c("ghost", "👻", "floater", 3), c("spider", "🕷", "dangler", 6), c("fish", "🐟", "swimmer", 7, "FISH", true),
  c("bigfish", "🐠", "swimmer", 5, "BIG FISH", true), c("shark", "🦈", "swimmer", 8, "SHARK", true),
  c("jellyfish", "🪼", "floater", 1.5, "JELLYFISH", true), c("octopus", "🐙", "swimmer", 3, "OCTOPUS", true), c("duck", "🦆", "surface", 3, "DUCK", true),
];

export const SCENERY = ["STARS", "MOON", "SUN", "CLOUDS", "MOUNTAINS", "CITY", "TREES", "TOMBSTONES", "GRASS", "FLOWERS", "CAMPFIRE", "SNOW", "SEAWEED", "BUBBLES"] as const;

export interface CustomSprite extends Sprite {
  id: string;
  name: string;
  motion: Motion;
}

export interface Scene {
  counts: Record<string, number>;
  custom: Record<string, number>;
  scenery: string[];
  water: number;
  seed: number;
}

export const EMPTY_SCENE: Scene = { counts: {}, custom: {}, scenery: [], water: 0, seed: 7 };

export interface Preset {
  name: string;
  line: string;
  scene: Scene;
}

const preset = (name: string, line: string, counts: Record<string, number>, scenery: string[], water = 0): Preset => ({ name, line, scene: { counts, custom: {}, scenery, water, seed: 7 } });

export const PRESETS: Preset[] = [
  preset("Cat & Butterflies", "a cat chasing butterflies through a meadow", { cat: 2, butterfly: 4, bee: 2, snail: 1 }, ["SUN", "CLOUDS", "GRASS", "FLOWERS", "TREES"]),
  preset("Night Campfire", "dancers round the fire under the moon", { dancer: 3, bat: 2, frog: 1 }, ["STARS", "MOON", "TREES", "CAMPFIRE", "GRASS"]),
  preset("Aquarium", "a whole tank of swimmers", { fish: 6, bigfish: 2, jellyfish: 2, octopus: 1, shark: 1 }, ["SEAWEED", "BUBBLES"], 1),
  preset("Spooky Graveyard", "ghosts, bats and a dangling spider", { ghost: 3, bat: 3, spider: 2 }, ["STARS", "MOON", "TOMBSTONES"]),
  preset("Dino Run", "a t-rex sprinting under the sun", { dino: 1, bird: 3 }, ["SUN", "CLOUDS", "MOUNTAINS"]),
  preset("Alien Invasion", "ufos over a sleeping city", { ufo: 3, robot: 2 }, ["STARS", "CITY"]),
  preset("Dragon Sky", "dragons over the mountains", { dragon: 2, bird: 4 }, ["MOUNTAINS", "CLOUDS", "SUN"]),
  preset("Backyard", "dog, bunnies, a snail and a turtle", { dog: 1, bunny: 2, snail: 1, turtle: 1, butterfly: 2, bee: 1 }, ["SUN", "CLOUDS", "GRASS", "FLOWERS", "TREES"]),
  preset("Penguin Parade", "penguins waddling through the snow", { penguin: 6 }, ["SNOW", "MOUNTAINS", "MOON", "STARS"]),
  preset("Duck Pond", "ducks on top, fish below, frogs ashore", { duck: 3, fish: 4, frog: 2, butterfly: 2 }, ["SUN", "CLOUDS", "GRASS", "SEAWEED"], 0.35),
];

const CUSTOM_SPEED: Record<string, number> = { hopper: 6, crawler: 2, flyer: 9, floater: 3, swimmer: 6, dancer: 5 };

// ---- random numbers: 32-bit xorshift ----

export class Xorshift {
  private s: number;
  constructor(seed: number) {
    let s = (Math.imul((seed ^ 625341585) >>> 0, 2654435761) >>> 0) ^ 2246822507;
    s >>>= 0;
    this.s = s === 0 ? 1 : s;
    this.next();
    this.next();
    this.next();
  }
  next(): number {
    let x = this.s;
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    this.s = x >>> 0;
    return this.s;
  }
  unit(): number {
    return this.next() / 4294967296;
  }
  int(n: number): number {
    return Math.floor(this.unit() * Math.max(n, 1));
  }
}

// ---- sprites ----

const PAIRS: Record<string, string> = { "/": "\\", "\\": "/", "(": ")", ")": "(", "<": ">", ">": "<", "[": "]", "]": "[", "{": "}", "}": "{", "`": "'", "'": "`", d: "b", b: "d", p: "q", q: "p" };

/** A frame facing the other way: lines padded to the longest, reversed, paired glyphs swapped. */
export function mirrorFrame(lines: string[]): string[] {
  const width = Math.max(0, ...lines.map((l) => [...l].length));
  return lines.map((l) => [...l.padEnd(width + (l.length - [...l].length), " ")].reverse().map((ch) => PAIRS[ch] ?? ch).join(""));
}

/** A track by name, falling back to `move`, then the first track, then one frame of one space. */
export function trackOf(sprite: Sprite, name: string): string[][] {
  const t = sprite.anims[name] ?? sprite.anims.move ?? Object.values(sprite.anims)[0];
  return t && t.length ? t : [[" "]];
}

// ---- the engine ----

interface Actor {
  sprite: Sprite;
  key: string;
  id: string;
  motion: Motion;
  speed: number;
  w: number;
  h: number;
  x: number;
  y: number;
  vx: number;
  vy: number;
  right: boolean;
  phase: number;
  timer: number;
  tx: number;
  ty: number;
  base: number;
  track: string;
}

interface Point {
  x: number;
  y: number;
  g?: string;
}

export class CreaturesEngine {
  private key = "";
  private cols = 0;
  private rows = 0;
  private rng = new Xorshift(1);
  private actors: Actor[] = [];
  private stars: Point[] = [];
  private snow: Point[] = [];
  private bubbles: Point[] = [];
  private clouds: number[] = [];
  private scene: Scene = EMPTY_SCENE;
  private mirrored = new Map<string, string[]>();
  frame = 0;
  time = 0;
  msPerFrame = 0;

  produce(scene: Scene, cols: number, rows: number, dt: number, customs: CustomSprite[] = []): string {
    const started = performance.now();
    const key = `${JSON.stringify(scene)}|${customs.map((s) => `${s.id}:${s.fps}:${s.motion}`).join(",")}`;
    if (key !== this.key || cols !== this.cols || rows !== this.rows) {
      this.key = key;
      this.setUp(scene, cols, rows, customs);
    }
    if (dt > 0) {
      this.frame += 1;
      this.time += dt;
      this.step(dt);
    }
    const text = this.render();
    const ms = performance.now() - started;
    this.msPerFrame = this.msPerFrame === 0 ? ms : 0.9 * this.msPerFrame + 0.1 * ms;
    return text;
  }

  private get W(): number {
    return Math.max(this.cols, 20);
  }
  private get H(): number {
    return Math.max(this.rows, 8);
  }
  private get surface(): number {
    const { water } = this.scene;
    return water > 0 ? Math.max(2, this.H - Math.trunc(this.H * water)) : this.H;
  }
  private get groundTop(): number {
    const { water } = this.scene;
    return water > 0 && water < 1 ? this.surface - 1 : this.H - 2;
  }
  private get skyBottom(): number {
    return this.scene.water > 0 ? this.surface : this.H - 2;
  }

  private setUp(scene: Scene, cols: number, rows: number, customs: CustomSprite[]): void {
    this.cols = cols;
    this.rows = rows;
    this.scene = scene;
    const W = this.W;
    const H = this.H;
    this.rng = new Xorshift((Math.imul(scene.seed, 2654435769) >>> 0) + 1);
    this.frame = 0;
    this.time = 0;
    const r = this.rng;
    this.stars = Array.from({ length: Math.floor((W * H) / 40) }, () => ({ x: Math.trunc(r.unit() * W), y: Math.trunc(r.unit() * H * 0.6), g: [".", " ", "*", "+", "·"][r.int(5)] }));
    this.snow = Array.from({ length: Math.floor(W / 2) }, () => ({ x: r.unit() * W, y: r.unit() * H }));
    this.bubbles = Array.from({ length: Math.floor(W / 6) }, () => ({ x: r.unit() * W, y: H - r.unit() * H * scene.water }));
    this.clouds = Array.from({ length: Math.max(2, Math.floor(W / 40)) }, () => r.unit() * W);
    this.actors = [];
    for (const cr of CREATURES) {
      if (cr.water && scene.water <= 0) continue;
      for (let i = 0; i < (scene.counts[cr.id] ?? 0); i++) this.spawn(CREATURE_ART[cr.id] as Sprite, cr.id, cr.id, cr.motion, cr.speed);
    }
    for (const s of customs) {
      const n = scene.custom[s.id] ?? 0;
      if (s.motion === "swimmer" && scene.water <= 0) continue;
      const motion = (CUSTOM_SPEED[s.motion] ? s.motion : "walker") as Motion;
      for (let i = 0; i < n; i++) this.spawn(s, `custom:${s.id}`, s.id, motion, CUSTOM_SPEED[s.motion] ?? 8);
    }
  }

  private spawn(sprite: Sprite, key: string, id: string, motion: Motion, speed: number): void {
    const r = this.rng;
    const first = trackOf(sprite, "move")[0] as string[];
    const w = Math.max(1, ...first.map((l) => [...l].length));
    const h = first.length;
    const right = r.unit() < 0.5;
    const x = r.unit() * Math.max(this.W - w, 1);
    const surface = this.surface;
    let y: number;
    if (motion === "walker" || motion === "hopper" || motion === "crawler" || motion === "dancer") y = this.groundTop - h + 1;
    else if (motion === "flyer" || motion === "floater") y = r.unit() * Math.max(Math.trunc(this.skyBottom * 0.75) - h, 1);
    else if (motion === "swimmer") y = surface + 1 + r.unit() * Math.max(this.H - surface - h - 2, 0);
    else if (motion === "surface") y = surface - h + 1;
    else y = 2 + r.unit() * Math.trunc(this.H / 3);
    if (id === "jellyfish" || (motion === "floater" && this.scene.water === 1)) y = surface + 1 + r.unit() * Math.max(this.H - surface - h - 1, 0);
    const vx = motion === "dancer" ? 0 : (right ? 1 : -1) * speed * (0.7 + 0.6 * r.unit());
    this.actors.push({
      sprite, key, id, motion, speed, w, h, x, y, vx, vy: 0, right,
      phase: 10 * r.unit(), timer: 1 + 3 * r.unit(), tx: r.unit() * this.W, ty: y, base: y, track: "move",
    });
  }

  private step(dt: number): void {
    const r = this.rng;
    const W = this.W;
    const H = this.H;
    for (const a of this.actors) {
      const rest = this.groundTop - a.h + 1;
      a.phase += dt;
      a.timer -= dt;
      const fall = () => {
        a.vy += 60 * dt;
        a.x += a.vx * dt;
        a.y += a.vy * dt;
        a.track = "jump";
        if (a.y >= rest) {
          a.y = rest;
          a.vy = 0;
          return true;
        }
        return false;
      };
      switch (a.motion) {
        case "walker":
        case "crawler":
          if (a.y < rest - 0.001) {
            if (fall()) a.track = "move";
          } else if (a.track === "idle") {
            if (a.timer <= 0) {
              a.track = "move";
              a.timer = 2 + 4 * r.unit();
            }
          } else {
            a.track = "move";
            if (a.id === "cat") {
              let best: Actor | null = null;
              for (const o of this.actors) if (o.motion === "flyer" && (!best || Math.abs(o.x - a.x) < Math.abs(best.x - a.x))) best = o;
              if (best) {
                const dx = best.x - a.x;
                if (Math.abs(dx) > 2) a.vx = Math.sign(dx) * a.speed * 1.3;
                if (Math.abs(dx) < 6 && best.y < a.y - 2 && r.unit() < 0.08) a.vy = -22 - 8 * r.unit();
              }
            } else if (a.motion === "walker" && r.unit() < dt * 0.25) a.vy = -16 - 10 * r.unit();
            if (a.vy < 0) a.y += a.vy * dt;
            a.x += a.vx * dt;
            if (a.timer <= 0 && a.sprite.anims.idle) {
              a.track = "idle";
              a.timer = 1.5 + 2.5 * r.unit();
            }
          }
          break;
        case "hopper":
          if (a.y < rest - 0.001 || a.vy < 0) {
            if (fall()) a.timer = 0.6 + 1.6 * r.unit();
          } else {
            a.track = a.timer < 0.5 ? "move" : "idle";
            if (a.timer <= 0) {
              a.vy = -14 - 10 * r.unit();
              a.y += a.vy * dt;
              if (r.unit() < 0.3) a.vx = -a.vx;
            }
          }
          break;
        case "flyer": {
          const dx0 = a.tx - a.x;
          const dy0 = a.ty - a.y;
          if (a.timer <= 0 || Math.hypot(dx0, dy0) < 2) {
            a.tx = r.unit() * Math.max(W - a.w, 1);
            a.ty = r.unit() * Math.max(this.skyBottom - a.h - 2, 1);
            a.timer = 2 + 4 * r.unit();
          }
          const dx = a.tx - a.x;
          const dy = a.ty - a.y;
          const d = Math.max(0.001, Math.hypot(dx, dy));
          const k = Math.min(1.5 * dt, 1);
          a.vx += ((a.speed * dx) / d - a.vx) * k;
          a.vy += ((0.5 * a.speed * dy) / d - a.vy) * k;
          a.x += a.vx * dt;
          a.y += (a.vy + 2 * Math.sin(5 * a.phase)) * dt;
          if (a.id === "dragon") {
            if (a.track === "jump") a.track = r.unit() < 0.9 ? "jump" : "move";
            else if (r.unit() < 0.01) a.track = "jump";
          }
          break;
        }
        case "floater":
          a.x += 0.6 * a.vx * dt;
          a.y = a.base + 1.5 * Math.sin(1.3 * a.phase);
          break;
        case "swimmer":
          a.x += a.vx * dt;
          a.y = a.base + 0.8 * Math.sin(1.7 * a.phase);
          break;
        case "surface":
          a.x += a.vx * dt;
          a.y = this.surface - a.h + 1;
          break;
        case "dangler":
          a.y = a.base + Math.trunc(H / 5) * Math.sin(0.8 * a.phase);
          break;
        default:
          break;
      }
      if (a.x < 0) {
        a.x = 0;
        a.vx = Math.abs(a.vx);
      } else if (a.x > W - a.w) {
        a.x = Math.max(0, W - a.w);
        a.vx = -Math.abs(a.vx);
      }
      if (["walker", "crawler", "swimmer", "surface", "floater"].includes(a.motion) && a.id !== "cat" && r.unit() < dt * 0.05) a.vx = -a.vx;
      if (a.y < 0) {
        a.y = 0;
        a.vy = Math.abs(a.vy);
      }
      if (Math.abs(a.vx) > 0.01) a.right = a.vx > 0;
    }
    this.snow.forEach((f, i) => {
      f.y += 3 * dt;
      f.x += Math.sin(this.time + i) * dt;
      if (f.y >= H) {
        f.y = 0;
        f.x = r.unit() * W;
      }
    });
    for (const b of this.bubbles) {
      b.y -= 3 * dt;
      if (b.y < this.surface) {
        b.y = H - 1;
        b.x = r.unit() * W;
      }
    }
    this.clouds = this.clouds.map((x) => (x + 1.5 * dt > W ? -12 : x + 1.5 * dt));
  }

  private render(): string {
    const W = this.W;
    const H = this.H;
    const grid: string[][] = Array.from({ length: H }, () => new Array<string>(W).fill(" "));
    const put = (x: number, y: number, ch: string) => {
      if (x >= 0 && y >= 0 && x < W && y < H) (grid[y] as string[])[x] = ch;
    };
    const draw = (lines: string[], x0: number, y0: number, solid: boolean) => {
      lines.forEach((line, dy) => {
        const cells = [...line];
        let from = 0;
        let to = cells.length - 1;
        if (solid) {
          while (from <= to && cells[from] === " ") from++;
          while (to >= from && cells[to] === " ") to--;
        }
        for (let i = 0; i < cells.length; i++) {
          const ch = cells[i] as string;
          if (solid ? i >= from && i <= to : ch !== " ") put(x0 + i, y0 + dy, ch);
        }
      });
    };
    const tick = Math.trunc(this.time * 4);
    const has = (s: string) => this.scene.scenery.includes(s);
    const water = this.scene.water > 0;
    const surface = this.surface;
    const groundTop = this.groundTop;
    if (has("STARS"))
      this.stars.forEach((s, i) => {
        if (s.y < this.skyBottom) put(s.x, s.y, (i + tick) % 11 === 0 ? "+" : (s.g as string));
      });
    if (has("MOON")) draw(SCENERY_ART.moon, W - 16, 1, true);
    if (has("SUN")) draw(SCENERY_ART.sun[Math.floor(tick / 2) % 2] as string[], W - 14, 1, false);
    if (has("CLOUDS")) this.clouds.forEach((x, i) => draw(SCENERY_ART.cloud, Math.round(x), 1 + ((3 * i) % Math.max(Math.floor(H / 4), 1)), true));
    if (has("MOUNTAINS")) {
      const tile = SCENERY_ART.mountains;
      const tw = (tile[0] as string).length;
      for (let x = 0; x < W; x += tw) draw(tile, x, groundTop - tile.length + 1, false);
    }
    if (has("CITY")) {
      let x = 1;
      for (let n = 0; x < W - 6; n++) {
        const bh = 3 + Math.trunc((Math.sin(1.7 * n) + 1) * 3);
        const bw = 4 + (n % 3);
        const top = groundTop - bh + 1;
        for (let dx = 0; dx < bw; dx++) put(x + dx, top, "_");
        for (let y = top + 1; y <= groundTop; y++) {
          put(x, y, "|");
          put(x + bw - 1, y, "|");
          for (let dx = 1; dx < bw - 1; dx++) if ((x + dx + y + Math.floor(tick / 3)) % 5 === 0) put(x + dx, y, "▪");
        }
        x += bw + 1;
      }
    }
    if (water) {
      for (let x = 0; x < W; x++) put(x, surface, (x + tick) % 6 < 3 ? "~" : "-");
      if (has("SEAWEED"))
        for (let i = 0; i < Math.floor(W / 12); i++) {
          const x = 4 + 12 * i + Math.trunc(3 * Math.sin(i));
          for (let k = 0; k < 5 && H - 1 - k > surface; k++) put(x + ((k + tick) % 2), H - 1 - k, (k + tick) % 2 ? ")" : "(");
        }
      if (has("BUBBLES")) this.bubbles.forEach((b, i) => put(Math.round(b.x), Math.round(b.y), ["o", "°", "."][i % 3] as string));
    }
    if (has("TREES")) {
      const art = has("CAMPFIRE") ? SCENERY_ART.pine : SCENERY_ART.tree;
      for (let i = 0; i < Math.max(1, Math.floor(W / 45)); i++) draw(art, 3 + 45 * i, groundTop - art.length + 1, false);
    }
    if (has("TOMBSTONES"))
      for (let i = 0; i < Math.max(1, Math.floor(W / 18)); i++) draw(SCENERY_ART.tombstone, 4 + 18 * i + 5 * (i % 2), groundTop - SCENERY_ART.tombstone.length + 1, true);
    // The ground line only on dry land; grass and flowers wherever there is a shore.
    if (!water) for (let x = 0; x < W; x++) put(x, groundTop + 1, has("SNOW") ? "▒" : "▔");
    if (this.scene.water < 1) {
      if (has("GRASS"))
        for (let x = 0; x < W; x++) {
          const g = [",", "'", ",", "|", "/", "\\"][(7 * x + (x % 3 === 0 ? tick : 0)) % 6] as string;
          if ((grid[groundTop] as string[])[x] === " ") put(x, groundTop, g);
        }
      if (has("FLOWERS"))
        for (let i = 0; i < Math.floor(W / 9); i++) draw(SCENERY_ART.flowers[i % 4] as string[], 2 + 9 * i + ((5 * i) % 4), groundTop - 1, false);
    }
    if (has("CAMPFIRE")) {
      const art = SCENERY_ART.campfire[tick % 3] as string[];
      draw(art, Math.floor(W / 2) - 3, groundTop - art.length + 1, false);
    }
    const order = [...this.actors].sort((p, q) => (p.motion === "flyer" ? 1 : 0) - (q.motion === "flyer" ? 1 : 0) || p.y - q.y);
    for (const a of order) {
      const track = trackOf(a.sprite, a.track);
      const index = Math.floor(a.phase * a.sprite.fps) % track.length;
      let lines = track[index] as string[];
      if (a.right !== a.sprite.facesRight) {
        const k = `${a.key}|${a.track}|${index}`;
        let m = this.mirrored.get(k);
        if (!m) {
          m = mirrorFrame(lines);
          this.mirrored.set(k, m);
        }
        lines = m;
      }
      const x = Math.round(a.x);
      const y = Math.round(a.y);
      if (a.motion === "dangler") for (let t = 0; t < y; t++) put(x + Math.floor(a.w / 2), t, "|");
      draw(lines, x, y, true);
    }
    if (has("SNOW")) for (const f of this.snow) put(Math.floor(f.x), Math.floor(f.y), "*");
    return grid.map((l) => l.join("")).join("\n");
  }
}

// ---- the user's sprites (kept by the back end as files) ----

export const listSprites = () => call<CustomSprite[]>("studio_sprites_list");
export const saveSprite = (sprite: CustomSprite) => call<null>("studio_sprite_save", { sprite });
export const deleteSprite = (id: string) => call<null>("studio_sprite_delete", { id });

/** A random scene: a seed, maybe water, a few creatures and a few scenery items. */
export function randomScene(random: () => number = Math.random): Scene {
  const pick = (n: number) => Math.floor(random() * n);
  const seed = 1 + pick(999999);
  const water = random() < 0.5 ? (random() < 0.5 ? 0.35 : 1) : 0;
  const shuffle = <T,>(xs: T[]) => {
    const a = [...xs];
    for (let i = a.length - 1; i > 0; i--) {
      const j = pick(i + 1);
      [a[i], a[j]] = [a[j] as T, a[i] as T];
    }
    return a;
  };
  const counts: Record<string, number> = {};
  const pool = shuffle(CREATURES.filter((c) => water > 0 || !c.water));
  for (const cr of pool.slice(0, 3 + pick(4))) counts[cr.id] = 1 + pick(4);
  if (water > 0) counts[["fish", "bigfish", "jellyfish"][pick(3)] as string] = 2 + pick(4);
  const scenery = shuffle([...SCENERY]).slice(0, 3 + pick(3));
  return { counts, custom: {}, scenery, water, seed };
}

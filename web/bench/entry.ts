// The front end's frame-time benchmark, run in headless Chromium by bench/front_end_frames.mjs:
// each effects-module kind (step + render + paint), the text backdrops and the shaders at half
// resolution, the studio's stage and the creatures' presets.

import { createTextBackdrop } from "../src/ascii/backdropText";
import { CreaturesEngine, PRESETS } from "../src/ascii/creatures";
import { defaultSettings, EFFECTS, EffectsEngine } from "../src/ascii/studio";
import { hexNumber, VESK_EFFECTS } from "../src/backdrop/catalogue";
import { ShaderRenderer } from "../src/backdrop/shaderRenderer";
import { SHADERS } from "../src/backdrop/shaders";
import { frameContext, instantiateVeskfx, VeskEffect } from "../src/backdrop/veskfx";

export interface Figure {
  group: string;
  name: string;
  mean: number;
  p95: number;
  size: string;
  /** Effects module: step + render alone, without the paint. */
  compute?: number;
}

function time(frames: number, fn: () => void, batch = 1): { mean: number; p95: number } {
  for (let i = 0; i < 10; i++) fn();
  const t: number[] = [];
  for (let i = 0; i < frames; i += batch) {
    const t0 = performance.now();
    for (let k = 0; k < batch; k++) fn();
    t.push((performance.now() - t0) / batch);
  }
  t.sort((a, b) => a - b);
  return { mean: t.reduce((a, b) => a + b, 0) / t.length, p95: t[Math.floor(t.length * 0.95)] as number };
}

/** Frames of the effects module are a few tenths of a millisecond, near the page timer's step
 * (0.1 ms without cross-origin isolation): they are timed ten at a time. */
const VESK_BATCH = 10;

export async function run(wasm: ArrayBuffer, frames: number): Promise<Figure[]> {
  const out: Figure[] = [];
  const fx = await instantiateVeskfx(wasm);
  // A first, shorter round over every kind is not kept: the page's canvases and the browser's
  // drawing path warm up in it.
  for (const [round, n] of [[0, Math.max(VESK_BATCH, Math.round(frames / 5))], [1, frames]] as const) {
    for (const e of VESK_EFFECTS) {
      const w = Math.max(32, Math.round(1280 / e.cell));
      const h = Math.max(24, Math.round(800 / e.cell));
      // Two copies from one seed, so the frames with and without the paint see the same states;
      // warmed like the native peer (30 frames).
      const [painted, bare] = [0, 1].map(() => {
        const effect = new VeskEffect(fx, e.kind, w, h, 1234);
        effect.setColours(e.colours.map(hexNumber) as [number, number, number, number]);
        for (let i = 0; i < 20; i++) effect.step(33.3), effect.render();
        return effect;
      }) as [VeskEffect, VeskEffect];
      // The backdrop's canvas: the module's size, stretched by CSS over the window.
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      canvas.style.cssText = "position:fixed;inset:0;width:100%;height:100%";
      document.body.appendChild(canvas);
      const ctx = frameContext(canvas);
      const r = time(
        n,
        () => {
          painted.step(33.3);
          painted.render();
          painted.paint(ctx);
        },
        VESK_BATCH,
      );
      const compute = time(
        n,
        () => {
          bare.step(33.3);
          bare.render();
        },
        VESK_BATCH,
      );
      if (round === 1) out.push({ group: "veskfx", name: String(e.kind), ...r, size: `${w}×${h}`, compute: compute.mean });
      painted.destroy();
      bare.destroy();
      canvas.remove();
    }
  }
  const pre = document.createElement("pre");
  pre.style.cssText = "position:fixed;inset:0;margin:0;font:12px/14px monospace;overflow:hidden";
  document.body.appendChild(pre);
  const cols = Math.ceil(1280 / 7.2);
  const rows = Math.ceil(800 / 14);
  for (const id of ["matrix", "plasma", "starfield", "fire", "sand"]) {
    const t = createTextBackdrop(id, cols, rows)!;
    const r = time(frames, () => {
      t.step(1 / 24);
      pre.textContent = t.lines().join("\n");
      void pre.offsetHeight;
    });
    out.push({ group: "text", name: id, ...r, size: `${cols}×${rows}` });
  }
  pre.remove();
  const gl = document.createElement("canvas");
  gl.width = 640;
  gl.height = 400;
  try {
    const renderer = new ShaderRenderer(gl);
    const pixel = new Uint8Array(4);
    for (const s of SHADERS) {
      let t = 3;
      const r = time(Math.min(frames, 60), () => {
        renderer.draw(s, (t += 1 / 30));
        // Reading a pixel back waits for the frame to be drawn.
        renderer.gl.readPixels(0, 0, 1, 1, renderer.gl.RGBA, renderer.gl.UNSIGNED_BYTE, pixel);
      });
      out.push({ group: "shader", name: s.id, ...r, size: "640×400" });
    }
    renderer.release();
  } catch (e) {
    out.push({ group: "shader", name: `no WebGL: ${String(e)}`, mean: 0, p95: 0, size: "" });
  }
  for (const [c, r] of [[80, 24], [400, 200]] as const)
    for (const e of EFFECTS) {
      const engine = new EffectsEngine();
      const s = { ...defaultSettings(e.id), cols: c, rows: r };
      out.push({ group: "studio", name: e.id, ...time(frames, () => engine.produce(s, true)), size: `${c}×${r}` });
    }
  for (const p of PRESETS) {
    const engine = new CreaturesEngine();
    out.push({ group: "creatures", name: p.name, ...time(frames, () => engine.produce(p.scene, 120, 40, 1 / 24)), size: "120×40" });
  }
  return out;
}

// What draws each kind of backdrop into the shell's layer: the shader, an effects-module effect
// or a text effect. A driver owns its canvas or text block, its loop and its observers, and
// gives them all back in destroy(). Under reduced motion a driver draws one still frame (again
// on a look or size change) and runs no loop.

import { frameLoop, type FrameLoop } from "../anim/frameLoop";
import type { Appearance } from "../appearance/appearance";
import { audioEngine, snapshot } from "../audio/engine";
import { createTextBackdrop, type TextBackdrop } from "../ascii/backdropText";
import { audioValues } from "./audioValues";
import { currentPalette, hexNumber, paletteColours, veskColours, type VeskEntry } from "./catalogue";
import { ShaderRenderer } from "./shaderRenderer";
import { shaderEntry } from "./shaders";
import { frameContext, loadVeskfx, VeskEffect } from "./veskfx";

export interface Look {
  appearance: Appearance;
  busy: boolean;
  still: boolean;
}

export interface Driver {
  setLook(look: Look): void;
  destroy(): void;
}

/** Counts painted frames on the layer, for the diagnostics of the appearance page and tests. */
function counted(layer: HTMLElement): () => void {
  return () => {
    layer.dataset.frames = String(Number(layer.dataset.frames ?? "0") + 1);
  };
}

function onResize(layer: HTMLElement, quietMs: number, fn: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let first = true;
  const changed = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fn();
    }, quietMs);
  };
  // The layer covers the window: where there is no ResizeObserver the window's size will do.
  if (typeof ResizeObserver !== "function") {
    window.addEventListener("resize", changed);
    return () => {
      window.removeEventListener("resize", changed);
      if (timer) clearTimeout(timer);
    };
  }
  const ro = new ResizeObserver(() => {
    if (first) {
      first = false;
      return;
    }
    changed();
  });
  ro.observe(layer);
  return () => {
    ro.disconnect();
    if (timer) clearTimeout(timer);
  };
}

export function shaderDriver(layer: HTMLElement, look: Look): Driver {
  const canvas = document.createElement("canvas");
  canvas.className = "backdrop-canvas";
  layer.appendChild(canvas);
  const painted = counted(layer);
  let renderer: ShaderRenderer | null = null;
  try {
    renderer = new ShaderRenderer(canvas);
  } catch {
    // No WebGL: the shader backdrop stays empty.
  }
  let time = 3;
  let current = look;
  const size = () => {
    canvas.width = Math.max(2, Math.round(layer.clientWidth / 2));
    canvas.height = Math.max(2, Math.round(layer.clientHeight / 2));
  };
  const draw = () => {
    if (!renderer) return;
    const a = current.appearance;
    renderer.draw(shaderEntry(a.shader), time, a.shaderTint ? paletteColours(currentPalette(a)) : undefined);
    painted();
  };
  const loop: FrameLoop = frameLoop(30, (dt) => {
    time += dt * current.appearance.shaderSpeed;
    draw();
  });
  const apply = () => {
    if (current.busy || current.still) {
      loop.stop();
      draw();
    } else loop.start();
  };
  size();
  const offResize = onResize(layer, 0, () => {
    size();
    if (!document.hidden) draw();
  });
  apply();
  return {
    setLook(l) {
      current = l;
      apply();
      if (!l.busy && !l.still) draw();
    },
    destroy() {
      loop.destroy();
      offResize();
      renderer?.release();
      canvas.remove();
    },
  };
}

export function veskDriver(layer: HTMLElement, entry: VeskEntry, look: Look, onFail: (err: unknown) => void): Driver {
  const canvas = document.createElement("canvas");
  canvas.className = `backdrop-canvas${entry.pixelated ? " pixelated" : ""}`;
  layer.appendChild(canvas);
  const painted = counted(layer);
  let ctx: CanvasRenderingContext2D | null = null;
  let effect: VeskEffect | null = null;
  let current = look;
  let destroyed = false;
  const beat = { lastBeat: 0 };

  const colour = () => {
    effect?.setColours(veskColours(entry, current.appearance).map(hexNumber) as [number, number, number, number]);
  };
  const paint = () => {
    if (!effect) return;
    ctx ??= frameContext(canvas);
    effect.paint(ctx);
    painted();
  };
  const loop = frameLoop(30, (dt) => {
    if (!effect) return;
    if (entry.audio) {
      const on = current.appearance.reactToAudio && audioEngine.get().live;
      effect.setAudio(audioValues(on ? snapshot() : null, on, beat));
    }
    effect.step(dt * 1000 * current.appearance.veskSpeed);
    effect.render();
    paint();
  });
  const build = async () => {
    const fx = await loadVeskfx();
    if (destroyed) return;
    const w = Math.max(32, Math.round(layer.clientWidth / entry.cell));
    const h = Math.max(24, Math.round(layer.clientHeight / entry.cell));
    effect?.destroy();
    effect = new VeskEffect(fx, entry.kind, w, h, (Math.random() * 4294967296) >>> 0);
    canvas.width = effect.width;
    canvas.height = effect.height;
    colour();
    effect.render();
    paint();
    apply();
  };
  const fail = (err: unknown) => {
    if (!destroyed) onFail(err);
  };
  const apply = () => {
    loop.setFps(current.busy ? 15 : 30);
    if (current.still) loop.stop();
    else loop.start();
  };
  build().catch(fail);
  const offResize = onResize(layer, 200, () => void build().catch(fail));
  return {
    setLook(l) {
      current = l;
      colour();
      if (effect) {
        effect.render();
        paint();
      }
      apply();
    },
    destroy() {
      destroyed = true;
      loop.destroy();
      offResize();
      effect?.destroy();
      effect = null;
      canvas.remove();
    },
  };
}

let charWidth = 0;
/** The text backdrop's character width, measured once from 20 "M"s (7.2 px if that fails). */
function measureChar(pre: HTMLElement): number {
  if (charWidth) return charWidth;
  const probe = document.createElement("span");
  probe.textContent = "M".repeat(20);
  pre.appendChild(probe);
  const w = probe.getBoundingClientRect().width / 20;
  probe.remove();
  charWidth = w > 0 ? w : 7.2;
  return charWidth;
}

export function textDriver(layer: HTMLElement, id: string, look: Look): Driver {
  const pre = document.createElement("pre");
  pre.className = `backdrop-text fx-${id}`;
  layer.appendChild(pre);
  const painted = counted(layer);
  let effect: TextBackdrop | null = null;
  let current = look;
  const draw = () => {
    if (!effect) return;
    pre.textContent = effect.lines().join("\n");
    painted();
  };
  const build = () => {
    const cw = measureChar(pre);
    const cols = Math.max(4, Math.ceil(layer.clientWidth / cw));
    const rows = Math.max(2, Math.ceil(layer.clientHeight / 14));
    effect = createTextBackdrop(id, cols, rows);
    for (let i = 0; i < 40; i++) effect?.step(1 / 24);
    draw();
  };
  const loop = frameLoop(24, (dt) => {
    effect?.step(dt);
    draw();
  });
  const apply = () => {
    if (current.still) loop.stop();
    else loop.start();
  };
  build();
  apply();
  const offResize = onResize(layer, 150, build);
  return {
    setLook(l) {
      const was = current;
      current = l;
      if (l.still && was.appearance !== l.appearance) draw();
      apply();
    },
    destroy() {
      loop.destroy();
      offResize();
      pre.remove();
    },
  };
}

// The appearance page's previews. Warm-up work waits for idle slots, one preview per slot (25 ms
// apart, 500 ms while the document is hidden), so opening the page never stalls it. Every
// shader preview is drawn by one off-screen WebGL context into its own 2D canvas, so the
// gallery holds no more contexts than one. Live loops run only while a card is on screen.

import { ShaderRenderer } from "../../backdrop/shaderRenderer";

export interface IdleQueue {
  add(job: () => void): void;
  destroy(): void;
}

export function idleQueue(gapMs = 25, hiddenMs = 500): IdleQueue {
  const jobs: (() => void)[] = [];
  let timer: ReturnType<typeof setTimeout> | null = null;
  let idle = 0;
  let dead = false;
  const run = () => {
    timer = null;
    if (dead) return;
    if (document.hidden) {
      timer = setTimeout(run, hiddenMs);
      return;
    }
    const go = () => {
      idle = 0;
      if (dead) return;
      jobs.shift()?.();
      schedule();
    };
    if (typeof requestIdleCallback === "function") idle = requestIdleCallback(go, { timeout: 250 });
    else go();
  };
  const schedule = () => {
    if (!dead && !timer && !idle && jobs.length) timer = setTimeout(run, gapMs);
  };
  return {
    add(job) {
      jobs.push(job);
      schedule();
    },
    destroy() {
      dead = true;
      jobs.length = 0;
      if (timer) clearTimeout(timer);
      if (idle && typeof cancelIdleCallback === "function") cancelIdleCallback(idle);
    },
  };
}

/** The gallery's one WebGL context, on a canvas that is never shown. */
export class SharedShaderCanvas {
  readonly canvas: HTMLCanvasElement;
  readonly renderer: ShaderRenderer | null;
  readonly error: string;

  constructor(width: number, height: number) {
    this.canvas = document.createElement("canvas");
    this.canvas.width = width;
    this.canvas.height = height;
    let r: ShaderRenderer | null = null;
    let error = "";
    try {
      r = new ShaderRenderer(this.canvas);
    } catch (e) {
      error = e instanceof Error ? e.message : String(e);
    }
    this.renderer = r;
    this.error = error;
  }

  /** Starts compiling a shader; true once drawing it will not wait for the compiler. */
  ready(id: string): boolean {
    if (!this.renderer) return true;
    this.renderer.prepare(id);
    return this.renderer.ready(id);
  }

  /** Draws a shader and copies the frame into a card's 2D canvas. */
  drawInto(target: HTMLCanvasElement, id: string, time: number, colours?: [string, string, string, string]): boolean {
    if (!this.renderer) return false;
    const ok = this.renderer.draw(id, time, colours);
    const ctx = target.getContext("2d");
    if (!ctx) return false;
    ctx.drawImage(this.canvas, 0, 0, target.width, target.height);
    return ok;
  }

  release(): void {
    this.renderer?.release();
  }
}

/** Calls fn(true) when the element comes on screen and fn(false) when it leaves. */
export function watchVisible(el: Element, fn: (visible: boolean) => void): () => void {
  if (typeof IntersectionObserver !== "function") {
    fn(true);
    return () => {};
  }
  const io = new IntersectionObserver((entries) => {
    for (const e of entries) fn(e.isIntersecting);
  });
  io.observe(el);
  return () => io.disconnect();
}

// The appearance page's previews. Warm-up work waits for idle slots, one preview per slot (25 ms
// apart, 500 ms while the document is hidden), so opening the page never stalls it. Every
// shader preview is drawn by one WebGL context in a worker and handed to its card as a bitmap,
// so the gallery holds no more contexts than one and compiles none on the page's thread. Live
// loops run only while a card is on screen.

import { reportShaderError } from "../../backdrop/shaderRenderer";
import type { FromWorker, ToWorker } from "./shaderWorker";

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

type Colours = [string, string, string, string];

/**
 * The gallery's one WebGL context, in a worker of its own (shaderWorker.ts): cards ask for a
 * frame and get it as an ImageBitmap shown through their "bitmaprenderer" context. One draw is
 * in flight at a time, so the renderer gets a pause between programs; a card's newer request
 * replaces its waiting one. `state` starts "starting" and becomes "ready" or "unavailable".
 */
export class ShaderPreviews {
  state: "starting" | "ready" | "unavailable" = "starting";
  error = "";
  private readonly worker: Worker | null = null;
  private readonly waiting: { target: HTMLCanvasElement; id: string; time: number; colours?: Colours; done: (ok: boolean) => void }[] = [];
  private inFlight: { n: number; target: HTMLCanvasElement; done: (ok: boolean) => void } | null = null;
  private n = 0;
  private readonly listeners = new Set<() => void>();

  constructor(width: number, height: number) {
    if (typeof Worker !== "function" || typeof OffscreenCanvas !== "function") {
      this.settle("unavailable", "no OffscreenCanvas in this window");
      return;
    }
    this.worker = new Worker(new URL("./shaderWorker.ts", import.meta.url), { type: "module", name: "shader-previews" });
    this.worker.onmessage = (e: MessageEvent<FromWorker>) => this.receive(e.data);
    this.worker.onerror = (e) => this.settle("unavailable", e.message || "the drawing worker failed");
    this.post({ type: "init", width, height });
  }

  /** Calls fn whenever `state` changes; gives the way to stop. */
  watch(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  /** Draws a shader into a card's canvas; done(false) when that shader cannot draw. */
  draw(target: HTMLCanvasElement, id: string, time: number, colours: Colours | undefined, done: (ok: boolean) => void): void {
    if (this.state === "unavailable") return done(false);
    const at = this.waiting.findIndex((w) => w.target === target);
    if (at >= 0) this.waiting.splice(at, 1);
    this.waiting.push({ target, id, time, colours, done });
    this.next();
  }

  release(): void {
    this.worker?.terminate();
    this.waiting.length = 0;
    this.inFlight = null;
    this.listeners.clear();
  }

  private post(m: ToWorker): void {
    this.worker?.postMessage(m);
  }

  private settle(state: "ready" | "unavailable", error = ""): void {
    this.state = state;
    this.error = error;
    if (state === "unavailable") {
      this.worker?.terminate();
      for (const w of this.waiting.splice(0)) w.done(false);
      this.inFlight = null;
    }
    for (const fn of this.listeners) fn();
  }

  private next(): void {
    if (this.state !== "ready" || this.inFlight) return;
    const w = this.waiting.shift();
    if (!w) return;
    this.inFlight = { n: ++this.n, target: w.target, done: w.done };
    this.post({ type: "draw", n: this.n, id: w.id, time: w.time, colours: w.colours });
  }

  private receive(m: FromWorker): void {
    if (m.type === "ready") {
      this.settle("ready");
      this.next();
    } else if (m.type === "unavailable") {
      this.settle("unavailable", m.message);
    } else if (m.type === "failed") {
      reportShaderError(m.id, m.message);
    } else if (m.type === "frame") {
      const f = this.inFlight;
      if (!f || f.n !== m.n) {
        m.bitmap.close();
        return;
      }
      this.inFlight = null;
      const ctx = f.target.isConnected ? f.target.getContext("bitmaprenderer") : null;
      if (ctx) ctx.transferFromImageBitmap(m.bitmap);
      else m.bitmap.close();
      f.done(m.ok && !!ctx);
      this.next();
    }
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

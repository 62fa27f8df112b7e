// The one animation loop of every animation: tick(dt, time) on animation frames no closer than
// 1000 / fps − 1 ms apart, dt capped at 0.25 s; nothing while the document is hidden, and it
// comes back by itself when the document shows again.

export interface FrameLoop {
  start(): void;
  stop(): void;
  setFps(fps: number): void;
  destroy(): void;
}

export function frameLoop(fps: number, tick: (dt: number, time: number) => void): FrameLoop {
  let gap = 1000 / fps - 1;
  let running = false;
  let handle = 0;
  let last = -1;
  let destroyed = false;
  const frame = (now: number) => {
    handle = 0;
    if (!running || document.hidden) return;
    if (last < 0) last = now;
    if (now - last >= gap) {
      const dt = Math.min(0.25, (now - last) / 1000);
      last = now;
      tick(dt, now / 1000);
    }
    handle = requestAnimationFrame(frame);
  };
  const schedule = () => {
    if (running && !handle && !document.hidden) handle = requestAnimationFrame(frame);
  };
  const onVisible = () => {
    if (!document.hidden) {
      last = -1;
      schedule();
    }
  };
  document.addEventListener("visibilitychange", onVisible);
  return {
    start() {
      if (destroyed) return;
      running = true;
      last = -1;
      schedule();
    },
    stop() {
      running = false;
      if (handle) cancelAnimationFrame(handle);
      handle = 0;
    },
    setFps(f: number) {
      gap = 1000 / f - 1;
    },
    destroy() {
      this.stop();
      destroyed = true;
      document.removeEventListener("visibilitychange", onVisible);
    },
  };
}

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { frameLoop } from "./frameLoop";

// Animation frames driven by hand: run() calls the waiting callbacks at the given time.
let waiting = new Map<number, FrameRequestCallback>();
let next = 1;
let hidden = false;

function run(now: number): void {
  const due = [...waiting.values()];
  waiting = new Map();
  for (const cb of due) cb(now);
}

function setHidden(v: boolean): void {
  hidden = v;
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  waiting = new Map();
  hidden = false;
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => {
    waiting.set(next, cb);
    return next++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => waiting.delete(id));
  vi.spyOn(document, "hidden", "get").mockImplementation(() => hidden);
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("the frame loop", () => {
  it("draws nothing while the page is hidden, and comes back by itself when shown", () => {
    const tick = vi.fn();
    const loop = frameLoop(30, tick);
    loop.start();
    run(0); // the first frame only sets the clock
    run(40);
    run(80);
    expect(tick).toHaveBeenCalledTimes(2);
    setHidden(true);
    for (let t = 120; t < 2000; t += 40) run(t);
    expect(tick).toHaveBeenCalledTimes(2);
    expect(waiting.size).toBe(0);
    setHidden(false);
    run(2000);
    run(2040);
    expect(tick).toHaveBeenCalledTimes(3);
    // The time away is not handed over as one long step.
    expect(tick.mock.calls[2]?.[0]).toBeCloseTo(0.04);
    loop.destroy();
  });

  it("keeps its frames apart by the rate and caps a step at a quarter second", () => {
    const tick = vi.fn();
    const loop = frameLoop(30, tick);
    loop.start();
    for (const t of [0, 10, 20, 33, 40, 1000]) run(t);
    expect(tick.mock.calls.map((c) => c[0] as number)).toEqual([0.033, 0.25]);
    loop.destroy();
  });

  it("stays stopped across a visibility change, and a destroyed loop never starts", () => {
    const tick = vi.fn();
    const loop = frameLoop(30, tick);
    loop.start();
    loop.stop();
    setHidden(true);
    setHidden(false);
    run(0);
    run(100);
    expect(tick).not.toHaveBeenCalled();
    loop.destroy();
    loop.start();
    run(200);
    run(300);
    expect(tick).not.toHaveBeenCalled();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { idleQueue, ShaderPreviews } from "./previews";
import type { FromWorker, ToWorker } from "./shaderWorker";

describe("preview warm-up", () => {
  let hidden = false;
  beforeEach(() => {
    vi.useFakeTimers();
    hidden = false;
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
  });
  afterEach(() => vi.useRealTimers());

  it("runs one job per slot, 25 ms apart, and waits while the document is hidden", () => {
    const q = idleQueue();
    const ran: number[] = [];
    for (let i = 0; i < 3; i++) q.add(() => ran.push(i));
    expect(ran).toEqual([]);
    vi.advanceTimersByTime(25);
    expect(ran).toEqual([0]);
    vi.advanceTimersByTime(25);
    expect(ran).toEqual([0, 1]);
    hidden = true;
    vi.advanceTimersByTime(25 + 499);
    expect(ran).toEqual([0, 1]);
    hidden = false;
    vi.advanceTimersByTime(1 + 25);
    expect(ran).toEqual([0, 1, 2]);
    q.destroy();
  });

  it("runs nothing once destroyed", () => {
    const q = idleQueue();
    const ran: number[] = [];
    q.add(() => ran.push(1));
    q.destroy();
    q.add(() => ran.push(2));
    vi.advanceTimersByTime(1000);
    expect(ran).toEqual([]);
  });
});

// The gallery's side of the drawing worker, against a worker that only records what it is sent.
class FakeWorker {
  static last: FakeWorker;
  sent: ToWorker[] = [];
  terminated = false;
  onmessage: ((e: { data: FromWorker }) => void) | null = null;
  onerror: ((e: { message: string }) => void) | null = null;
  constructor() {
    FakeWorker.last = this;
  }
  postMessage(m: ToWorker) {
    this.sent.push(m);
  }
  terminate() {
    this.terminated = true;
  }
  answer(m: FromWorker) {
    this.onmessage?.({ data: m });
  }
  draws() {
    return this.sent.filter((m): m is Extract<ToWorker, { type: "draw" }> => m.type === "draw");
  }
}

const bitmap = () => ({ close: vi.fn() }) as unknown as ImageBitmap & { close: ReturnType<typeof vi.fn> };

describe("the shader previews' worker link", () => {
  const shown = new Map<HTMLCanvasElement, ImageBitmap[]>();
  beforeEach(() => {
    vi.stubGlobal("Worker", FakeWorker);
    vi.stubGlobal("OffscreenCanvas", class {});
    shown.clear();
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
      const canvas = this;
      return { transferFromImageBitmap: (b: ImageBitmap) => shown.set(canvas, [...(shown.get(canvas) ?? []), b]) } as unknown as RenderingContext;
    } as unknown as typeof HTMLCanvasElement.prototype.getContext);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    document.body.innerHTML = "";
  });
  const card = () => document.body.appendChild(document.createElement("canvas"));

  it("waits for the worker, keeps one draw in flight, and lets a card's newer request replace its waiting one", () => {
    const p = new ShaderPreviews(256, 144);
    const w = FakeWorker.last;
    const [a, b] = [card(), card()];
    const done: string[] = [];
    p.draw(a, "plasma-silk", 3, undefined, (ok) => done.push(`a1 ${ok}`));
    expect(w.draws()).toEqual([]);
    w.answer({ type: "ready" });
    expect(w.draws().map((d) => d.id)).toEqual(["plasma-silk"]);
    p.draw(b, "ink-warp", 3, undefined, (ok) => done.push(`b ${ok}`));
    p.draw(a, "plasma-silk", 3.1, undefined, (ok) => done.push(`a2 ${ok}`));
    p.draw(a, "plasma-silk", 3.2, undefined, (ok) => done.push(`a3 ${ok}`));
    expect(w.draws()).toHaveLength(1);
    const first = bitmap();
    w.answer({ type: "frame", n: w.draws()[0]!.n, ok: true, bitmap: first });
    expect(shown.get(a)).toEqual([first]);
    expect(w.draws().map((d) => [d.id, d.time])).toEqual([["plasma-silk", 3], ["ink-warp", 3]]);
    w.answer({ type: "frame", n: w.draws()[1]!.n, ok: false, bitmap: bitmap() });
    w.answer({ type: "frame", n: w.draws()[2]!.n, ok: true, bitmap: bitmap() });
    expect(w.draws().map((d) => d.time)).toEqual([3, 3, 3.2]);
    expect(done).toEqual(["a1 true", "b false", "a3 true"]);
  });

  it("drops a frame whose card is gone, and one that answers no draw", () => {
    const p = new ShaderPreviews(256, 144);
    const w = FakeWorker.last;
    w.answer({ type: "ready" });
    const gone = card();
    const done: boolean[] = [];
    p.draw(gone, "metaballs", 3, undefined, (ok) => done.push(ok));
    gone.remove();
    const late = bitmap();
    w.answer({ type: "frame", n: w.draws()[0]!.n, ok: true, bitmap: late });
    expect(late.close).toHaveBeenCalled();
    expect(done).toEqual([false]);
    const stray = bitmap();
    w.answer({ type: "frame", n: 99, ok: true, bitmap: stray });
    expect(stray.close).toHaveBeenCalled();
  });

  it("logs a program that does not compile as the renderer does", () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    new ShaderPreviews(256, 144);
    FakeWorker.last.answer({ type: "failed", id: "metaballs", message: "ERROR: 0:1: syntax error" });
    expect(log).toHaveBeenCalledWith("[shader metaballs]", "ERROR: 0:1: syntax error");
  });

  it("answers every waiting draw with false and says so once the worker has no WebGL", () => {
    const p = new ShaderPreviews(256, 144);
    const w = FakeWorker.last;
    const told = vi.fn();
    p.watch(told);
    const done: boolean[] = [];
    p.draw(card(), "lava-flow", 3, undefined, (ok) => done.push(ok));
    w.answer({ type: "unavailable", message: "no WebGL context" });
    expect([p.state, p.error, done, told.mock.calls.length, w.terminated]).toEqual(["unavailable", "no WebGL context", [false], 1, true]);
    p.draw(card(), "lava-flow", 3, undefined, (ok) => done.push(ok));
    expect(done).toEqual([false, false]);
  });

  it("is unavailable at once where the window has no OffscreenCanvas", () => {
    vi.stubGlobal("OffscreenCanvas", undefined);
    expect(new ShaderPreviews(256, 144).state).toBe("unavailable");
  });
});

import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SpriteThumb, thumbFps } from "./SpriteThumb";

// One observer the test drives: the thumbnail is on screen only when the test says so.
let observed: ((v: boolean) => void)[] = [];
class FakeObserver {
  constructor(private readonly cb: (e: { isIntersecting: boolean }[]) => void) {}
  observe() {
    observed.push((v) => this.cb([{ isIntersecting: v }]));
  }
  disconnect() {}
}

const sprite = { anims: { move: [["(o> "], ["(O> "]] }, facesRight: true, fps: 8 };

describe("sprite thumbnail", () => {
  beforeEach(() => {
    observed = [];
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  });
  afterEach(() => vi.unstubAllGlobals());

  it("animates only while live and on screen, and mirrors when asked", async () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    await act(async () => root.render(<SpriteThumb sprite={sprite} live mirrored />));
    const pre = host.querySelector("pre") as HTMLPreElement;
    expect(pre.textContent).toBe(" <o)");
    expect(pre.dataset.animating).toBe("0");
    await act(async () => observed.forEach((f) => f(true)));
    expect(pre.dataset.animating).toBe("1");
    await act(async () => observed.forEach((f) => f(false)));
    expect(pre.dataset.animating).toBe("0");
    await act(async () => root.render(<SpriteThumb sprite={{ ...sprite, anims: { move: [["x"]] } }} live />));
    await act(async () => observed.forEach((f) => f(true)));
    expect(pre.dataset.animating).toBe("0");
    act(() => root.unmount());
  });

  it("caps the frame rate at 1..15", () => {
    const cases: [number, number | undefined, number][] = [[8, undefined, 8], [30, undefined, 15], [0, undefined, 1], [8, 40, 15], [8, 2, 2]];
    for (const [own, given, want] of cases) expect(thumbFps({ ...sprite, fps: own }, given)).toBe(want);
  });
});

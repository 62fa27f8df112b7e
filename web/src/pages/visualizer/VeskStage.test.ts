import { describe, expect, it } from "vitest";
import { effectHeight } from "./VeskStage";

describe("the effect stage's canvas", () => {
  it("is 320 wide and as tall as the box's shape allows, within 96..480", () => {
    const cases: [number, number, number][] = [[640, 360, 180], [1000, 100, 96], [320, 2000, 480], [0, 300, 96], [800, 600, 240]];
    for (const [w, h, want] of cases) expect(effectHeight(w, h), `${w}×${h}`).toBe(want);
  });
});

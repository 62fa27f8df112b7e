import { describe, expect, it } from "vitest";
import { seededRandom } from "../../ascii/effects";
import { hexHsl, hslHex, randomCustom } from "./randomise";

describe("randomise", () => {
  it("converts HSL the standard way", () => {
    const cases: [number, number, number, string][] = [
      [0, 1, 0.5, "#FF0000"],
      [1 / 3, 1, 0.5, "#00FF00"],
      [2 / 3, 1, 0.5, "#0000FF"],
      [0, 0, 1, "#FFFFFF"],
      [0.5, 0.5, 0.25, "#206060"],
      [1, 1, 0.5, "#FF0000"],
    ];
    for (const [h, s, l, hex] of cases) expect(hslHex(h, s, l), `${h} ${s} ${l}`).toBe(hex);
  });

  it("keeps every colour within its bounds", () => {
    const r = seededRandom(9);
    for (let i = 0; i < 200; i++) {
      const c = randomCustom(r);
      for (const v of Object.values(c)) expect(v).toMatch(/^#[0-9A-F]{6}$/);
      const [, , bgL] = hexHsl(c.bg);
      expect(bgL).toBeLessThan(0.07);
      for (const v of [c.accent, c.secondary, c.highlight]) {
        const [, s, l] = hexHsl(v);
        // Rounding to 8-bit channels moves saturation and lightness by a little.
        expect(s).toBeGreaterThan(0.53);
        expect(s).toBeLessThan(0.92);
        expect(l).toBeGreaterThan(0.54);
        expect(l).toBeLessThan(0.76);
      }
      expect(c.warning).toBe(hslHex(0.1, 0.75, 0.62));
    }
  });
});

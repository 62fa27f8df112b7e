import { describe, expect, it } from "vitest";
import { TripEngine } from "./trip";

const still = { px: 0, py: 0, down: false };

describe("TRIP engine", () => {
  it("keeps brightness and hue within 0..1 in every mode, and varies them", () => {
    for (let m = 0; m < 8; m++) {
      const e = new TripEngine();
      e.resize(60, 20);
      e.setMode(m);
      for (let i = 0; i < 40; i++) e.step(1 / 30, true, 1, 1, false, still);
      for (const f of [e.bright, e.hue]) for (const v of f) expect(v >= 0 && v <= 1, `mode ${m}`).toBe(true);
      expect(new Set(e.bright).size, `mode ${m}`).toBeGreaterThan(1);
    }
  });

  it("caps the step at 0.1 s, cycles every 25 s of clock, and holds still when paused", () => {
    const e = new TripEngine();
    e.resize(20, 8);
    e.step(5, true, 1, 1, false, still);
    expect(e.clock).toBeCloseTo(0.1);
    for (let i = 0; i < 249; i++) e.step(0.1, true, 1, 1, true, still);
    expect(e.mode).toBe(1);
    const t = e.time;
    e.step(0.1, false, 1, 1, true, still);
    expect(e.time).toBe(t);
  });
});

import { describe, expect, it } from "vitest";
import { cellGrid, type CellGrid, createFire, createPond, drawFire, drawPond, gridText, splash, stepFire, stepPond } from "./effects";

const CLASSIC = " .:-=+*#%@";

/** The text of an effect's state after the given steps. */
function after<S>(state: S, steps: number, step: (s: S) => void, draw: (s: S, g: CellGrid) => void, cols: number, rows: number): string {
  for (let i = 0; i < steps; i++) step(state);
  const g = cellGrid(cols, rows);
  draw(state, g);
  return gridText(g, CLASSIC);
}

const pondText = (cols: number, rows: number, seed: number, steps: number, rate: number) =>
  after(createPond(cols, rows, seed), steps, (p) => stepPond(p, rate), drawPond, cols, rows);
const fireText = (cols: number, rows: number, seed: number, steps: number, fuel: number) =>
  after(createFire(cols, rows, seed), steps, (f) => stepFire(f, fuel), drawFire, cols, rows);

/** Rows from the floor up that hold any heat above a third. */
function flameHeight(fuel: number): number {
  const f = createFire(200, 60, 3);
  for (let i = 0; i < 120; i++) stepFire(f, fuel);
  for (let y = 0; y < 60; y++) if (f.heat.subarray(y * 200, (y + 1) * 200).some((v) => v > 85)) return 60 - y;
  return 0;
}

describe("rain on water", () => {
  it("gives the same frame for the same seed, and another for another seed", () => {
    expect(pondText(10, 5, 7, 12, 1)).toBe(" .        \n ..@*=- o \n:=@@#.=   \n%* =. @+::\n*=  +:++* ");
    expect(pondText(10, 5, 7, 12, 1)).toBe(pondText(10, 5, 7, 12, 1));
    expect(pondText(10, 5, 8, 12, 1)).not.toBe(pondText(10, 5, 7, 12, 1));
  });

  it("leaves still water blank without rain", () => {
    expect(pondText(20, 8, 1, 200, 0).replace(/\s/g, "")).toBe("");
  });

  it("starts drops at 0.4 × the rate per step, at inner points, and shows them by age", () => {
    for (const rate of [0.1, 1]) {
      const p = createPond(30, 10, 5);
      let started = 0;
      for (let i = 0; i < 2000; i++) {
        stepPond(p, rate);
        started += p.drops.filter((d) => d.age === 1).length;
        for (const d of p.drops) {
          expect(d.x > 0 && d.x < 29 && d.y > 0 && d.y < 19).toBe(true);
        }
      }
      expect(started / 2000).toBeCloseTo(0.4 * rate, 1);
    }
    const p = createPond(10, 4, 2);
    p.drops = [{ x: 4, y: 3, age: 1 }];
    const g = cellGrid(10, 4);
    drawPond(p, g);
    expect(g.chars[1 * 10 + 4]).toBe(":");
  });

  it("spreads a splash as a ring that dies down", () => {
    const p = createPond(41, 20, 1);
    splash(p, 20, 20);
    const at = (x: number, y: number) => Math.abs(p.now[y * 41 + x] as number);
    stepPond(p, 0);
    expect(at(26, 20)).toBe(0);
    for (let i = 0; i < 8; i++) stepPond(p, 0);
    expect(at(26, 20)).toBeGreaterThan(0);
    // The same both ways from the centre.
    expect(at(14, 20)).toBeCloseTo(at(26, 20), 5);
    expect(at(20, 14)).toBeCloseTo(at(20, 26), 5);
    const early = Math.max(...p.now.map(Math.abs));
    for (let i = 0; i < 600; i++) stepPond(p, 0);
    expect(Math.max(...p.now.map(Math.abs))).toBeLessThan(early * 0.05);
  });
});

describe("fire", () => {
  it("gives the same frame for the same seed", () => {
    expect(fireText(10, 6, 7, 10, 0.6)).toBe("          \n          \n          \n :    ..- \n  # *# #=-\n@@@@@@@@@@");
    expect(fireText(10, 6, 8, 10, 0.6)).not.toBe(fireText(10, 6, 7, 10, 0.6));
  });

  it("burns at the floor as fed, and goes out over a cold floor", () => {
    const f = createFire(8, 12, 1);
    for (let i = 0; i < 30; i++) stepFire(f, 1);
    expect(f.heat.some((v, i) => i < 8 * 6 && v > 0)).toBe(true);
    const floor = [0, 50, 300, -4, 0, 0, 0, 0];
    stepFire(f, 1, floor);
    expect([...f.heat.subarray(88)]).toEqual([0, 50, 255, 0, 0, 0, 0, 0]);
    for (let i = 0; i < 12; i++) stepFire(f, 1, new Array(8).fill(0));
    expect(f.heat.every((v) => v === 0)).toBe(true);
  });

  it("reaches higher with more fuel", () => {
    const low = flameHeight(0);
    const mid = flameHeight(0.5);
    const high = flameHeight(1);
    expect(low).toBeLessThan(mid);
    expect(mid).toBeLessThan(high);
    expect(high).toBeGreaterThan(40);
    expect(low).toBeLessThan(15);
  });
});

describe("sizes", () => {
  it.each([
    [1, 1],
    [2, 1],
    [1, 3],
    [200, 60],
  ])("draws %i × %i without a fault", (cols, rows) => {
    for (const text of [pondText(cols, rows, 9, 60, 1), fireText(cols, rows, 9, 60, 0.5)]) {
      const lines = text.split("\n");
      expect(lines).toHaveLength(rows);
      expect(lines.every((l) => [...l].length === cols)).toBe(true);
    }
    const p = createPond(cols, rows, 9);
    for (let i = 0; i < 60; i++) stepPond(p, 1);
    expect(p.now.every(Number.isFinite)).toBe(true);
  });
});

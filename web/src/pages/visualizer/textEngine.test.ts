import { describe, expect, it } from "vitest";
import { emptyFrame } from "../../audio/analysis";
import { DEFAULT_SETTINGS, MODES } from "./settings";
import { barValues, rampFor, TextEngine } from "./textEngine";

describe("the text stage", () => {
  it("uses the eighths only where bars are drawn", () => {
    expect(rampFor("spectrum", "EIGHTHS")).toBe(" ▁▂▃▄▅▆▇█");
    expect(rampFor("radial", "EIGHTHS")).toBe(" ░▒▓█");
    expect(rampFor("scope", "DOTS")).toBe(" .·•●");
  });

  it("takes the loudest covered band per bar, and interpolates past 64", () => {
    const bands = Array.from({ length: 64 }, (_, i) => i / 63);
    expect(barValues(bands, 8)[0]).toBeCloseTo(7 / 63);
    expect(barValues(bands, 128)).toHaveLength(128);
    expect(barValues(bands, 128)[127]).toBeCloseTo(1);
  });

  it("draws full bars at the floor for a loud spectrum, and a frame of the asked size", () => {
    const a = emptyFrame();
    a.bands = new Array(64).fill(1);
    a.peaks = new Array(64).fill(1);
    const drawn = new TextEngine().frame(a, { ...DEFAULT_SETTINGS, bars: 8 }, 40, 10, 1 / 30);
    const lines = drawn.text.split("\n");
    expect(lines).toHaveLength(10);
    expect(lines.every((l) => [...l].length === 40)).toBe(true);
    expect(lines[9]).toContain("█");
    const quiet = new TextEngine().frame(emptyFrame(), DEFAULT_SETTINGS, 40, 10, 1 / 30);
    expect(quiet.text.replace(/[\s▔]/g, "")).toBe("");
  });

  it("gives every mode a frame of the asked size, loud or quiet, beat or none", () => {
    for (const mode of MODES) {
      const engine = new TextEngine();
      for (const [level, beat] of [[1, 0], [0, 1], [0.5, 2]] as const) {
        const a = emptyFrame();
        a.bands = new Array(64).fill(level);
        a.peaks = new Array(64).fill(level);
        a.wave = a.wave.map((_, i) => level * Math.sin(i / 5));
        a.bass = a.mid = a.treble = a.level = level;
        a.beatCount = beat;
        const lines = engine.frame(a, { ...DEFAULT_SETTINGS, mode: mode.id, mirror: beat === 2 }, 60, 20, 1 / 30).text.split("\n");
        expect(lines.length, mode.id).toBe(20);
        expect(lines.every((l) => [...l].length === 60), mode.id).toBe(true);
      }
    }
  });
});

import { describe, expect, it } from "vitest";
import { emptyFrame, type AnalysisFrame } from "../../audio/analysis";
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

function heard(level: number, bands: number, beatCount = 0, beatStrength = 0, treble = level): AnalysisFrame {
  const a = emptyFrame();
  a.level = a.bass = a.mid = level;
  a.treble = treble;
  a.bands = new Array(64).fill(bands);
  a.peaks = new Array(64).fill(bands);
  a.beatCount = beatCount;
  a.beatStrength = beatStrength;
  return a;
}

/** The frames of one engine in a mode, frame by frame from the given analysis. */
function frames(mode: "rain" | "fire", count: number, at: (i: number) => AnalysisFrame, cols = 40, rows = 12): string[] {
  const engine = new TextEngine();
  const out: string[] = [];
  for (let i = 0; i < count; i++) out.push(engine.frame(at(i), { ...DEFAULT_SETTINGS, mode }, cols, rows, 1 / 30).text);
  return out;
}

const lit = (text: string) => text.replace(/[\s]/g, "").length;

describe("rain on water", () => {
  it("moves the pond one step more on a beat, and two on a strong one", () => {
    const plain = frames("rain", 14, () => heard(0.5, 0.5));
    for (const [strength, extra] of [
      [0.5, 1],
      [0.9, 2],
    ] as const) {
      const beaten = frames("rain", 10, (i) => heard(0.5, 0.5, i >= 9 ? 1 : 0, strength));
      expect(beaten[8]).toBe(plain[8]);
      expect(beaten[9]).toBe(plain[9 + extra]);
    }
  });

  it("rains harder with more treble", () => {
    const drops = (treble: number) =>
      frames("rain", 300, () => heard(0.3, 0.3, 0, 0, treble)).reduce((n, text) => n + (text.match(/[.:oO@*]/g)?.length ?? 0), 0);
    expect(drops(1)).toBeGreaterThan(4 * drops(0));
  });
});

describe("fire", () => {
  it("goes dark in silence, and a beat alone lights the floor", () => {
    const quiet = frames("fire", 60, (i) => heard(0, 0, i === 59 ? 1 : 0, 1));
    expect(lit(quiet[58] as string)).toBe(0);
    const last = (quiet[59] as string).split("\n");
    expect(last[11]).toMatch(/^[░▒]+$/);
    expect(last.slice(0, 10).join("").trim()).toBe("");
  });

  it("burns at full heat on a loud floor, and higher when louder", () => {
    const height = (level: number) => {
      const rows = (frames("fire", 120, () => heard(level, level), 60, 30)[119] as string).split("\n");
      const top = rows.findIndex((r) => r.trim() !== "");
      return top < 0 ? 0 : rows.length - top;
    };
    const loud = (frames("fire", 5, () => heard(1, 1))[4] as string).split("\n");
    expect(loud[11]).toBe("█".repeat(40));
    expect(height(1)).toBeGreaterThan(height(0.3));
    expect(height(0.3)).toBeGreaterThan(0);
  });

  it("feeds each column from its own band", () => {
    const a = heard(0, 0);
    a.bands = a.peaks = Array.from({ length: 64 }, (_, i) => (i < 32 ? 0 : 1));
    const floor = (frames("fire", 3, () => a)[2] as string).split("\n")[11] as string;
    expect(floor.slice(0, 16).trim()).toBe("");
    expect(floor.slice(24)).toBe("█".repeat(16));
  });

  it.each(["rain", "fire"] as const)("%s draws 1 × 1 and 200 × 60", (mode) => {
    for (const [cols, rows] of [
      [1, 1],
      [200, 60],
    ] as const) {
      const lines = (frames(mode, 30, (i) => heard(0.8, 0.8, Math.floor(i / 5), 0.9), cols, rows)[29] as string).split("\n");
      expect(lines).toHaveLength(rows);
      expect(lines.every((l) => [...l].length === cols)).toBe(true);
    }
  });
});

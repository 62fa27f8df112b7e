import { describe, expect, it } from "vitest";
import { DEFAULT_SETTINGS, readSettings } from "./settings";

describe("visualizer settings", () => {
  it("are clamped and checked when read back", () => {
    const s = readSettings({ gain: 9, bars: 200, mode: "nope", smooth: -1, fontSize: 18.6, fps: 60, text: "x".repeat(50), charset: "BLOCKS" });
    expect([s.gain, s.bars, s.mode, s.smooth, s.fontSize, s.fps, s.text.length, s.charset]).toEqual([4, 128, "spectrum", 0, 18, 30, 40, "BLOCKS"]);
    expect(readSettings(null)).toEqual(DEFAULT_SETTINGS);
    expect(readSettings({ bars: 7.6, gain: 0.1, colorMode: 3, fps: 24 })).toMatchObject({ bars: 8, gain: 0.25, colorMode: 3, fps: 24 });
  });
});

describe("effect modes", () => {
  it("keeps the effects module's audio effects as modes and nothing else of it", () => {
    const cases: [string, string][] = [["vesk-chladni", "vesk-chladni"], ["vesk-pour", "vesk-pour"], ["vesk-sparks", "spectrum"], ["vesk-", "spectrum"], ["rain", "rain"]];
    for (const [mode, want] of cases) expect(readSettings({ mode }).mode, mode).toBe(want);
  });
});

import { describe, expect, it } from "vitest";
import { Analyzer, noteName } from "./analysis";

const silence = new Float32Array(2048);

describe("audio analysis", () => {
  it("names notes", () => {
    for (const [midi, name] of [[-1, "--"], [60, "C4"], [69, "A4"], [90, "F#6"], [0, "C-1"]] as const) expect(noteName(midi)).toBe(name);
  });

  it("never counts a beat in a silent input, however large the spectrum's rises", () => {
    const a = new Analyzer();
    for (let i = 0; i < 200; i++) {
      const mags = new Float32Array(1026).fill(i % 2 ? 1 : 0);
      a.step(silence, mags, 48000, i * 0.3);
    }
    expect(a.published.beatCount).toBe(0);
  });

  it("finds 120 per minute from clicks half a second apart, and from clicks a quarter second apart", () => {
    for (const gap of [0.5, 0.25]) {
      const a = new Analyzer();
      for (let i = 0; i < 12; i++) a.beat(i * gap);
      expect(a.tempoEstimate).toBeCloseTo(120, 0);
    }
  });

  it("shows the note of the strongest bin once it held for two steps", () => {
    const a = new Analyzer();
    const mags = new Float32Array(1026);
    mags[63] = 0.2;
    mags[64] = 0.5; // 1500 Hz at 48 kHz
    mags[65] = 0.2;
    const wave = Float32Array.from({ length: 2048 }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 1500 * i) / 48000));
    a.step(wave, Float32Array.from(mags), 48000, 0);
    expect(a.published.midi).toBe(-1);
    a.step(wave, Float32Array.from(mags), 48000, 0.02);
    expect(noteName(a.published.midi)).toBe("F#6");
    expect(a.published.freq).toBeCloseTo(1500, 0);
    expect(a.published.level).toBeGreaterThan(0.8);
    // Nothing strong enough clears it.
    a.step(silence, new Float32Array(1026), 48000, 0.04);
    expect(a.published.midi).toBe(-1);
    expect(a.published.freq).toBe(0);
  });
});

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { audioValues } from "./audioValues";
import { VESK_EFFECTS, hexNumber } from "./catalogue";
import { instantiateVeskfx, VeskEffect, type VeskExports } from "./veskfx";

// The module as the web build makes it (npm run test:unit builds it first).
const bytes = readFileSync(join(process.cwd(), "public", "veskfx.wasm"));

let fx: VeskExports;
beforeAll(async () => {
  expect(WebAssembly.Module.imports(new WebAssembly.Module(bytes))).toEqual([]);
  fx = await instantiateVeskfx(bytes);
});

function frames(kind: number, seed: number, steps: number, w = 64, h = 40): Uint8Array {
  const e = new VeskEffect(fx, kind, w, h, seed);
  const entry = VESK_EFFECTS.find((v) => v.kind === kind)!;
  e.setColours(entry.colours.map(hexNumber) as [number, number, number, number]);
  const out = new Uint8Array(w * h * 4 * steps);
  for (let i = 0; i < steps; i++) {
    e.step(33);
    e.render();
    out.set(e.pixels(), i * w * h * 4);
  }
  e.destroy();
  return out;
}

describe("the effects module", () => {
  it("renders every kind as an opaque, non-uniform frame of its size that moves", () => {
    for (const entry of VESK_EFFECTS) {
      const e = new VeskEffect(fx, entry.kind, 70, 45, 42);
      expect([e.width, e.height, fx.fx_pixels_len(e.handle)], entry.id).toEqual([70, 45, 70 * 45 * 4]);
      e.setColours(entry.colours.map(hexNumber) as [number, number, number, number]);
      for (let i = 0; i < 60; i++) e.step(33);
      e.render();
      const first = e.pixels().slice();
      const colours = new Set<number>();
      for (let i = 0; i < first.length; i += 4) {
        colours.add((first[i]! << 16) | (first[i + 1]! << 8) | first[i + 2]!);
        expect(first[i + 3]).toBe(255);
      }
      expect(colours.size, `${entry.id} draws more than one colour`).toBeGreaterThan(1);
      for (let i = 0; i < 10; i++) e.step(33);
      e.render();
      expect(Buffer.compare(Buffer.from(first), Buffer.from(e.pixels())), `${entry.id} moves`).not.toBe(0);
      e.destroy();
    }
  }, 30_000); // every kind, several frames each: slow on a loaded machine

  it("gives the same frames for the same seed and steps, and others for another seed", () => {
    for (const kind of [0, 2, 5, 15]) {
      expect(Buffer.from(frames(kind, 7, 12)).equals(Buffer.from(frames(kind, 7, 12))), `kind ${kind}`).toBe(true);
      expect(Buffer.from(frames(kind, 7, 12)).equals(Buffer.from(frames(kind, 8, 12))), `kind ${kind}`).toBe(false);
    }
  });

  it("renders the same frames as its C compiled natively, at a size that is no multiple of four", () => {
    // The module renders four cells at a time where the native build goes one by one; the frames
    // must not differ in a single byte (the last cells, values past the gradient's ends).
    const dir = mkdtempSync(join(tmpdir(), "veskfx-native-"));
    try {
      const driver = join(dir, "frames.c");
      writeFileSync(
        driver,
        `#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
void *fx_create(int, int, int, uint32_t); void fx_set_colors(void *, uint32_t, uint32_t, uint32_t, uint32_t);
void fx_step(void *, float); void fx_render(void *); uint8_t *fx_pixels(void *); int fx_pixels_len(void *);
int main(int argc, char **argv) {
  void *f = fx_create(atoi(argv[1]), 71, 45, 42);
  fx_set_colors(f, strtoul(argv[2], 0, 10), strtoul(argv[3], 0, 10), strtoul(argv[4], 0, 10), strtoul(argv[5], 0, 10));
  for (int i = 0; i < 40; i++) fx_step(f, 33), fx_render(f), fwrite(fx_pixels(f), 1, (size_t)fx_pixels_len(f), stdout);
  return 0;
}
`,
      );
      const bin = join(dir, "frames");
      execFileSync(process.env.MV_CLANG || "clang", ["-O2", "-DVESKFX_NATIVE", "-o", bin, driver, join(process.cwd(), "wasm", "veskfx.c"), "-lm"]);
      for (const entry of VESK_EFFECTS) {
        const colours = entry.colours.map(hexNumber);
        const native = execFileSync(bin, [String(entry.kind), ...colours.map(String)], { maxBuffer: 1 << 24 });
        const e = new VeskEffect(fx, entry.kind, 71, 45, 42);
        e.setColours(colours as [number, number, number, number]);
        const wasm = new Uint8Array(native.length);
        for (let i = 0; i < 40; i++) e.step(33), e.render(), wasm.set(e.pixels(), i * 71 * 45 * 4);
        e.destroy();
        expect(Buffer.compare(native, Buffer.from(wasm)), entry.id).toBe(0);
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 30_000);

  it("takes audio bands only on the audio kinds", () => {
    for (const entry of VESK_EFFECTS) {
      const h = fx.fx_create(entry.kind, 32, 24, 1);
      expect(fx.fx_audio_bands(h) !== 0, entry.id).toBe(entry.audio);
      fx.fx_destroy(h);
    }
  });

  it("refuses unknown kinds and sizes, and reuses freed memory", () => {
    for (const [kind, w, h] of [[17, 32, 24], [-1, 32, 24], [0, 0, 24], [0, 32, 0], [0, 5000, 24]] as const)
      expect(fx.fx_create(kind, w, h, 1), `${kind} ${w}×${h}`).toBe(0);
    fx.fx_destroy(fx.fx_create(0, 300, 200, 1));
    const before = fx.memory.buffer.byteLength;
    for (let i = 0; i < 200; i++) fx.fx_destroy(fx.fx_create(i % 17, 300, 200, i));
    expect(fx.memory.buffer.byteLength).toBe(before);
  });

  it("paints through one image until the module's memory grows", () => {
    const made: unknown[] = [];
    (globalThis as { ImageData?: unknown }).ImageData ??= class {
      constructor(readonly data: Uint8ClampedArray, readonly width: number, readonly height: number) {
        made.push(this);
      }
    };
    const e = new VeskEffect(fx, 3, 40, 30, 5);
    const a = e.frame();
    e.step(33);
    e.render();
    expect(e.frame() === a).toBe(true);
    fx.memory.grow(1);
    const b = e.frame();
    expect(b === a).toBe(false);
    expect(b.data.buffer === fx.memory.buffer).toBe(true);
    e.destroy();
  });
});


describe("audio values", () => {
  const frame = (beatCount: number) => ({
    bands: Array.from({ length: 64 }, (_, i) => (i < 4 ? 2 : i / 64)),
    peaks: [], wave: [], level: 1.7, bass: 0, mid: 0, treble: 0, beatCount, beatStrength: 0.1, bpm: 120, freq: 440, midi: 69,
  });
  it("reduces 64 bands to 16, caps them and the level, and beats once per counter change", () => {
    const mem = { lastBeat: 0 };
    const a = audioValues(frame(3), true, mem);
    expect(a.bands.length).toBe(16);
    expect(a.bands[0]).toBe(1);
    expect(a.bands[1]).toBeCloseTo((4 + 5 + 6 + 7) / 4 / 64, 5);
    expect([a.level, a.beat, a.bpm, a.note]).toEqual([1, 0.4, 120, 440]);
    expect(audioValues(frame(3), true, mem).beat).toBe(0);
    const off = audioValues(frame(4), false, mem);
    expect([...off.bands].every((v) => v === 0) && off.level === 0 && off.beat === 0).toBe(true);
  });
});

// Frame time of the text stage, 200 × 60 cells, each mode (`npx vitest bench --run`).
import { bench, describe } from "vitest";
import { emptyFrame } from "../../audio/analysis";
import { DEFAULT_SETTINGS, MODES } from "./settings";
import { TextEngine } from "./textEngine";

describe("text stage, 200 × 60", () => {
  for (const mode of MODES) {
    const engine = new TextEngine();
    const a = emptyFrame();
    let t = 0;
    bench(mode.id, () => {
      t += 1;
      a.bands = a.bands.map((_, i) => 0.5 + 0.5 * Math.sin(t / 7 + i / 5));
      a.peaks = a.bands.map((v) => Math.min(1, v + 0.1));
      a.wave = a.wave.map((_, i) => Math.sin(t / 3 + i / 9));
      a.beatCount = Math.floor(t / 15);
      engine.frame(a, { ...DEFAULT_SETTINGS, mode: mode.id }, 200, 60, 1 / 30);
    });
  }
});

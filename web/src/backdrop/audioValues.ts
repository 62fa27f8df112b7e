// The audio values an audio effect takes each frame: the engine's 64 bands reduced to 16 (mean
// of each group of four, times the gain, capped at 1), the level (times the gain) capped at 1, a beat only on a frame where the
// engine's beat counter moved (its strength clamped to [0.4, 1]), the tempo and the note.

import type { AnalysisFrame } from "../audio/analysis";
import type { AudioValues } from "./veskfx";

export interface BeatMemory {
  lastBeat: number;
}

export function audioValues(frame: AnalysisFrame | null, live: boolean, memory: BeatMemory, gain = 1): AudioValues {
  const bands = new Float32Array(16);
  if (!live || !frame) return { bands, level: 0, beat: 0, bpm: 0, note: 0 };
  for (let i = 0; i < 16; i++) {
    let sum = 0;
    for (let k = 0; k < 4; k++) sum += frame.bands[i * 4 + k] ?? 0;
    bands[i] = Math.min(1, (sum / 4) * gain);
  }
  const moved = frame.beatCount !== memory.lastBeat;
  memory.lastBeat = frame.beatCount;
  return {
    bands,
    level: Math.min(1, frame.level * gain),
    beat: moved ? Math.min(1, Math.max(0.4, frame.beatStrength)) : 0,
    bpm: frame.bpm,
    note: frame.freq,
  };
}

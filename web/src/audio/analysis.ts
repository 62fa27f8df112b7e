// The analysis of one window of audio into the live numbers pages draw: 64 bands with peaks, a
// short waveform, level, bass/mid/treble, beats, tempo and the strongest note.

export const WINDOW = 2048;
export const BANDS = 64;

export interface AnalysisFrame {
  bands: number[];
  peaks: number[];
  wave: number[];
  level: number;
  bass: number;
  mid: number;
  treble: number;
  beatCount: number;
  beatStrength: number;
  bpm: number;
  freq: number;
  midi: number;
}

export const emptyFrame = (): AnalysisFrame => ({
  bands: new Array(BANDS).fill(0),
  peaks: new Array(BANDS).fill(0),
  wave: new Array(WINDOW / 4).fill(0),
  level: 0,
  bass: 0,
  mid: 0,
  treble: 0,
  beatCount: 0,
  beatStrength: 0,
  bpm: 0,
  freq: 0,
  midi: -1,
});

const NOTES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];

export function noteName(midi: number): string {
  if (midi < 0) return "--";
  return `${NOTES[midi % 12]}${Math.floor(midi / 12) - 1}`;
}

const mean = (v: number[], from: number, to: number) => {
  let s = 0;
  for (let i = from; i <= to; i++) s += v[i] ?? 0;
  return s / (to - from + 1);
};

export class Analyzer {
  private sr = 0;
  private edges: number[] = [];
  private tilts: number[] = [];
  private raw = new Array(BANDS).fill(0);
  private prevRaw = new Array(BANDS).fill(0);
  private smooth = new Array(BANDS).fill(0);
  private peak = new Array(BANDS).fill(0);
  private hold = new Array(BANDS).fill(0);
  private flux: number[] = [];
  private prevFlux = 0;
  private lastBeat = -Infinity;
  private onsets: number[] = [];
  private bpm = 0;
  private beatCount = 0;
  private beatStrength = 0;
  private noteCandidate = -1;
  private noteRun = 0;
  private midi = -1;
  private freq = 0;
  private level = 0;
  published: AnalysisFrame = emptyFrame();

  reset(): void {
    Object.assign(this, new Analyzer());
  }

  /** One step: `w` the latest 2048 samples, `mags` 1026 magnitudes, `t` seconds. */
  step(w: ArrayLike<number>, mags: Float32Array | number[], sr: number, t: number): AnalysisFrame {
    if (!(sr > 1000)) return this.published;
    if (sr !== this.sr) this.setRate(sr);
    mags[0] = 0;
    mags[1024] = 0;
    mags[1025] = 0;
    let sq = 0;
    for (let i = WINDOW - 1024; i < WINDOW; i++) sq += (w[i] ?? 0) * (w[i] ?? 0);
    const rms = Math.sqrt(sq / 1024);
    const wave: number[] = [];
    for (let i = 0; i < WINDOW; i += 4) wave.push(w[i] ?? 0);

    const binWidth = sr / WINDOW;
    for (let b = 0; b < BANDS; b++) {
      const lo = (this.edges[b] as number) / binWidth;
      const hi = (this.edges[b + 1] as number) / binWidth;
      const mid = Math.min(1022, Math.max(1, (lo + hi) / 2));
      const i0 = Math.floor(mid);
      const frac = mid - i0;
      let v = (mags[i0] as number) * (1 - frac) + (mags[i0 + 1] as number) * frac;
      if (hi - lo >= 1) {
        const from = Math.min(1023, Math.max(1, Math.floor(lo)));
        const to = Math.min(1023, Math.max(1, Math.ceil(hi)));
        for (let k = from; k <= to; k++) v = Math.max(v, mags[k] as number);
      }
      const lvl = 20 * Math.log10(Math.max(v, 1e-7)) + (this.tilts[b] as number);
      this.raw[b] = Math.min(1, Math.max(0, (lvl + 70) / 62));
    }

    let flux = 0;
    for (let b = 0; b < 32; b++) flux += Math.max(0, this.raw[b] - this.prevRaw[b]);
    for (let b = 0; b < BANDS; b++) {
      const r = this.raw[b];
      const s = this.smooth[b];
      this.smooth[b] = r > s ? s + 0.8 * (r - s) : Math.max(r, s * 0.9);
      if (this.smooth[b] >= this.peak[b]) {
        this.peak[b] = this.smooth[b];
        this.hold[b] = 14;
      } else if (this.hold[b] > 0) {
        this.hold[b] -= 1;
      } else {
        this.peak[b] = Math.max(this.smooth[b], this.peak[b] - 0.015);
      }
      this.prevRaw[b] = r;
    }

    // Beats: a rise of the spectrum well above its recent spread.
    const n = this.flux.length;
    const avg = n ? this.flux.reduce((a, b) => a + b, 0) / n : 0;
    const sd = n ? Math.sqrt(this.flux.reduce((a, b) => a + (b - avg) * (b - avg), 0) / n) : 0;
    const threshold = avg + 1.5 * sd + 0.8;
    this.flux.push(flux);
    if (this.flux.length > 43) this.flux.shift();
    if (flux > threshold && flux > this.prevFlux && t - this.lastBeat >= 0.2 && rms > 0.002) this.beat(t, flux, threshold);
    this.prevFlux = flux;
    if (t - this.lastBeat > 6) {
      this.bpm = 0;
      this.onsets = [];
    }

    this.note(mags, binWidth);
    const fromRms = rms <= 1e-5 ? 0 : Math.min(1, Math.max(0, (20 * Math.log10(rms) + 60) / 60));
    this.level = Math.max(fromRms, 0.92 * this.level);

    this.published = {
      bands: [...this.smooth],
      peaks: [...this.peak],
      wave,
      level: this.level,
      bass: mean(this.smooth, 0, 13),
      mid: mean(this.smooth, 14, 39),
      treble: mean(this.smooth, 40, 63),
      beatCount: this.beatCount,
      beatStrength: this.beatStrength,
      bpm: this.bpm,
      freq: this.freq,
      midi: this.midi,
    };
    return this.published;
  }

  /** A beat at `t` (exposed for the tempo's own tests). */
  beat(t: number, flux = 1, threshold = 0.5): void {
    this.beatCount += 1;
    this.beatStrength = Math.min(1, 0.45 + (flux - threshold) / Math.max(threshold, 0.5));
    this.lastBeat = t;
    this.onsets.push(t);
    if (this.onsets.length > 40) this.onsets.shift();
    this.tempo();
  }

  get tempoEstimate(): number {
    return this.bpm;
  }

  private setRate(sr: number): void {
    this.sr = sr;
    const top = Math.min(16000, 0.45 * sr);
    this.edges = [];
    for (let k = 0; k <= BANDS; k++) this.edges.push(40 * Math.pow(top / 40, k / BANDS));
    this.tilts = [];
    for (let k = 0; k < BANDS; k++) {
      this.tilts.push(2 * Math.log2(Math.sqrt((this.edges[k] as number) * (this.edges[k + 1] as number)) / 160));
    }
  }

  private tempo(): void {
    const on = this.onsets;
    if (on.length < 4) return;
    const hist = new Array(120).fill(0);
    const first = Math.max(0, on.length - 24);
    for (let i = first; i < on.length; i++) {
      for (let j = i + 1; j <= i + 4 && j < on.length; j++) {
        const gap = (on[j] as number) - (on[i] as number);
        if (gap < 0.2 || gap > 3) continue;
        let c = 60 / gap;
        while (c < 80) c *= 2;
        while (c >= 160) c /= 2;
        const bin = Math.round(c) - 60;
        if (bin < 0 || bin >= 120) continue;
        hist[bin] += 1;
        if (bin > 0) hist[bin - 1] += 0.5;
        if (bin < 119) hist[bin + 1] += 0.5;
      }
    }
    let best = 0;
    for (let i = 1; i < 120; i++) if (hist[i] > hist[best]) best = i;
    if (hist[best] < 2.5) return;
    let wsum = 0;
    let vsum = 0;
    for (let i = Math.max(0, best - 1); i <= Math.min(119, best + 1); i++) {
      wsum += hist[i];
      vsum += hist[i] * (60 + i);
    }
    const estimate = vsum / wsum;
    this.bpm = this.bpm && Math.abs(this.bpm - estimate) <= 3 ? 0.7 * this.bpm + 0.3 * estimate : estimate;
  }

  private note(mags: ArrayLike<number>, binWidth: number): void {
    let best = 2;
    for (let k = 3; k <= 639; k++) if ((mags[k] as number) > (mags[best] as number)) best = k;
    const peak = mags[best] as number;
    if (!(peak > 0.003)) {
      this.midi = -1;
      this.freq = 0;
      this.noteRun = 0;
      this.noteCandidate = -1;
      return;
    }
    let pos = best;
    const a = Math.log(Math.max(mags[best - 1] as number, 1e-12));
    const b = Math.log(peak);
    const c = Math.log(Math.max(mags[best + 1] as number, 1e-12));
    const curve = a - 2 * b + c;
    if (curve < 0) pos += Math.min(0.5, Math.max(-0.5, (0.5 * (a - c)) / curve));
    const f = pos * binWidth;
    if (f < 30 || f > 4200) return;
    const m = Math.round(69 + 12 * Math.log2(f / 440));
    this.noteRun = m === this.noteCandidate ? this.noteRun + 1 : 1;
    this.noteCandidate = m;
    if (this.noteRun >= 2) {
      this.midi = m;
      this.freq = f;
    }
  }
}

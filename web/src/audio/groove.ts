// The built-in synthetic groove: four bars of four beats at 124 per minute, A minor, F, C, G.

const CHORDS = [
  [57, 60, 64],
  [53, 57, 60],
  [60, 64, 67],
  [55, 59, 62],
];
const hz = (n: number) => 440 * Math.pow(2, (n - 69) / 12);

export function renderGroove(sr: number): Float32Array<ArrayBuffer> {
  const beat = Math.floor((sr * 60) / 124);
  const sixteenth = beat / 4;
  const out = new Float32Array(new ArrayBuffer(beat * 16 * 4));
  let x = 0x1234567;
  let prevNoise = 0;
  const TWO_PI = 2 * Math.PI;
  for (let i = 0; i < out.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    const noise = (x / 0xffffffff) * 2 - 1;
    const beatIndex = Math.floor(i / beat);
    const bar = Math.floor(beatIndex / 4);
    const inBar = beatIndex % 4;
    const chord = CHORDS[bar % 4] as number[];
    const d = (i - beatIndex * beat) / sr;
    const six = Math.floor(i / sixteenth);
    const p = (i - six * sixteenth) / sr;
    const tBar = (i - bar * 4 * beat) / sr;
    const t = i / sr;
    let v = 0;
    // kick: falling pitch (its phase is the integral of 45 + 110 e^(-28 d))
    const phase = TWO_PI * (45 * d + (110 / 28) * (1 - Math.exp(-28 * d)));
    v += Math.sin(phase) * 0.9 * Math.exp(-7 * d);
    if (inBar === 1 || inBar === 3) v += (0.5 * noise + 0.35 * Math.sin(TWO_PI * 190 * d)) * 0.55 * Math.exp(-16 * d);
    const hat = noise - prevNoise;
    prevNoise = noise;
    const sixInBeat = six % 4;
    if (sixInBeat === 2) v += hat * 0.35 * Math.exp(-70 * p);
    else if (sixInBeat % 2 === 1) v += hat * 0.12 * Math.exp(-90 * p);
    const root = hz((chord[0] as number) - 24) * (inBar === 1 || inBar === 3 ? 1.5 : 1);
    v += (Math.sin(TWO_PI * root * t) + 0.3 * Math.sin(2 * TWO_PI * root * t)) * 0.32 * Math.exp(-2.2 * d);
    const swell = Math.min(tBar / 0.4, 1) * 0.5;
    for (const n of chord) {
      const f = hz(n);
      const tone = Math.sin(TWO_PI * f * t) + 0.4 * Math.sin(2 * TWO_PI * f * t);
      const det = 0.5 * Math.sin(TWO_PI * f * 1.004 * t) + 0.2 * Math.sin(3 * TWO_PI * f * 1.004 * t);
      v += (tone + det) * 0.045 * swell;
    }
    const octave = six % 8 >= 4 ? 2 : 1;
    const af = hz((chord[six % 3] as number) + 12 * octave);
    v += (Math.sin(TWO_PI * af * t) + 0.25 * Math.sin(3 * TWO_PI * af * t)) * 0.16 * Math.exp(-11 * p);
    out[i] = Math.max(-1, Math.min(1, v * 0.8));
  }
  return out;
}

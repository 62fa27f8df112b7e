// The effects module (/veskfx.wasm): fetched once per page and instantiated with no imports; a
// failed attempt is dropped so a later use tries again. `VeskEffect` wraps one effect handle
// and paints its RGBA frame through one ImageData over the module's memory, made again only
// when the memory grows (or the frame moves).

export interface VeskExports {
  memory: WebAssembly.Memory;
  fx_create(kind: number, width: number, height: number, seed: number): number;
  fx_width(h: number): number;
  fx_height(h: number): number;
  fx_set_colors(h: number, c0: number, c1: number, c2: number, c3: number): void;
  fx_step(h: number, ms: number): void;
  fx_render(h: number): void;
  fx_pixels(h: number): number;
  fx_pixels_len(h: number): number;
  fx_audio_bands(h: number): number;
  fx_set_audio(h: number, zero: number, level: number, beat: number, bpm: number, note: number): void;
  fx_destroy(h: number): void;
}

let pending: Promise<VeskExports> | null = null;

export const MODULE_URL = "/veskfx.wasm";

export async function instantiateVeskfx(bytes: BufferSource): Promise<VeskExports> {
  const { instance } = await WebAssembly.instantiate(bytes, {});
  return instance.exports as unknown as VeskExports;
}

export function loadVeskfx(): Promise<VeskExports> {
  if (!pending) {
    pending = (async () => {
      const r = await fetch(MODULE_URL);
      if (!r.ok) throw new Error(`${MODULE_URL}: HTTP ${r.status}`);
      return instantiateVeskfx(await r.arrayBuffer());
    })();
    pending.catch(() => {
      pending = null;
    });
  }
  return pending;
}

export interface AudioValues {
  bands: Float32Array; // 16
  level: number;
  beat: number;
  bpm: number;
  note: number;
}

export class VeskEffect {
  readonly handle: number;
  readonly width: number;
  readonly height: number;
  private image: ImageData | null = null;
  private imageBuffer: ArrayBuffer | null = null;
  private imageAt = -1;

  constructor(private readonly fx: VeskExports, kind: number, width: number, height: number, seed: number) {
    this.handle = fx.fx_create(kind, width, height, seed >>> 0);
    if (!this.handle) throw new Error(`the effect of kind ${kind} could not be made at ${width}×${height}`);
    this.width = fx.fx_width(this.handle);
    this.height = fx.fx_height(this.handle);
  }

  setColours(c: [number, number, number, number]): void {
    this.fx.fx_set_colors(this.handle, c[0], c[1], c[2], c[3]);
  }

  step(ms: number): void {
    this.fx.fx_step(this.handle, ms);
  }

  render(): void {
    this.fx.fx_render(this.handle);
  }

  setAudio(a: AudioValues): void {
    const at = this.fx.fx_audio_bands(this.handle);
    if (!at) return;
    new Float32Array(this.fx.memory.buffer, at, 16).set(a.bands.subarray(0, 16));
    this.fx.fx_set_audio(this.handle, 0, a.level, a.beat, a.bpm, a.note);
  }

  /** The current frame's bytes (a view, valid until the module's memory grows). */
  pixels(): Uint8ClampedArray {
    return new Uint8ClampedArray(this.fx.memory.buffer, this.fx.fx_pixels(this.handle), this.fx.fx_pixels_len(this.handle));
  }

  /** The frame as an ImageData over the module's memory, the same object from frame to frame. */
  frame(): ImageData {
    const buffer = this.fx.memory.buffer;
    const at = this.fx.fx_pixels(this.handle);
    if (!this.image || this.imageBuffer !== buffer || this.imageAt !== at) {
      this.image = new ImageData(new Uint8ClampedArray(buffer, at, this.width * this.height * 4), this.width, this.height);
      this.imageBuffer = buffer;
      this.imageAt = at;
    }
    return this.image;
  }

  /** Paints the frame into a context from `frameContext`. */
  paint(ctx: CanvasRenderingContext2D): void {
    ctx.putImageData(this.frame(), 0, 0);
  }

  destroy(): void {
    this.fx.fx_destroy(this.handle);
    this.image = null;
  }
}

/** The 2-D context the module's frames are painted into: opaque, as every frame is, so the page
 * need not blend the canvas with what lies under it. The canvas stays transparent until the first
 * call, so ask for it when the first frame is ready to paint. */
export function frameContext(canvas: HTMLCanvasElement): CanvasRenderingContext2D {
  return canvas.getContext("2d", { alpha: false }) as CanvasRenderingContext2D;
}

// The visualizer's effect modes: an audio effect of the effects module on a canvas 320 pixels
// wide, fed the audio features on a 60-frames-per-second loop and coloured from the palette.

import { useEffect, useRef, useState } from "react";
import { frameLoop } from "../../anim/frameLoop";
import { appearance } from "../../appearance/appearance";
import { audioEngine, snapshot } from "../../audio/engine";
import { audioValues } from "../../backdrop/audioValues";
import { currentPalette, hexNumber, paletteColours, type VeskEntry } from "../../backdrop/catalogue";
import { frameContext, loadVeskfx, VeskEffect, type VeskExports } from "../../backdrop/veskfx";
import { useStore } from "../../client/store";
import "./vesk.css";

export const EFFECT_WIDTH = 320;

export function effectHeight(boxWidth: number, boxHeight: number): number {
  if (!(boxWidth > 0)) return 96;
  return Math.min(480, Math.max(96, Math.round((EFFECT_WIDTH * boxHeight) / boxWidth)));
}

export function VeskStage({ entry, gain, onBar }: { entry: VeskEntry; gain: number; onBar: (text: string) => void }) {
  const box = useRef<HTMLDivElement | null>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const [fx, setFx] = useState<VeskExports | null>(null);
  const [error, setError] = useState("");
  const [height, setHeight] = useState(180);
  const look = useStore(appearance);
  const effect = useRef<VeskEffect | null>(null);
  const gainRef = useRef(gain);
  gainRef.current = gain;
  const barRef = useRef(onBar);
  barRef.current = onBar;

  useEffect(() => {
    let dead = false;
    loadVeskfx().then(
      (m) => !dead && setFx(m),
      (e) => !dead && setError(`WebAssembly is not available here: ${e instanceof Error ? e.message : String(e)}`),
    );
    return () => {
      dead = true;
    };
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const measure = () => setHeight(effectHeight(el.clientWidth, el.clientHeight));
    measure();
    const ro = new ResizeObserver(() => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(measure, 150);
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      if (timer) clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    const c = canvas.current;
    if (!fx || !c) return;
    const e = new VeskEffect(fx, entry.kind, EFFECT_WIDTH, height, (Math.random() * 4294967296) >>> 0);
    effect.current = e;
    c.width = e.width;
    c.height = e.height;
    e.setColours(paletteColours(currentPalette(appearance.get())).map(hexNumber) as [number, number, number, number]);
    // The opaque context is black until painted: the first frame goes in at once.
    const ctx = frameContext(c);
    e.render();
    e.paint(ctx);
    const beat = { lastBeat: 0 };
    let frames = 0;
    let ms = 0;
    const loop = frameLoop(60, (dt) => {
      const t0 = performance.now();
      const live = audioEngine.get().live;
      e.setAudio(audioValues(live ? snapshot() : null, live, beat, gainRef.current));
      e.step(dt * 1000);
      e.render();
      e.paint(ctx);
      frames += 1;
      ms = ms === 0 ? performance.now() - t0 : 0.95 * ms + 0.05 * (performance.now() - t0);
      if (frames % 8 === 0) barRef.current(`${entry.name} · ${EFFECT_WIDTH}×${e.height} · frame ${frames} · ${ms.toFixed(2)} ms/frame`);
    });
    loop.start();
    return () => {
      loop.destroy();
      e.destroy();
      effect.current = null;
    };
  }, [fx, entry, height]);

  useEffect(() => {
    effect.current?.setColours(paletteColours(currentPalette(look)).map(hexNumber) as [number, number, number, number]);
  }, [look.palette, look.custom, look]);

  return (
    <div ref={box} className="viz-effect">
      {error ? <p className="viz-error">{error}</p> : <canvas ref={canvas} className={`viz-effect-canvas${entry.pixelated ? " pixelated" : ""}`} data-effect={entry.id} />}
    </div>
  );
}

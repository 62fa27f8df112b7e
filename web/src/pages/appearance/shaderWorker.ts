// The shader gallery's drawing thread: one WebGL context on an OffscreenCanvas. Compiling a
// program in a software renderer takes up to a second; here it holds up only this thread, never
// the page. Each draw answers with its frame as an ImageBitmap (moved, not copied).

import { ShaderRenderer } from "../../backdrop/shaderRenderer";

type Colours = [string, string, string, string];

export type ToWorker = { type: "init"; width: number; height: number } | { type: "draw"; n: number; id: string; time: number; colours?: Colours };

export type FromWorker =
  | { type: "ready" }
  | { type: "unavailable"; message: string }
  | { type: "failed"; id: string; message: string }
  | { type: "frame"; n: number; ok: boolean; bitmap: ImageBitmap };

const scope = self as unknown as {
  postMessage(m: FromWorker, transfer?: Transferable[]): void;
  onmessage: ((e: MessageEvent<ToWorker>) => void) | null;
};

let canvas: OffscreenCanvas | null = null;
let renderer: ShaderRenderer | null = null;

scope.onmessage = (e) => {
  const m = e.data;
  if (m.type === "init") {
    try {
      canvas = new OffscreenCanvas(m.width, m.height);
      renderer = new ShaderRenderer(canvas, (id, message) => scope.postMessage({ type: "failed", id, message }));
      scope.postMessage({ type: "ready" });
    } catch (err) {
      scope.postMessage({ type: "unavailable", message: err instanceof Error ? err.message : String(err) });
    }
  } else if (m.type === "draw" && canvas && renderer) {
    const ok = renderer.draw(m.id, m.time, m.colours);
    const bitmap = canvas.transferToImageBitmap();
    scope.postMessage({ type: "frame", n: m.n, ok, bitmap }, [bitmap]);
  }
};

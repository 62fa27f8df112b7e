// The studio's text stage: a monospaced block whose grid fills its box. It redraws without
// advancing when its size or settings change, draws advancing frames on the frame loop while
// playing, and one advancing frame per step request.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { frameLoop } from "../../anim/frameLoop";
import { useCssVars } from "../../ui/cssVars";

export interface StageSize {
  cols: number;
  rows: number;
}

export function stageSize(boxWidth: number, boxHeight: number, charWidth: number, fontSize: number): StageSize {
  return {
    cols: Math.min(400, Math.max(8, Math.floor((boxWidth - 16) / Math.max(0.1, charWidth)))),
    rows: Math.min(200, Math.max(4, Math.floor((boxHeight - 16) / (fontSize * 1.2)))),
  };
}

export function TextStage({
  label,
  fontSize,
  playing,
  fps,
  settingsKey,
  stepSignal,
  produce,
  onSize,
  className = "",
}: {
  label: string;
  fontSize: number;
  playing: boolean;
  fps: number;
  /** Changes whenever the settings change: the stage then redraws without advancing. */
  settingsKey: string;
  stepSignal: number;
  produce: (size: StageSize, advance: boolean) => { text: string; frame: number; ms: number };
  onSize?: (size: StageSize) => void;
  className?: string;
}) {
  const box = useRef<HTMLDivElement | null>(null);
  const pre = useRef<HTMLPreElement | null>(null);
  const [size, setSize] = useState<StageSize>({ cols: 80, rows: 24 });
  const [bar, setBar] = useState("frame 0 · 0.00 ms/frame");
  const produceRef = useRef(produce);
  produceRef.current = produce;
  const sizeRef = useRef(size);
  sizeRef.current = size;
  const shown = useRef(0);
  const font = useCssVars<HTMLPreElement>({ "font-size": `${fontSize}px` });

  const draw = (advance: boolean) => {
    const out = produceRef.current(sizeRef.current, advance);
    if (pre.current) pre.current.textContent = out.text;
    shown.current += 1;
    if (shown.current % 6 === 1 || !advance) setBar(`frame ${out.frame} · ${out.ms.toFixed(2)} ms/frame`);
  };

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const probe = document.createElement("span");
      probe.textContent = "M";
      probe.className = "stage-probe";
      probe.style.fontSize = `${fontSize}px`;
      pre.current?.appendChild(probe);
      const cw = probe.getBoundingClientRect().width || fontSize * 0.6;
      probe.remove();
      const next = stageSize(el.clientWidth, el.clientHeight, cw, fontSize);
      setSize((s) => (s.cols === next.cols && s.rows === next.rows ? s : next));
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [fontSize]);

  useEffect(() => {
    onSize?.(size);
    draw(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [size.cols, size.rows, settingsKey]);

  useEffect(() => {
    if (stepSignal > 0) draw(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stepSignal]);

  useEffect(() => {
    if (!playing) return;
    const loop = frameLoop(fps, () => draw(true));
    loop.start();
    return () => loop.destroy();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [playing, fps]);

  return (
    <div className={`text-stage ${className}`.trim()}>
      <div className="stage-bar">
        <span>
          {label} · {size.cols}×{size.rows}
        </span>
        <span className="stage-stats">{bar}</span>
      </div>
      <div ref={box} className="stage-box">
        <pre
          ref={(el) => {
            pre.current = el;
            font.current = el;
          }}
          className="stage-text"
          role="img"
          aria-label={`ASCII animation: ${label}`}
          data-cols={size.cols}
          data-rows={size.rows}
        />
      </div>
    </div>
  );
}

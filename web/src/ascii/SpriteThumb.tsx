// A sprite's small animated thumbnail: its track (mirrored when asked) in a monospaced block. It
// advances frames only while live, on screen, and the track has two frames or more.

import { useEffect, useRef, useState } from "react";
import { frameLoop } from "../anim/frameLoop";
import { watchVisible } from "../pages/appearance/previews";
import { useCssVars } from "../ui/cssVars";
import { mirrorFrame, trackOf, type Sprite } from "./creatures";

export function thumbFps(sprite: Sprite, fps?: number): number {
  return Math.min(15, Math.max(1, fps ?? sprite.fps));
}

export function SpriteThumb({ sprite, track = "move", mirrored = false, live = false, fps, fontSize = 14 }: { sprite: Sprite; track?: string; mirrored?: boolean; live?: boolean; fps?: number; fontSize?: number }) {
  const frames = trackOf(sprite, track);
  const [index, setIndex] = useState(0);
  const [visible, setVisible] = useState(false);
  const box = useRef<HTMLPreElement | null>(null);
  const font = useCssVars<HTMLPreElement>({ "font-size": `${fontSize}px` });
  useEffect(() => (box.current ? watchVisible(box.current, setVisible) : undefined), []);
  const animate = live && visible && frames.length >= 2;
  useEffect(() => {
    if (!animate) return;
    const every = 1 / thumbFps(sprite, fps);
    let acc = 0;
    const loop = frameLoop(30, (dt) => {
      acc += dt;
      if (acc >= every) {
        acc -= every;
        setIndex((i) => i + 1);
      }
    });
    loop.start();
    return () => loop.destroy();
  }, [animate, sprite, fps]);
  const frame = frames[(animate ? index : 0) % frames.length] as string[];
  return (
    <pre
      ref={(el) => {
        box.current = el;
        font.current = el;
      }}
      className="sprite-thumb"
      data-animating={animate ? "1" : "0"}
    >
      {(mirrored ? mirrorFrame(frame) : frame).join("\n")}
    </pre>
  );
}

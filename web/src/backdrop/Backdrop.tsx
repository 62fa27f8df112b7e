// The shell's backdrop layer (behind every page, not clickable, at the backdrop strength) and
// the screen effects above it (scan lines, CRT shading).

import { useEffect, useRef } from "react";
import "./backdrop.css";
import { appearance, updateAppearance, type Appearance } from "../appearance/appearance";
import { useStore } from "../client/store";
import { appStatus, isBusy } from "../client/stores";
import { installAudioAutoStart } from "../audio/engine";
import { useCssVars } from "../ui/cssVars";
import { gradientVars, PLAIN_BACKDROPS, reducedMotion, veskEntry } from "./catalogue";
import { shaderDriver, textDriver, veskDriver, type Driver, type Look } from "./drivers";

function useReducedMotion(): boolean {
  const ref = useRef(reducedMotion());
  return ref.current;
}

export function Backdrop() {
  const look = useStore(appearance);
  const busy = useStore(appStatus, (s) => look.pauseWhenBusy && isBusy(s));
  const still = useReducedMotion();
  const layer = useRef<HTMLDivElement | null>(null);
  const driver = useRef<Driver | null>(null);
  const lookRef = useRef<Look>({ appearance: look, busy, still });
  lookRef.current = { appearance: look, busy, still };

  useEffect(() => {
    const el = layer.current;
    if (!el) return;
    el.dataset.frames = "0";
    const id = look.backdrop;
    const vesk = veskEntry(id);
    let d: Driver | null = null;
    if (id === "shader") d = shaderDriver(el, lookRef.current);
    else if (vesk)
      d = veskDriver(el, vesk, lookRef.current, (err) => {
        console.error("[veskfx] WebAssembly backdrop unavailable, falling back to NONE:", err);
        updateAppearance({ backdrop: "none" });
      });
    else if (PLAIN_BACKDROPS.some((b) => b.id === id && b.vars)) d = textDriver(el, id, lookRef.current);
    driver.current = d;
    return () => {
      d?.destroy();
      driver.current = null;
    };
  }, [look.backdrop]);

  // While the visualizer is closed, an audio backdrop that reacts to audio keeps the engine going.
  useEffect(
    () =>
      installAudioAutoStart(() => {
        const a = appearance.get();
        return { audioBackdrop: veskEntry(a.backdrop)?.audio ?? false, reactToAudio: a.reactToAudio };
      }, appearance.subscribe),
    [],
  );

  // The record is stored again on every load step; only a real change redraws.
  const lookKey = JSON.stringify(look);
  useEffect(() => {
    driver.current?.setLook(lookRef.current);
  }, [lookKey, busy, still]);

  const colours = PLAIN_BACKDROPS.find((b) => b.id === look.backdrop)?.vars;
  const vars = useCssVars<HTMLDivElement>(gradientVars(colours));
  return (
    <div
      ref={(el) => {
        layer.current = el;
        vars.current = el;
      }}
      className="backdrop"
      data-backdrop={look.backdrop}
      aria-hidden="true"
    />
  );
}

/** The scan lines' opacity: fixed at 0.12 on light palettes, else scaled by the CRT switch. */
export function scanOpacity(a: Appearance, light: boolean): number {
  if (a.scanlines <= 0.01) return 0;
  if (light) return 0.12;
  return a.scanlines * (a.crt ? 0.9 : 0.55);
}

export function ScreenEffects({ light }: { light: boolean }) {
  const look = useStore(appearance);
  const opacity = scanOpacity(look, light);
  const scan = useCssVars<HTMLDivElement>({ opacity: String(opacity) });
  return (
    <>
      {opacity > 0 && <div ref={scan} className="scanlines" data-opacity={String(opacity)} aria-hidden="true" />}
      {look.crt && <div className="crt" aria-hidden="true" />}
    </>
  );
}

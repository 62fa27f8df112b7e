// "/appearance": palette, backdrop, the shader and effects-module galleries, levels and display
// switches. Every control goes through updateAppearance / setCustomColours.

import { useEffect, useRef, useState } from "react";
import { appearance, setCustomColours, updateAppearance, type Appearance } from "../../appearance/appearance";
import { PALETTES, paletteFor, type CustomColours } from "../../appearance/palettes";
import { frameLoop } from "../../anim/frameLoop";
import { createTextBackdrop } from "../../ascii/backdropText";
import { audioControl, audioEngine, grantConsent } from "../../audio/engine";
import { currentPalette, gradientVars, hexNumber, paletteColours, PLAIN_BACKDROPS, reducedMotion, VESK_EFFECTS, veskColours, veskEntry, type BackdropEntry, type VeskEntry } from "../../backdrop/catalogue";
import { SHADERS, type ShaderEntry } from "../../backdrop/shaders";
import { frameContext, loadVeskfx, VeskEffect, type VeskExports } from "../../backdrop/veskfx";
import { useStore } from "../../client/store";
import { useCssVars } from "../../ui/cssVars";
import { Panel, Slider, Toggle } from "../../ui/components";
import { idleQueue, ShaderPreviews, watchVisible, type IdleQueue } from "./previews";
import { randomCustom } from "./randomise";
import "./appearance.css";

const still = reducedMotion();

function Swatch({ colour }: { colour: string }) {
  const ref = useCssVars<HTMLSpanElement>({ "--sw": colour });
  return <span ref={ref} className="swatch" title={colour} />;
}

function PalettePanel({ look }: { look: Appearance }) {
  const fields: [keyof CustomColours, string][] = [
    ["bg", "BACKGROUND"],
    ["accent", "ACCENT"],
    ["secondary", "SECONDARY"],
    ["highlight", "HIGHLIGHT"],
    ["warning", "WARNING"],
  ];
  return (
    <Panel title="PALETTE">
      <div className="ap-grid palettes">
        {PALETTES.map((p) => {
          const c = paletteFor(p.id, look.custom);
          const on = look.palette === p.id;
          return (
            <button key={p.id} type="button" className={`ap-card${on ? " on" : ""}`} data-palette={p.id} aria-pressed={on} onClick={() => updateAppearance({ palette: p.id })}>
              <span className="ap-name">
                {on ? "(◉)" : "( )"} {p.name}
              </span>
              <span className="swatches">
                {[c.base, c.panel, c.mint, c.cyan, c.violet, c.amber, c.red, c.fg].map((col, i) => (
                  <Swatch key={i} colour={col} />
                ))}
              </span>
              <span className="ap-blurb">{p.blurb}</span>
            </button>
          );
        })}
      </div>
      {look.palette === "custom" && (
        <div className="custom-colours">
          {fields.map(([k, label]) => (
            <label key={k} className="colour-field">
              <span className="label">{label}</span>
              <input type="color" aria-label={label} value={look.custom[k].toLowerCase()} onChange={(e) => setCustomColours({ [k]: e.currentTarget.value.toUpperCase() })} />
              <code>{look.custom[k]}</code>
            </label>
          ))}
          <button type="button" className="btn" onClick={() => updateAppearance({ palette: "custom", custom: randomCustom() })}>
            ⚄ RANDOMISE
          </button>
        </div>
      )}
      {look.palette !== "custom" && (
        <button type="button" className="btn ghost" onClick={() => updateAppearance({ palette: "custom", custom: randomCustom() })}>
          ⚄ RANDOMISE
        </button>
      )}
    </Panel>
  );
}

function TextPreview({ id, hovered }: { id: string; hovered: boolean }) {
  const pre = useRef<HTMLPreElement | null>(null);
  const fx = useRef(createTextBackdrop(id, 34, 7));
  useEffect(() => {
    const e = fx.current;
    if (!e || !pre.current) return;
    for (let i = 0; i < 70; i++) e.step(1 / 24);
    pre.current.textContent = e.lines().join("\n");
  }, []);
  useEffect(() => {
    const e = fx.current;
    if (!hovered || !e) return;
    const loop = frameLoop(12, (dt) => {
      e.step(dt);
      if (pre.current) pre.current.textContent = e.lines().join("\n");
    });
    loop.start();
    return () => loop.destroy();
  }, [hovered]);
  return <pre ref={pre} className={`ap-text fx-${id}`} />;
}

function BackdropCard({ entry, look }: { entry: BackdropEntry; look: Appearance }) {
  const [hovered, setHovered] = useState(false);
  const on = look.backdrop === entry.id;
  const vars = useCssVars<HTMLButtonElement>(gradientVars(entry.vars));
  return (
    <button
      ref={vars}
      type="button"
      className={`ap-card backdrop-card${on ? " on" : ""}`}
      aria-pressed={on}
      data-backdrop-card={entry.id}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onClick={() => updateAppearance({ backdrop: entry.id })}
    >
      <span className="ap-preview">{entry.id === "none" ? <span className="ap-mark">—</span> : entry.id === "shader" ? <span className="ap-mark">▓▒░ GPU</span> : <TextPreview id={entry.id} hovered={hovered} />}</span>
      <span className="ap-name">
        {on ? "(◉)" : "( )"} {entry.name}
      </span>
      <span className="ap-blurb">{entry.blurb}</span>
    </button>
  );
}

function ShaderCard({ entry, look, previews }: { entry: ShaderEntry; look: Appearance; previews: ShaderPreviews }) {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const [hovered, setHovered] = useState(false);
  const lookRef = useRef(look);
  lookRef.current = look;
  const colours = () => (lookRef.current.shaderTint ? paletteColours(currentPalette(lookRef.current)) : undefined);
  const draw = (time: number) => {
    const c = canvas.current;
    if (!c) return;
    previews.draw(c, entry.id, time, colours(), (ok) => {
      if (ok) c.dataset.drawn = "1";
    });
  };
  useEffect(() => {
    // The worker compiles the program on the first draw, one card after the other.
    draw(3);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [look.shaderTint, look.palette, look.custom]);
  useEffect(() => {
    if (!hovered) return;
    let time = 3;
    const loop = frameLoop(30, (dt) => {
      time += dt * lookRef.current.shaderSpeed;
      draw(time);
    });
    loop.start();
    return () => {
      loop.destroy();
      draw(3);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hovered]);
  const on = look.backdrop === "shader" && look.shader === entry.id;
  return (
    <button
      type="button"
      className={`ap-card shader-card${on ? " on" : ""}`}
      aria-pressed={on}
      data-shader={entry.id}
      aria-label={entry.name}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onClick={() => updateAppearance({ backdrop: "shader", shader: entry.id })}
    >
      <canvas ref={canvas} width={256} height={144} className="shader-preview" />
      <span className="ap-name">
        {on ? "(◉)" : "( )"} {entry.name}
      </span>
    </button>
  );
}

function ShaderGallery({ look }: { look: Appearance }) {
  const [previews, setPreviews] = useState<ShaderPreviews | null>(null);
  const [, setState] = useState("starting");
  useEffect(() => {
    const p = new ShaderPreviews(256, 144);
    p.watch(() => setState(p.state));
    setPreviews(p);
    setState(p.state);
    return () => p.release();
  }, []);
  return (
    <Panel title="SHADER GALLERY">
      {previews?.state === "unavailable" && <p className="hint">WebGL is not available in this window; shader backdrops are disabled.</p>}
      {previews && previews.state !== "unavailable" && (
        <div className="ap-grid shaders">
          {SHADERS.map((s) => (
            <ShaderCard key={s.id} entry={s} look={look} previews={previews} />
          ))}
        </div>
      )}
    </Panel>
  );
}

function VeskCard({ entry, look, fx, queue }: { entry: VeskEntry; look: Appearance; fx: VeskExports; queue: IdleQueue }) {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const effect = useRef<VeskEffect | null>(null);
  const card = useRef<HTMLButtonElement | null>(null);
  const [hovered, setHovered] = useState(false);
  const [visible, setVisible] = useState(false);
  const lookRef = useRef(look);
  lookRef.current = look;
  const on = look.backdrop === entry.id;
  const paint = () => {
    const e = effect.current;
    const c = canvas.current;
    if (!e || !c) return;
    e.render();
    e.paint(frameContext(c));
    c.dataset.drawn = "1";
  };
  const colour = () => effect.current?.setColours(veskColours(entry, lookRef.current).map(hexNumber) as [number, number, number, number]);
  useEffect(() => {
    let dead = false;
    queue.add(() => {
      if (dead) return;
      const e = new VeskEffect(fx, entry.kind, Math.max(8, Math.round(176 / entry.cell)), Math.max(6, Math.round(99 / entry.cell)), 1 + entry.kind);
      effect.current = e;
      if (canvas.current) {
        canvas.current.width = e.width;
        canvas.current.height = e.height;
      }
      colour();
      for (let i = 0; i < 100; i++) e.step(1000 / 30);
      paint();
    });
    const offVisible = card.current ? watchVisible(card.current, setVisible) : () => {};
    return () => {
      dead = true;
      offVisible();
      effect.current?.destroy();
      effect.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    colour();
    paint();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [look.veskTint, look.palette, look.custom]);
  const live = hovered || (on && visible && !still);
  useEffect(() => {
    if (!live) return;
    const loop = frameLoop(24 * lookRef.current.veskSpeed, (dt) => {
      effect.current?.step(dt * 1000);
      paint();
    });
    loop.start();
    return () => loop.destroy();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [live, look.veskSpeed]);
  return (
    <button
      ref={card}
      type="button"
      className={`ap-card fx-card${on ? " on" : ""}`}
      aria-pressed={on}
      data-vesk={entry.id}
      aria-label={entry.audio ? `${entry.name} ♪ audio-reactive` : entry.name}
      data-live={live ? "1" : "0"}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onClick={() => updateAppearance({ backdrop: entry.id })}
    >
      <canvas ref={canvas} className={`fx-preview${entry.pixelated ? " pixelated" : ""}`} />
      <span className="ap-name">
        {on ? "(◉)" : "( )"} {entry.name}
        {entry.audio && (
          <span className="ap-audio" title="audio-reactive">
            {" "}♪
          </span>
        )}
      </span>
      <span className="ap-blurb">{entry.blurb}</span>
    </button>
  );
}

function AudioLine({ look }: { look: Appearance }) {
  const engine = useStore(audioEngine);
  const control = useStore(audioControl);
  if (!look.reactToAudio) return null;
  if (!veskEntry(look.backdrop)?.audio) return <p className="hint">Pick a ♪ effect above to use this.</p>;
  const source = control.source;
  const needs = source !== "DEMO" && control.consentFor !== source;
  return (
    <div className="audio-line">
      <span className="hint">
        source {source} · {engine.live ? "LIVE" : engine.status}
      </span>
      {needs && (
        <button type="button" className="btn" onClick={() => grantConsent(source)}>
          START LISTENING ({source})
        </button>
      )}
    </div>
  );
}

function VeskGallery({ look, queue }: { look: Appearance; queue: IdleQueue }) {
  const [fx, setFx] = useState<VeskExports | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let dead = false;
    loadVeskfx().then(
      (m) => !dead && setFx(m),
      (err) => {
        console.error("[veskfx] preview unavailable:", err);
        if (!dead) setFailed(true);
      },
    );
    return () => {
      dead = true;
    };
  }, []);
  return (
    <Panel title="VESK FX · compiled to WebAssembly">
      <p className="hint">
        Simulations written in Vesk, running in this window as WebAssembly. Hover a card to play it live. Click to use it as the backdrop. Effects marked ♪ react to audio and idle gently without it.
      </p>
      {failed && <p className="hint">WebAssembly could not be loaded in this window; Vesk FX backdrops are disabled.</p>}
      {fx && (
        <div className="ap-grid fx">
          {VESK_EFFECTS.map((e) => (
            <VeskCard key={e.id} entry={e} look={look} fx={fx} queue={queue} />
          ))}
        </div>
      )}
      <Slider label="VESK FX SPEED" value={look.veskSpeed} min={0.25} max={2} step={0.05} format={(v) => `${v.toFixed(2)}×`} onchange={(v) => updateAppearance({ veskSpeed: v })} />
      <Toggle checked={look.veskTint} label="USE THEME COLOURS" hint="recolour Vesk FX from the current palette instead of vesk / copper / verdigris" onchange={(v) => updateAppearance({ veskTint: v })} />
      <Toggle
        checked={look.reactToAudio}
        label="REACT TO AUDIO"
        hint="♪ effects follow the Visualizer's selected source (DEMO until you pick another there). Never opens the microphone on its own."
        onchange={(v) => updateAppearance({ reactToAudio: v })}
      />
      <AudioLine look={look} />
    </Panel>
  );
}

/** How many of `count` parts to show: one more after each frame is painted, so the page opens as
 *  several short tasks instead of one long one. */
function useStages(count: number): number {
  const [n, setN] = useState(1);
  useEffect(() => {
    if (n >= count) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const frame = requestAnimationFrame(() => (timer = setTimeout(() => setN((k) => k + 1), 0)));
    return () => {
      cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
    };
  }, [n, count]);
  return n;
}

export function AppearancePage() {
  const look = useStore(appearance);
  const stage = useStages(5);
  const queue = useRef<IdleQueue | null>(null);
  queue.current ??= idleQueue();
  useEffect(() => {
    const q = queue.current;
    return () => {
      q?.destroy();
      queue.current = null;
    };
  }, []);
  const q = queue.current;
  return (
    <div className="appearance-page">
      <PalettePanel look={look} />
      {stage > 1 && (
        <Panel title="BACKDROP">
          <div className="ap-grid backdrops">
            {PLAIN_BACKDROPS.map((b) => (
              <BackdropCard key={b.id} entry={b} look={look} />
            ))}
          </div>
          <p className="hint">Hover a card to play it live. Click to use it as the backdrop.</p>
        </Panel>
      )}
      {stage > 2 && <ShaderGallery look={look} />}
      {stage > 3 && <VeskGallery look={look} queue={q} />}
      {stage > 4 && (
        <>
          <Panel title="LEVELS">
            <Slider label="BACKDROP STRENGTH" value={look.backdropStrength} min={0} max={1} step={0.05} onchange={(v) => updateAppearance({ backdropStrength: v })} />
            <Slider label="SHADER SPEED" value={look.shaderSpeed} min={0.25} max={2} step={0.05} format={(v) => `${v.toFixed(2)}×`} onchange={(v) => updateAppearance({ shaderSpeed: v })} />
            <Slider label="SCANLINES" value={look.scanlines} min={0} max={1} step={0.05} onchange={(v) => updateAppearance({ scanlines: v })} />
          </Panel>
          <Panel title="DISPLAY">
            <Toggle checked={look.crt} label="CRT VIGNETTE" hint="curved-glass shading at the edges" onchange={(v) => updateAppearance({ crt: v })} />
            <Toggle checked={look.hardwareBar} label="HARDWARE BAR" hint="live CPU / RAM / disk / network strip" onchange={(v) => updateAppearance({ hardwareBar: v })} />
            <Toggle checked={look.shaderTint} label="USE THEME COLOURS" hint="recolour the shader from the current palette" onchange={(v) => updateAppearance({ shaderTint: v })} />
            <Toggle checked={look.pauseWhenBusy} label="PAUSE WHILE MODELS WORK" hint="freeze GPU shaders and slow Vesk FX to 15 fps during chats and agent runs" onchange={(v) => updateAppearance({ pauseWhenBusy: v })} />
          </Panel>
        </>
      )}
    </div>
  );
}

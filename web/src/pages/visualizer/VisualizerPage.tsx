// The visualizer: live audio drawn as text art, on the shared frame loop.
import { useEffect, useRef, useState } from "react";
import { noteName } from "../../audio/analysis";
import {
  audioControl,
  audioEngine,
  loadFile,
  micHelp,
  restart,
  setHidden,
  setVizOpen,
  snapshot,
  SOURCES,
  systemHelp,
  togglePlay,
  type Source,
} from "../../audio/engine";
import { frameLoop } from "../../anim/frameLoop";
import { useStore } from "../../client/store";
import { useCssVars } from "../../ui/cssVars";
import { ALL_MODES, EFFECT_MODES, isEffectMode, loadSettings, MODES, RAMPS, saveSettings, type Charset, type ModeId, type TextModeId, type VizSettings } from "./settings";
import { VeskStage } from "./VeskStage";
import { reducedMotion, veskEntry } from "../../backdrop/catalogue";
import { rampFor, TextEngine } from "./textEngine";

const stillFlash = reducedMotion();
const meter = (v: number, n: number) => "█".repeat(Math.round(v * n)).padEnd(n, "░");

function measureCell(fontSize: number): { width: number; aspect: number } {
  const ctx = document.createElement("canvas").getContext("2d");
  const family = getComputedStyle(document.documentElement).getPropertyValue("--mono").trim() || "monospace";
  if (!ctx) return { width: fontSize * 0.6, aspect: 1 / 0.6 };
  ctx.font = `${fontSize}px ${family}`;
  const width = ctx.measureText("M").width || fontSize * 0.6;
  return { width, aspect: fontSize / width };
}

export function VisualizerPage() {
  const engine = useStore(audioEngine);
  const source = useStore(audioControl, (c) => c.source);
  const [settings, setSettings] = useState<VizSettings>(() => loadSettings());
  const settingsRef = useRef(settings);
  const stage = useCssVars<HTMLPreElement>({ "--viz-font": `${settings.fontSize}px` });
  const hud = useRef<HTMLDivElement | null>(null);
  const bar = useRef<HTMLSpanElement | null>(null);
  const fileInput = useRef<HTMLInputElement | null>(null);
  const flash = useRef<HTMLDivElement | null>(null);
  const stageBox = useRef<HTMLElement | null>(null);
  const [stageOnly, setStageOnly] = useState(false);
  const size = useRef({ cols: 80, rows: 24 });

  const change = (patch: Partial<VizSettings>) =>
    setSettings((s) => {
      const next = { ...s, ...patch };
      saveSettings(next);
      return next;
    });
  settingsRef.current = settings;

  // The page drives the engine while it is open; leaving hands it back at once.
  useEffect(() => {
    const onVisibility = () => setHidden(document.hidden);
    document.addEventListener("visibilitychange", onVisibility);
    setVizOpen(true);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
      setVizOpen(false);
    };
  }, []);

  useEffect(() => {
    void restart(source);
  }, [source]);

  // The stage's size in characters.
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const measure = () => {
      const cell = measureCell(settingsRef.current.fontSize);
      const cols = Math.min(400, Math.max(16, Math.floor((el.clientWidth - 16) / cell.width)));
      const rows = Math.min(200, Math.max(6, Math.floor((el.clientHeight - 16) / settingsRef.current.fontSize)));
      size.current = { cols, rows };
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [settings.fontSize]);

  // The frame loop: nothing runs while the document is hidden.
  useEffect(() => {
    const text = new TextEngine();
    let frames = 0;
    let ms = 0;
    const loop = frameLoop(settings.fps, (dt) => {
      const t0 = performance.now();
      const s = settingsRef.current;
      const a = snapshot();
      const effectMode = isEffectMode(s.mode);
      const drawn = effectMode ? { text: "", pulse: 0, level: Math.min(1, a.level * s.gain) } : text.frame(a, { ...s, mode: s.mode as TextModeId }, size.current.cols, size.current.rows, dt);
      if (stage.current && !effectMode) stage.current.textContent = drawn.text;
      // Under reduced motion the flash stays dark.
      if (flash.current) flash.current.style.opacity = String(s.flash && !stillFlash ? drawn.pulse * 0.1 : 0);
      const e = audioEngine.get();
      if (hud.current) {
        const live = e.live;
        hud.current.textContent =
          `LVL ${meter(drawn.level, 10)}  BPM ${live && a.bpm ? Math.round(a.bpm) : "---"}  ` +
          `NOTE ${live ? noteName(a.midi) : "--"}  ${drawn.pulse > 0.5 ? "● " : "○ "}${audioControl.get().source} · ${live ? "LIVE" : e.status}`;
      }
      frames += 1;
      ms = 0.92 * ms + 0.08 * (performance.now() - t0);
      if (bar.current && frames % 4 === 0 && !effectMode) {
        const title = MODES.find((m) => m.id === s.mode)?.title ?? s.mode;
        bar.current.textContent = `${title} · ${size.current.cols}×${size.current.rows} · frame ${frames} · ${ms.toFixed(2)} ms/frame`;
      }
    });
    loop.start();
    return () => loop.destroy();
  }, [settings.fps]);

  const pick = (s: Source) => audioControl.patch({ source: s });

  // Stage only: the stage fills the screen; Escape (the browser's own) leaves, ← / → step modes.
  useEffect(() => {
    const onChange = () => setStageOnly(document.fullscreenElement === stageBox.current && stageBox.current !== null);
    document.addEventListener("fullscreenchange", onChange);
    return () => document.removeEventListener("fullscreenchange", onChange);
  }, []);
  useEffect(() => {
    if (!stageOnly) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
      const at = ALL_MODES.findIndex((m) => m.id === settingsRef.current.mode);
      const next = ALL_MODES[(at + (e.key === "ArrowRight" ? 1 : ALL_MODES.length - 1)) % ALL_MODES.length];
      if (next) change({ mode: next.id });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [stageOnly]);
  const enterStage = () => void stageBox.current?.requestFullscreen?.().catch(() => {});
  const problemHelp =
    engine.problem === "mic"
      ? `${micHelp()} Pick DEMO meanwhile.`
      : engine.problem === "system"
        ? `${systemHelp()} Pick DEMO meanwhile.`
        : engine.problem === "unavailable"
          ? "Pick FILE, or route your audio into a microphone / loopback input and pick MIC."
          : "";
  const mode = ALL_MODES.find((m) => m.id === settings.mode) ?? (ALL_MODES[0] as (typeof ALL_MODES)[number]);
  const effect = veskEntry(settings.mode);

  return (
    <div className="viz">
      <input
        ref={fileInput}
        type="file"
        hidden
        accept="audio/*,.mp3,.wav,.ogg,.m4a,.flac,.aac,.opus"
        onChange={(e) => {
          const f = e.target.files?.[0];
          if (f) void loadFile(f);
        }}
      />
      <p className="viz-hint">
        $ viz --help   pick a source and a mode · tune it · STAGE ONLY goes fullscreen (Esc closes, ←/→ switch mode)
      </p>
      {stageOnly && <p className="viz-hint">◉ playing fullscreen · press Esc there to come back</p>}
      <section className="viz-panel" aria-label="VISUALIZER">
        <div role="group" aria-label="SOURCE" className="viz-row">
          SOURCE{" "}
          {SOURCES.map((s) => (
            <button key={s} type="button" aria-pressed={source === s} onClick={() => pick(s)}>
              {s}
            </button>
          ))}
        </div>
        <div className={engine.problem === "none" ? "viz-status live" : "viz-status warn"} role="status">
          {engine.status}
        </div>
        {source === "FILE" && (
          <div className="viz-row">
            <button type="button" onClick={() => fileInput.current?.click()}>
              {engine.fileName ? "CHANGE FILE…" : "CHOOSE FILE…"}
            </button>
            {engine.fileName && (
              <>
                <button type="button" onClick={togglePlay}>
                  {engine.filePlaying ? "❚❚ PAUSE" : "▶ PLAY"}
                </button>
                <span>♪ {engine.fileName} (loops)</span>
              </>
            )}
          </div>
        )}
        {engine.problem !== "none" && (
          <div className="viz-row">
            <button type="button" onClick={() => void restart(source)}>
              RETRY
            </button>
            {problemHelp && <span>{problemHelp}</span>}
          </div>
        )}
        <div role="group" aria-label="MODE" className="viz-row">
          MODE{" "}
          {MODES.map((m) => (
            <button key={m.id} type="button" title={m.blurb} aria-pressed={settings.mode === m.id} onClick={() => change({ mode: m.id })}>
              {m.title}
            </button>
          ))}
          <span className="viz-group">VESK · AUDIO</span>
          {EFFECT_MODES.map((m) => (
            <button key={m.id} type="button" title={m.blurb} aria-pressed={settings.mode === m.id} onClick={() => change({ mode: m.id as ModeId })}>
              {m.name}
            </button>
          ))}
        </div>
        <label className="viz-row">
          SENSITIVITY {settings.gain.toFixed(2)}x
          <input type="range" min={0.25} max={4} step={0.05} value={settings.gain} onChange={(e) => change({ gain: Number(e.target.value) })} />
        </label>
        <label className="viz-row">
          SMOOTHING {Math.round(settings.smooth * 100)}%
          <input type="range" min={0} max={0.9} step={0.05} value={settings.smooth} onChange={(e) => change({ smooth: Number(e.target.value) })} />
        </label>
        <label className="viz-row">
          BARS {settings.bars}
          <input type="range" min={8} max={128} step={4} value={settings.bars} onChange={(e) => change({ bars: Number(e.target.value) })} />
        </label>
        <label className="viz-row">
          SIZE {settings.fontSize}pt
          <input type="range" min={6} max={18} step={1} value={settings.fontSize} onChange={(e) => change({ fontSize: Number(e.target.value) })} />
        </label>
        <label className="viz-row">
          CHARACTERS{" "}
          <select value={settings.charset} onChange={(e) => change({ charset: e.target.value as Charset })}>
            {Object.keys(RAMPS).map((c) => (
              <option key={c}>{c}</option>
            ))}
          </select>{" "}
          <code>{effect ? "" : rampFor(settings.mode, settings.charset)}</code>
        </label>
        <div role="group" aria-label="COLOUR" className="viz-row">
          COLOUR{" "}
          {(["ACCENT", "GRADIENT", "PLAIN", "HEAT"] as const).map((name, i) => (
            <button key={name} type="button" aria-pressed={settings.colorMode === i} onClick={() => change({ colorMode: i as 0 | 1 | 2 | 3 })}>
              {name}
            </button>
          ))}
        </div>
        <div className="viz-row">
          <label>
            <input type="checkbox" checked={settings.flash} onChange={(e) => change({ flash: e.target.checked })} /> BEAT FLASH
          </label>{" "}
          <label>
            <input type="checkbox" checked={settings.mirror} onChange={(e) => change({ mirror: e.target.checked })} /> MIRROR (symmetric spectrum)
          </label>{" "}
          <label>
            <input type="checkbox" checked={settings.peaks} onChange={(e) => change({ peaks: e.target.checked })} /> PEAK HOLD
          </label>{" "}
          <label>
            FPS CAP{" "}
            <select value={settings.fps} onChange={(e) => change({ fps: Number(e.target.value) === 24 ? 24 : 30 })}>
              <option value={24}>24</option>
              <option value={30}>30</option>
            </select>
          </label>
        </div>
      </section>
      <section className="viz-stage" aria-label="STAGE" ref={stageBox}>
        <div className="viz-bar">
          {stageOnly ? (
            <button type="button" onClick={() => void document.exitFullscreen().catch(() => {})}>
              [ ◧ SHOW CONTROLS ]
            </button>
          ) : (
            <button type="button" onClick={enterStage}>
              [ ◨ STAGE ONLY ]
            </button>
          )}
          <span>{source}</span>
          <span>{mode.blurb}</span> <span ref={bar} />
        </div>
        <div className="viz-screen">
          <pre ref={stage} className={settings.colorMode === 3 ? "viz-text heat" : "viz-text"} hidden={effect !== undefined} />
          {effect && (
            <VeskStage
              entry={effect}
              gain={settings.gain}
              onBar={(t) => {
                if (bar.current) bar.current.textContent = t;
              }}
            />
          )}
          <div ref={flash} className="viz-flash" />
        </div>
        <div ref={hud} className="viz-hud" />
      </section>
    </div>
  );
}

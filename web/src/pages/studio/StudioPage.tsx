// "/studio": animated text art. The EFFECTS tab tunes one of eleven procedural effects, copies a
// frame or exports a 120-frame loop as text or as a self-contained HTML page.

import { useMemo, useRef, useState } from "react";
import { appearance, lightTheme } from "../../appearance/appearance";
import { paletteFor } from "../../appearance/palettes";
import { CHARSETS, defaultSettings, EFFECTS, EffectsEngine, effectInfo, exportHtml, exportText, loopFrames, rampOf, type EffectSettings } from "../../ascii/studio";
import { useStore } from "../../client/store";
import { Panel, Seg, Slider } from "../../ui/components";
import { saveExport } from "./exportLoop";
import { ColourAndFps, StageToolbar } from "./StageControls";
import { CreaturesTab } from "./CreaturesTab";
import { EffectsGallery } from "./EffectsGallery";
import { TripTab } from "./TripTab";
import { TextStage, type StageSize } from "./TextStage";
import "./studio.css";

const HINTS = {
  EFFECTS: "$ studio --help   pick an effect · tune it · copy a frame or export a loop",
  CREATURES: "$ zoo --help   pick a scene or build your own · creatures move on their own",
  TRIP: "$ trip --help   eight full-colour psychedelic modes · hover to steer · go fullscreen",
};
type Tab = keyof typeof HINTS;
const CHARSET_NAMES = [...Object.keys(CHARSETS), "CUSTOM"];

function useNote(): [string, (t: string) => void] {
  const [note, setNote] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  return [
    note,
    (t: string) => {
      setNote(t);
      if (timer.current) clearTimeout(timer.current);
      if (t) timer.current = setTimeout(() => setNote(""), 2500);
    },
  ];
}

export function StudioPage() {
  const [tab, setTab] = useState<Tab>("EFFECTS");
  const [note, setNote] = useNote();
  return (
    <div className="studio-page">
      <div className="studio-head">
        <Seg label="Studio tabs" options={(Object.keys(HINTS) as Tab[]).map((t) => ({ value: t, label: t }))} value={tab} onchange={setTab} />
        <p className="hint studio-hint">{HINTS[tab]}</p>
      </div>
      {tab === "EFFECTS" && <EffectsTab note={note} setNote={setNote} />}
      {tab === "CREATURES" && <CreaturesTab note={note} setNote={setNote} />}
      {tab === "TRIP" && <TripTab />}
    </div>
  );
}

function EffectsTab({ note, setNote }: { note: string; setNote: (t: string) => void }) {
  const [settings, setSettings] = useState<EffectSettings>(() => defaultSettings("ripple"));
  const [fps, setFps] = useState(24);
  const [playing, setPlaying] = useState(true);
  const [step, setStep] = useState(0);
  const engine = useMemo(() => new EffectsEngine(), []);
  const size = useRef<StageSize>({ cols: 80, rows: 24 });
  const lastText = useRef("");
  const look = useStore(appearance);
  const light = useStore(lightTheme);
  const info = effectInfo(settings.kind);
  const patch = (p: Partial<EffectSettings>) => setSettings((s) => ({ ...s, ...p }));

  const produce = (sz: StageSize, advance: boolean) => {
    const out = engine.produce({ ...settings, ...sz }, advance);
    lastText.current = out.text;
    return { ...out, ms: engine.msPerFrame };
  };

  const save = (s: EffectSettings, sz: StageSize, rate: number, ext: "txt" | "html") => {
    const list = loopFrames({ ...s, ...sz }, 120);
    const p = paletteFor(look.palette, look.custom);
    const content = ext === "txt" ? exportText(list) : exportHtml(list, effectInfo(s.kind).title, rate, { light, base: p.base, mint: p.mint });
    return saveExport(`ascii-${s.kind}`, ext, content);
  };
  const exportAs = async (ext: "txt" | "html") => setNote(await save(settings, size.current, fps, ext));
  const [browsing, setBrowsing] = useState<Record<string, EffectSettings> | null>(null);
  // Opening the browser copies the current settings to every effect, each keeping its own kind
  // and default density.
  const browse = () => setBrowsing(Object.fromEntries(EFFECTS.map((e) => [e.id, { ...settings, kind: e.id, density: e.density }])));

  return (
      <div className="studio-body">
        {browsing && (
          <EffectsGallery
            copied={browsing}
            onUse={(s) => setSettings(s)}
            onExport={(s, ext) => save(s, { cols: 80, rows: 24 }, 24, ext)}
            onClose={() => setBrowsing(null)}
          />
        )}
        <Panel title="CONTROLS" className="studio-controls">
          <div className="effect-list" role="listbox" aria-label="Effects">
            {EFFECTS.map((e) => (
              <button
                key={e.id}
                type="button"
                role="option"
                aria-selected={e.id === settings.kind}
                className={`effect-item${e.id === settings.kind ? " on" : ""}`}
                onClick={() => patch({ kind: e.id, density: e.density })}
              >
                {String(e.number).padStart(2, "0")} {e.title}
              </button>
            ))}
          </div>
          <h3 className="effect-title">{info.title}</h3>
          <p className="hint">{info.blurb}</p>
          <button type="button" className="btn ghost" onClick={browse}>
            BROWSE ALL {EFFECTS.length} EFFECTS ▸
          </button>
          <Slider label="SPEED" value={settings.speed} min={0.25} max={3} step={0.05} format={(v) => `${v.toFixed(2)}x`} onchange={(v) => patch({ speed: v })} />
          <Slider label={info.densityLabel} value={settings.density} min={0} max={1} step={0.01} format={(v) => `${Math.round(v * 100)}%`} onchange={(v) => patch({ density: v })} />
          <Slider label="SIZE" value={settings.fontSize} min={6} max={18} step={1} format={(v) => `${v} pt`} onchange={(v) => patch({ fontSize: v })} />
          {info.text && (
            <label className="field-row">
              <span className="label">TEXT</span>
              <input className="field" value={settings.text} onChange={(e) => patch({ text: e.currentTarget.value })} />
            </label>
          )}
          {info.seed && (
            <div className="field-row">
              <label className="label" htmlFor="studio-seed">
                SEED
              </label>
              <input id="studio-seed" className="field" value={settings.seedText} onChange={(e) => patch({ seedText: e.currentTarget.value })} />
              <button type="button" className="btn ghost" title="Random seed" onClick={() => patch({ seedText: String(1 + Math.floor(Math.random() * 999999999)) })}>
                🎲
              </button>
            </div>
          )}
          <div className="field-row">
            <span className="label">CHARACTERS</span>
            <Seg label="CHARACTERS" options={CHARSET_NAMES.map((c) => ({ value: c, label: c }))} value={settings.charset} onchange={(v) => patch({ charset: v })} />
          </div>
          {settings.charset === "CUSTOM" && (
            <input className="field" aria-label="CUSTOM CHARACTERS" placeholder="dark → light" value={settings.customChars} onChange={(e) => patch({ customChars: e.currentTarget.value })} />
          )}
          <code className="ramp">[{rampOf(settings.charset, settings.customChars)}]</code>
          <ColourAndFps colorMode={settings.colorMode} setColorMode={(m) => patch({ colorMode: m as 0 | 1 | 2 })} fps={fps} setFps={setFps} />
        </Panel>
        <Panel title="STAGE" className={`studio-stage colour-${settings.colorMode}`}>
          <StageToolbar playing={playing} setPlaying={setPlaying} onStep={() => setStep((n) => n + 1)} note={note} setNote={setNote} frameText={() => lastText.current} onExport={(ext) => void exportAs(ext)} />
          <TextStage
            label={info.title}
            fontSize={settings.fontSize}
            playing={playing}
            fps={fps}
            settingsKey={JSON.stringify(settings)}
            stepSignal={step}
            produce={produce}
            onSize={(s) => (size.current = s)}
          />
        </Panel>
      </div>
  );
}

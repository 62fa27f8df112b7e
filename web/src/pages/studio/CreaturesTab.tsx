// The studio's CREATURES tab: scenes of the creatures engine, presets, a random scene, counters
// per creature and per user sprite, scenery, water and seed.

import { useEffect, useMemo, useRef, useState } from "react";
import { appearance, lightTheme } from "../../appearance/appearance";
import { paletteFor } from "../../appearance/palettes";
import { CREATURES, CreaturesEngine, EMPTY_SCENE, listSprites, PRESETS, randomScene, SCENERY, type CustomSprite, type Scene } from "../../ascii/creatures";
import { SpriteThumb } from "../../ascii/SpriteThumb";
import { exportHtml, exportText } from "../../ascii/studio";
import { useStore } from "../../client/store";
import { Panel, Slider } from "../../ui/components";
import { saveExport } from "./exportLoop";
import { ColourAndFps, StageToolbar } from "./StageControls";
import { TextStage, type StageSize } from "./TextStage";

const waterLabel = (w: number) => (w <= 0 ? "none" : w >= 1 ? "full" : `${Math.round(w * 100)}%`);

export function zooFrames(scene: Scene, size: StageSize, speed: number, customs: CustomSprite[], count = 120): string[] {
  const e = new CreaturesEngine();
  return Array.from({ length: count }, () => e.produce(scene, size.cols, size.rows, speed / 24, customs));
}

function Counter({ label, title, value, hint, onchange }: { label: string; title: string; value: number; hint?: string; onchange: (n: number) => void }) {
  return (
    <div className="zoo-counter" title={hint}>
      <button type="button" className="btn ghost" aria-label={`Fewer ${title}`} disabled={value <= 0} onClick={() => onchange(Math.max(0, value - 1))}>
        −
      </button>
      <span className="zoo-count">{value}</span>
      <button type="button" className="btn ghost" aria-label={`More ${title}`} disabled={value >= 12} onClick={() => onchange(Math.min(12, value + 1))}>
        +
      </button>
      <span className="zoo-label">{label}</span>
    </div>
  );
}

export function CreaturesTab({ setNote, note }: { setNote: (t: string) => void; note: string }) {
  const [scene, setScene] = useState<Scene>(() => PRESETS[0]!.scene);
  const [name, setName] = useState(PRESETS[0]!.name);
  const [speed, setSpeed] = useState(1);
  const [fontSize, setFontSize] = useState(11);
  const [colorMode, setColorMode] = useState(0);
  const [fps, setFps] = useState(24);
  const [playing, setPlaying] = useState(true);
  const [step, setStep] = useState(0);
  const [customs, setCustoms] = useState<CustomSprite[]>([]);
  const engine = useMemo(() => new CreaturesEngine(), []);
  const size = useRef<StageSize>({ cols: 80, rows: 24 });
  const last = useRef("");
  const look = useStore(appearance);
  const light = useStore(lightTheme);

  useEffect(() => {
    listSprites().then(setCustoms, () => setCustoms([]));
  }, []);

  const change = (next: Scene) => {
    setScene(next);
    setName("Custom");
  };
  const setCount = (id: string, n: number, water: boolean) => {
    const next = { ...scene, counts: { ...scene.counts, [id]: n } };
    if (water && n > 0 && scene.water === 0) next.water = 0.35;
    change(next);
  };
  const setCustom = (s: CustomSprite, n: number) => {
    const next = { ...scene, custom: { ...scene.custom, [s.id]: n } };
    if (s.motion === "swimmer" && n > 0 && scene.water === 0) next.water = 0.35;
    change(next);
  };
  const total = Object.values(scene.counts).reduce((a, b) => a + b, 0);
  const customTotal = Object.values(scene.custom).reduce((a, b) => a + b, 0);

  const exportAs = async (ext: "txt" | "html") => {
    const frames = zooFrames(scene, size.current, speed, customs);
    const p = paletteFor(look.palette, look.custom);
    const content = ext === "txt" ? exportText(frames) : exportHtml(frames, name, fps, { light, base: p.base, mint: p.mint });
    setNote(await saveExport("ascii-zoo", ext, content));
  };

  return (
    <div className="studio-body">
      <Panel title="ZOO" className="studio-controls">
        <div className="effect-list" role="listbox" aria-label="Scenes">
          {PRESETS.map((p) => (
            <button
              key={p.name}
              type="button"
              role="option"
              aria-selected={name === p.name}
              className={`effect-item${name === p.name ? " on" : ""}`}
              onClick={() => {
                setScene(p.scene);
                setName(p.name);
              }}
            >
              {p.name.toUpperCase()} <span className="hint">{p.line}</span>
            </button>
          ))}
        </div>
        <div className="field-row">
          <button
            type="button"
            className="btn ghost"
            onClick={() => {
              setScene(randomScene());
              setName("Random");
            }}
          >
            🎲 RANDOM SCENE
          </button>
          <button
            type="button"
            className="btn ghost"
            onClick={() => {
              setScene(EMPTY_SCENE);
              setName("Custom");
            }}
          >
            CLEAR
          </button>
        </div>
        <Slider label="SPEED" value={speed} min={0.25} max={3} step={0.05} format={(v) => `${v.toFixed(2)}x`} onchange={setSpeed} />
        <Slider label="SIZE" value={fontSize} min={6} max={18} step={1} format={(v) => `${v} pt`} onchange={setFontSize} />
        <div className="label">CREATURES · {total}</div>
        {CREATURES.map((c) => (
          <Counter
            key={c.id}
            label={`${c.icon} ${c.title}`}
            title={c.title}
            value={scene.counts[c.id] ?? 0}
            hint={c.water ? "needs water: raise WATER below" : undefined}
            onchange={(n) => setCount(c.id, n, c.water)}
          />
        ))}
        {customs.length > 0 && (
          <>
            <div className="label">MY SPRITES · {customTotal}</div>
            {customs.map((s) => (
              <div key={s.id} className="zoo-sprite">
                <SpriteThumb sprite={s} live fontSize={7} />
                <Counter label={s.name} title={s.name} value={scene.custom[s.id] ?? 0} onchange={(n) => setCustom(s, n)} />
              </div>
            ))}
          </>
        )}
        <div className="label">SCENERY</div>
        <div className="zoo-scenery">
          {SCENERY.map((s) => (
            <label key={s} className="check">
              <input
                type="checkbox"
                checked={scene.scenery.includes(s)}
                onChange={(e) => change({ ...scene, scenery: e.currentTarget.checked ? [...scene.scenery, s] : scene.scenery.filter((x) => x !== s) })}
              />{" "}
              {s}
            </label>
          ))}
        </div>
        <Slider label="WATER" value={scene.water} min={0} max={1} step={0.05} format={waterLabel} onchange={(v) => change({ ...scene, water: v })} />
        <div className="field-row">
          <span className="label">SEED {scene.seed}</span>
          <button type="button" className="btn ghost" title="Re-roll positions" onClick={() => change({ ...scene, seed: 1 + Math.floor(Math.random() * 999999) })}>
            🎲
          </button>
        </div>
        <ColourAndFps colorMode={colorMode} setColorMode={setColorMode} fps={fps} setFps={setFps} />
      </Panel>
      <Panel title="STAGE" className={`studio-stage colour-${colorMode}`}>
        <StageToolbar playing={playing} setPlaying={setPlaying} onStep={() => setStep((n) => n + 1)} note={note} setNote={setNote} frameText={() => last.current} onExport={(ext) => void exportAs(ext)} />
        <TextStage
          label={name.toUpperCase()}
          fontSize={fontSize}
          playing={playing}
          fps={fps}
          settingsKey={JSON.stringify([scene, customs.length])}
          stepSignal={step}
          produce={(sz, advance) => {
            const text = engine.produce(scene, sz.cols, sz.rows, advance ? speed / 24 : 0, customs);
            last.current = text;
            return { text, frame: engine.frame, ms: engine.msPerFrame };
          }}
          onSize={(s) => (size.current = s)}
        />
      </Panel>
    </div>
  );
}

// The studio's TRIP tab: eight full-colour modes drawn by the GPU through a glyph atlas: the
// ramp's glyphs drawn once into a texture, every cell picking its glyph by brightness and its
// colour by hue.

import { useEffect, useRef, useState } from "react";
import { frameLoop } from "../../anim/frameLoop";
import { TRIP_MODES, TripEngine, type TripInput } from "../../ascii/trip";
import { CHARSETS, rampOf } from "../../ascii/studio";
import { Panel, Seg, Slider, Toggle } from "../../ui/components";

const VERTEX = `attribute vec2 a_pos; varying vec2 v_uv;
void main() { v_uv = vec2(a_pos.x * 0.5 + 0.5, 0.5 - a_pos.y * 0.5); gl_Position = vec4(a_pos, 0.0, 1.0); }`;
const FRAGMENT = `precision mediump float; varying vec2 v_uv;
uniform sampler2D u_atlas; uniform sampler2D u_cells; uniform vec2 u_grid; uniform float u_glyphs;
vec3 hsv(float h) { vec3 k = clamp(abs(mod(h * 6.0 + vec3(0.0, 4.0, 2.0), 6.0) - 3.0) - 1.0, 0.0, 1.0); return mix(vec3(1.0), k, 0.85); }
void main() {
  vec2 g = v_uv * u_grid; vec2 cell = floor(g); vec2 inside = fract(g);
  vec4 c = texture2D(u_cells, (cell + 0.5) / u_grid);
  float gi = floor(c.r * (u_glyphs - 1.0) + 0.5);
  float a = texture2D(u_atlas, vec2((gi + inside.x) / u_glyphs, inside.y)).a;
  gl_FragColor = vec4(hsv(c.g) * a * (0.35 + 0.65 * c.r), 1.0);
}`;

interface Gpu {
  gl: WebGLRenderingContext;
  atlas: WebGLTexture;
  cells: WebGLTexture;
  at: Record<string, WebGLUniformLocation | null>;
}

function makeGpu(canvas: HTMLCanvasElement): Gpu {
  const gl = canvas.getContext("webgl", { antialias: false, alpha: false }) as WebGLRenderingContext | null;
  if (!gl) throw new Error("no WebGL context");
  const sh = (type: number, text: string) => {
    const s = gl.createShader(type) as WebGLShader;
    gl.shaderSource(s, text);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) ?? "compile failed");
    return s;
  };
  const p = gl.createProgram() as WebGLProgram;
  gl.attachShader(p, sh(gl.VERTEX_SHADER, VERTEX));
  gl.attachShader(p, sh(gl.FRAGMENT_SHADER, FRAGMENT));
  gl.bindAttribLocation(p, 0, "a_pos");
  gl.linkProgram(p);
  if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p) ?? "link failed");
  gl.useProgram(p);
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  const tex = () => {
    const t = gl.createTexture() as WebGLTexture;
    gl.bindTexture(gl.TEXTURE_2D, t);
    for (const [k, v] of [[gl.TEXTURE_MIN_FILTER, gl.NEAREST], [gl.TEXTURE_MAG_FILTER, gl.NEAREST], [gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE], [gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE]]) gl.texParameteri(gl.TEXTURE_2D, k as number, v as number);
    return t;
  };
  const at: Gpu["at"] = {};
  for (const u of ["u_atlas", "u_cells", "u_grid", "u_glyphs"]) at[u] = gl.getUniformLocation(p, u);
  return { gl, atlas: tex(), cells: tex(), at };
}

export function TripTab() {
  const [mode, setMode] = useState(0);
  const [autoCycle, setAutoCycle] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [colourFlow, setColourFlow] = useState(1);
  const [fontSize, setFontSize] = useState(11);
  const [charset, setCharset] = useState("CLASSIC");
  const [customChars, setCustomChars] = useState(" .oO@");
  const [bold, setBold] = useState(true);
  const [glow, setGlow] = useState(true);
  const [playing, setPlaying] = useState(true);
  const [fps, setFps] = useState(30);
  const [fullscreen, setFullscreen] = useState(false);
  const [error, setError] = useState("");
  const [bar, setBar] = useState("");
  const stage = useRef<HTMLDivElement | null>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const engine = useRef(new TripEngine());
  const input = useRef<TripInput>({ px: 0, py: 0, down: false });
  const state = useRef({ playing, speed, colourFlow, autoCycle });
  state.current = { playing, speed, colourFlow, autoCycle };
  const ramp = rampOf(charset, customChars);

  useEffect(() => engine.current.setMode(mode), [mode]);

  useEffect(() => {
    const c = canvas.current;
    const box = stage.current;
    if (!c || !box) return;
    let gpu: Gpu;
    try {
      gpu = makeGpu(c);
    } catch (e) {
      setError(`WebGL is not available in this window, so TRIP cannot draw. (${e instanceof Error ? e.message : String(e)})`);
      return;
    }
    const { gl } = gpu;
    const glyphs = [...ramp];
    const dpr = Math.min(3, window.devicePixelRatio || 1);
    const atlas = document.createElement("canvas");
    const actx = atlas.getContext("2d") as CanvasRenderingContext2D;
    const font = `${bold ? "bold " : ""}${fontSize * dpr}px monospace`;
    actx.font = font;
    const cw = Math.max(1, Math.ceil(actx.measureText("M").width));
    const ch = Math.max(1, Math.ceil(fontSize * 1.2 * dpr));
    atlas.width = cw * glyphs.length;
    atlas.height = ch;
    actx.font = font;
    actx.textBaseline = "middle";
    actx.fillStyle = "#fff";
    glyphs.forEach((g, i) => actx.fillText(g, i * cw, ch / 2));
    gl.bindTexture(gl.TEXTURE_2D, gpu.atlas);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, atlas);
    let cols = 8;
    let rows = 4;
    let data = new Uint8Array(cols * rows * 4);
    const size = () => {
      cols = Math.min(420, Math.max(8, Math.floor((box.clientWidth * dpr) / cw)));
      rows = Math.min(220, Math.max(4, Math.floor((box.clientHeight * dpr) / ch)));
      c.width = cols * cw;
      c.height = rows * ch;
      data = new Uint8Array(cols * rows * 4);
      engine.current.resize(cols, rows);
    };
    size();
    const ro = new ResizeObserver(size);
    ro.observe(box);
    let frames = 0;
    let second = performance.now();
    let shownFps = 0;
    let ms = 0;
    const loop = frameLoop(fps, (dt) => {
      const t0 = performance.now();
      const s = state.current;
      const e = engine.current;
      e.step(dt, s.playing, s.speed, s.colourFlow, s.autoCycle, input.current);
      if (s.autoCycle && e.mode !== modeRef.current) {
        modeRef.current = e.mode;
        setMode(e.mode);
      }
      for (let i = 0; i < cols * rows; i++) {
        data[i * 4] = Math.round((e.bright[i] as number) * 255);
        data[i * 4 + 1] = Math.round((e.hue[i] as number) * 255);
        data[i * 4 + 3] = 255;
      }
      gl.viewport(0, 0, c.width, c.height);
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, gpu.atlas);
      gl.uniform1i(gpu.at.u_atlas as WebGLUniformLocation, 0);
      gl.activeTexture(gl.TEXTURE1);
      gl.bindTexture(gl.TEXTURE_2D, gpu.cells);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, cols, rows, 0, gl.RGBA, gl.UNSIGNED_BYTE, data);
      gl.uniform1i(gpu.at.u_cells as WebGLUniformLocation, 1);
      gl.uniform2f(gpu.at.u_grid as WebGLUniformLocation, cols, rows);
      gl.uniform1f(gpu.at.u_glyphs as WebGLUniformLocation, glyphs.length);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      frames++;
      ms = ms === 0 ? performance.now() - t0 : 0.9 * ms + 0.1 * (performance.now() - t0);
      const now = performance.now();
      if (now - second >= 1000) {
        shownFps = Math.round((frames * 1000) / (now - second));
        frames = 0;
        second = now;
        const title = TRIP_MODES[e.mode]?.title ?? "";
        setBar(`${title}${s.autoCycle ? " · AUTO" : ""} · ${cols}×${rows} · ${shownFps} fps · ${ms.toFixed(2)} ms/frame`);
      }
    });
    loop.start();
    return () => {
      loop.destroy();
      ro.disconnect();
      gl.getExtension("WEBGL_lose_context")?.loseContext();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ramp, bold, fontSize, fps]);
  const modeRef = useRef(mode);
  modeRef.current = mode;

  // Fullscreen: keys work only there; leaving the browser's fullscreen or the page ends it.
  useEffect(() => {
    const onChange = () => setFullscreen(document.fullscreenElement === stage.current && stage.current !== null);
    document.addEventListener("fullscreenchange", onChange);
    return () => {
      document.removeEventListener("fullscreenchange", onChange);
      if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
    };
  }, []);
  useEffect(() => {
    if (!fullscreen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === " ") setPlaying((p) => !p);
      else if (e.key === "ArrowRight") pick((modeRef.current + 1) % 8);
      else if (e.key === "ArrowLeft") pick((modeRef.current + 7) % 8);
      else if (/^[1-8]$/.test(e.key)) pick(Number(e.key) - 1);
      else if (e.key === "c" || e.key === "C") setAutoCycle((a) => !a);
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [fullscreen]);

  // Choosing a mode turns auto-cycle off.
  const pick = (m: number) => {
    setAutoCycle(false);
    setMode(m);
  };

  return (
    <div className="studio-body">
      <Panel title="CONTROLS" className="studio-controls">
        <div className="effect-list" role="listbox" aria-label="Modes">
          {TRIP_MODES.map((m, i) => (
            <button key={m.title} type="button" role="option" aria-selected={!autoCycle && mode === i} className={`effect-item${!autoCycle && mode === i ? " on" : ""}`} title={m.blurb} onClick={() => pick(i)}>
              {i + 1} {m.title}
            </button>
          ))}
        </div>
        <Slider label="SPEED" value={speed} min={0.1} max={3} step={0.05} format={(v) => `${v.toFixed(2)}x`} onchange={setSpeed} />
        <Slider label="COLOUR FLOW" value={colourFlow} min={0} max={3} step={0.05} format={(v) => (v < 0.01 ? "frozen" : `${v.toFixed(2)}x`)} onchange={setColourFlow} />
        <Slider label="SIZE" value={fontSize} min={6} max={18} step={1} format={(v) => `${v} pt`} onchange={setFontSize} />
        <div className="field-row">
          <span className="label">CHARACTERS</span>
          <Seg label="CHARACTERS" options={[...Object.keys(CHARSETS), "CUSTOM"].map((c) => ({ value: c, label: c }))} value={charset} onchange={setCharset} />
        </div>
        {charset === "CUSTOM" && <input className="field" aria-label="CUSTOM CHARACTERS" placeholder="dark → light" value={customChars} onChange={(e) => setCustomChars(e.currentTarget.value)} />}
        <code className="ramp">[{ramp}]</code>
        <Toggle checked={bold} label="BOLD GLYPHS" onchange={setBold} />
        <Toggle checked={glow} label="GLOW" onchange={setGlow} />
        <div className="field-row">
          <span className="label">FPS CAP</span>
          <Seg label="FPS CAP" options={["20", "30", "60"].map((f) => ({ value: f, label: f }))} value={String(fps)} onchange={(v) => setFps(Number(v))} />
        </div>
        <p className="hint">Hover to steer · drag to seed TURING · fullscreen: Esc closes, ←/→ or 1–8 switch, space pauses, C auto-cycles</p>
      </Panel>
      <Panel title="STAGE" className="studio-stage">
        <div className="studio-toolbar">
          <button type="button" className="btn" onClick={() => setPlaying((p) => !p)}>
            {playing ? "[ ❚❚ PAUSE ]" : "[ ▶ PLAY ]"}
          </button>
          <button type="button" className="btn ghost" aria-pressed={autoCycle} onClick={() => setAutoCycle((a) => !a)}>
            {autoCycle ? "AUTO-CYCLE ✓" : "AUTO-CYCLE"}
          </button>
          <button type="button" className="btn ghost" onClick={() => void stage.current?.requestFullscreen?.().catch(() => {})}>
            ⛶ FULLSCREEN
          </button>
          {fullscreen && <span className="studio-note">◉ playing fullscreen · press Esc there to come back</span>}
        </div>
        <div className="stage-bar">
          <span className="stage-stats">{bar}</span>
        </div>
        <div
          ref={stage}
          className={`trip-stage${glow ? " glow" : ""}`}
          onPointerMove={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            input.current.px = (e.clientX - r.left - r.width / 2) / r.height;
            input.current.py = (e.clientY - r.top - r.height / 2) / r.height;
          }}
          onPointerDown={() => (input.current.down = true)}
          onPointerUp={() => (input.current.down = false)}
          onPointerLeave={() => (input.current.down = false)}
        >
          {error ? <p className="hint">{error}</p> : <canvas ref={canvas} className="trip-canvas" aria-label={`TRIP: ${TRIP_MODES[mode]?.title}`} />}
        </div>
      </Panel>
    </div>
  );
}

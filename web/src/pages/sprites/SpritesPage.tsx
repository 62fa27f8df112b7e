// The sprite lab: ASCII creatures drawn frame by frame on a grid, or sketched by a model, saved
// as the user's sprites for the studio's scenes.

import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { useBlocker, useNavigate } from "react-router";
import { frameLoop } from "../../anim/frameLoop";
import { CREATURE_ART } from "../../ascii/creatureArt";
import { CREATURES, deleteSprite, listSprites, mirrorFrame, saveSprite, trackOf, type CustomSprite } from "../../ascii/creatures";
import { SpriteThumb } from "../../ascii/SpriteThumb";
import { chatCancel, chatSend } from "../../client/core";
import { call, channel, errorText } from "../../client/index";
import { useStore } from "../../client/store";
import { loadModelChoices, modelStatus } from "../../client/stores";
import { Panel, Spinner } from "../../ui/components";
import { useCssVars } from "../../ui/cssVars";
import { ConfirmDialog } from "../../ui/Dialog";
import { Gallery } from "../../ui/Gallery";
import { useAlive } from "../useAlive";
import { spriteSlug } from "./slug";
import {
  applyDrawing,
  blankFrame,
  browserItems,
  CLAUDE,
  copyName,
  defaultBrain,
  drawOptions,
  drawPrompt,
  drewStatus,
  flipFrame,
  fromCreature,
  fromStored,
  LAB_MOTIONS,
  MAX_H,
  MAX_W,
  MIN_H,
  MIN_W,
  newDoc,
  paintCell,
  previewCaption,
  previewIndex,
  readDrawing,
  resizeDoc,
  RETRY_LINE,
  savingForm,
  shiftFrame,
  spriteNumbers,
  thumbFont,
  TRACKS,
  UNDO_LIMIT,
  unsavedText,
  walkAt,
  type DrawStyle,
  type Grid,
  type LabMotion,
  type SpriteDoc,
  type SpriteItem,
  type Track,
} from "./spriteLab";
import "../studio/studio.css";
import "./sprites.css";

const BRUSHES = [..."/\\|_-=()[]<>oO0@#*+.,'`~^v:;!\"%&$?{}wWVAMxXiIl▀▄█░▒▓▌▐■□●○◆▲▼"];
const CELL_W = 20;
const CELL_H = 28;
const FINAL_EVENT_WAIT_MS = 5000;

type Tool = "pencil" | "eraser" | "row";
type SaveResult = "saved" | "clash" | "failed" | "unnamed";
type Dialog =
  | { kind: "clash"; slug: string }
  | { kind: "delete"; sprite: CustomSprite; title?: string }
  | { kind: "unsaved"; then: () => void; stay?: () => void };

const cssVar = (name: string, fallback: string) => getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;

function GridCanvas({
  frame,
  under,
  cursor,
  onPress,
  onDrag,
  onKey,
}: {
  frame: Grid;
  under: Grid | null;
  cursor: { r: number; c: number } | null;
  onPress: (r: number, c: number, erase: boolean) => void;
  onDrag: (r: number, c: number, erase: boolean) => void;
  onKey: (e: KeyboardEvent<HTMLCanvasElement>) => void;
}) {
  const h = frame.length;
  const w = frame[0]?.length ?? 0;
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const size = useCssVars<HTMLCanvasElement>({ width: `${w * CELL_W}px`, height: `${h * CELL_H}px` });
  const last = useRef("");

  useEffect(() => {
    const el = canvas.current;
    const g = el?.getContext("2d");
    if (!el || !g) return;
    const dpr = window.devicePixelRatio || 1;
    el.width = w * CELL_W * dpr;
    el.height = h * CELL_H * dpr;
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w * CELL_W, h * CELL_H);
    g.fillStyle = "rgba(0,0,0,0.35)";
    g.fillRect(0, 0, w * CELL_W, h * CELL_H);
    for (let r = 0; r <= h; r++) {
      g.fillStyle = `rgba(255,255,255,${r % 2 ? 0.05 : 0.1})`;
      g.fillRect(0, r * CELL_H, w * CELL_W, 1);
    }
    for (let c = 0; c <= w; c++) {
      g.fillStyle = `rgba(255,255,255,${c % 4 ? 0.05 : 0.1})`;
      g.fillRect(c * CELL_W, 0, 1, h * CELL_H);
    }
    if (cursor) {
      g.globalAlpha = 0.22;
      g.fillStyle = cssVar("--cyan", "#4DB8A2");
      g.fillRect(cursor.c * CELL_W, cursor.r * CELL_H, CELL_W, CELL_H);
      g.globalAlpha = 1;
    }
    g.textAlign = "center";
    g.textBaseline = "middle";
    const draw = (grid: Grid, colour: string, alpha: number, font: string) => {
      g.globalAlpha = alpha;
      g.fillStyle = colour;
      g.font = font;
      grid.forEach((row, r) => row.forEach((ch, c) => ch !== " " && g.fillText(ch, c * CELL_W + CELL_W / 2, r * CELL_H + CELL_H / 2)));
      g.globalAlpha = 1;
    };
    if (under) draw(under, cssVar("--violet", "#FFD166"), 0.35, "17px monospace");
    draw(frame, cssVar("--mint", "#FF6F2C"), 1, "bold 17px monospace");
  }, [frame, under, cursor, w, h]);

  const cell = (e: PointerEvent<HTMLCanvasElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const c = Math.floor(((e.clientX - box.left) / box.width) * w);
    const r = Math.floor(((e.clientY - box.top) / box.height) * h);
    return r >= 0 && r < h && c >= 0 && c < w ? { r, c } : null;
  };
  return (
    <canvas
      ref={(el) => {
        canvas.current = el;
        size.current = el;
      }}
      className="sprite-grid"
      tabIndex={0}
      role="img"
      aria-label="Sprite grid"
      onContextMenu={(e) => e.preventDefault()}
      onPointerDown={(e) => {
        const at = cell(e);
        if (!at) return;
        e.currentTarget.focus();
        e.currentTarget.setPointerCapture?.(e.pointerId);
        last.current = `${at.r},${at.c}`;
        onPress(at.r, at.c, e.button === 2 || e.altKey);
      }}
      onPointerMove={(e) => {
        if (!e.buttons) return;
        const at = cell(e);
        if (!at || last.current === `${at.r},${at.c}`) return;
        last.current = `${at.r},${at.c}`;
        onDrag(at.r, at.c, (e.buttons & 2) !== 0 || e.altKey);
      }}
      onKeyDown={onKey}
    />
  );
}

function Preview({ doc, track, walk }: { doc: SpriteDoc; track: Track; walk: boolean }) {
  const [t, setT] = useState(0);
  useEffect(() => {
    const loop = frameLoop(30, (_dt, time) => setT(time / 1000));
    loop.start();
    return () => loop.destroy();
  }, []);
  const frames = doc.tracks[track] ?? doc.tracks.move ?? [];
  const lines = (frames[previewIndex(t, doc.fps, frames.length)] ?? blankFrame(doc.w, doc.h)).map((r) => r.join(""));
  const at = walk ? walkAt(t, doc.w, doc.facesRight) : { col: Math.floor((40 - doc.w) / 2), mirrored: false };
  const shown = at.mirrored ? mirrorFrame(lines) : lines;
  const pad = " ".repeat(Math.max(0, at.col));
  return (
    <>
      <pre className="sprite-preview" aria-label="Preview">
        {shown.map((l) => [...(pad + l)].slice(0, 40).join("")).join("\n") + "\n" + "▔".repeat(40)}
      </pre>
      <p className="hint">{previewCaption(track, frames.length, doc.fps)}</p>
    </>
  );
}

function Stepper({ label, value, min, max, less, more, onchange }: { label: string; value: number; min: number; max: number; less: string; more: string; onchange: (n: number) => void }) {
  return (
    <span className="sprite-stepper">
      <span className="label">{label}</span>
      <button type="button" className="btn ghost" aria-label={less} disabled={value <= min} onClick={() => onchange(value - 1)}>
        −
      </button>
      <span>{value}</span>
      <button type="button" className="btn ghost" aria-label={more} disabled={value >= max} onClick={() => onchange(value + 1)}>
        +
      </button>
    </span>
  );
}

export function SpritesPage() {
  const alive = useAlive();
  const navigate = useNavigate();
  const [doc, setDocState] = useState<SpriteDoc>(newDoc);
  const docRef = useRef(doc);
  const [saved, setSaved] = useState(() => JSON.stringify(newDoc()));
  const [stored, setStored] = useState<CustomSprite[]>([]);
  const [track, setTrack] = useState<Track>("move");
  const [frameNo, setFrameNo] = useState(0);
  const [tool, setTool] = useState<Tool>("pencil");
  const [brush, setBrush] = useState("#");
  const [onion, setOnion] = useState(true);
  const [walk, setWalk] = useState(true);
  const [cursor, setCursor] = useState<{ r: number; c: number } | null>(null);
  const [undo, setUndo] = useState<string[]>([]);
  const [status, setStatus] = useState("");
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [browsing, setBrowsing] = useState(false);
  const [presets, setPresets] = useState(false);
  // Drawing with a model.
  const [prompt, setPrompt] = useState("");
  const [dw, setDw] = useState(16);
  const [dh, setDh] = useState(6);
  const [dn, setDn] = useState(2);
  const [style, setStyle] = useState<DrawStyle>("pixel");
  const [brain, setBrain] = useState<string | null>(null);
  const [drawing, setDrawing] = useState(false);
  const [drawError, setDrawError] = useState("");
  const [raw, setRaw] = useState("");
  const drawNo = useRef(0);
  const running = useRef<{ chatId: string | null } | null>(null);
  const choices = useStore(modelStatus).choices;

  const setDoc = (next: SpriteDoc) => {
    docRef.current = next;
    setDocState(next);
  };
  const dirty = JSON.stringify(doc) !== saved;
  const frames = doc.tracks[track] ?? doc.tracks.move!;
  const frame = frames[Math.min(frameNo, frames.length - 1)]!;
  const clash = (d: SpriteDoc) => {
    const id = spriteSlug(d.name);
    return stored.some((s) => s.id === id) && d.id !== id;
  };

  const reload = useCallback(async () => {
    try {
      const list = await listSprites();
      if (alive.current) setStored(list);
      return list;
    } catch (e) {
      if (alive.current) setStatus(`could not read sprites: ${errorText(e)}`);
      return null;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    void reload();
    void loadModelChoices().then(() => alive.current && setBrain((b) => b ?? defaultBrain(modelStatus.get().choices)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reload]);
  useEffect(() => {
    if (!status) return;
    const t = setTimeout(() => alive.current && setStatus(""), 3000);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [status]);
  useEffect(() => {
    if (!dirty) return;
    const onLeave = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener("beforeunload", onLeave);
    return () => window.removeEventListener("beforeunload", onLeave);
  }, [dirty]);
  const blocker = useBlocker(({ currentLocation, nextLocation }) => dirty && currentLocation.pathname !== nextLocation.pathname);
  useEffect(() => {
    if (blocker.state === "blocked") setDialog({ kind: "unsaved", then: () => blocker.proceed(), stay: () => blocker.reset() });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [blocker.state]);

  // ---- editing ----

  const snapshot = () => {
    // Taken now: the updater runs at the next render, after the change it guards.
    const before = JSON.stringify(docRef.current);
    setUndo((u) => [...u, before].slice(-UNDO_LIMIT));
  };
  const edit = (change: (d: SpriteDoc) => SpriteDoc, snap = true) => {
    if (snap) snapshot();
    setDoc(change(docRef.current));
  };
  const editFrame = (change: (f: Grid) => Grid, snap = true) =>
    edit((d) => {
      const list = d.tracks[track] ?? d.tracks.move!;
      const i = Math.min(frameNo, list.length - 1);
      return { ...d, tracks: { ...d.tracks, [track]: list.map((f, k) => (k === i ? change(f) : f)) } };
    }, snap);
  const setFrames = (t: Track, list: Grid[] | undefined, at: number) => {
    edit((d) => {
      const tracks = { ...d.tracks };
      if (list) tracks[t] = list;
      else delete tracks[t];
      return { ...d, tracks };
    });
    setTrack(list ? t : "move");
    setFrameNo(list ? at : 0);
  };
  const undoLast = () => {
    const last = undo[undo.length - 1];
    if (!last) return;
    const prev = JSON.parse(last) as SpriteDoc;
    setUndo((u) => u.slice(0, -1));
    setDoc(prev);
    const t = prev.tracks[track] ? track : "move";
    setTrack(t);
    setFrameNo((n) => Math.min(n, (prev.tracks[t]?.length ?? 1) - 1));
  };
  const paint = (r: number, c: number, erase: boolean, snap: boolean) => {
    const ch = erase || tool === "eraser" ? " " : brush;
    editFrame((f) => paintCell(f, r, c, ch, tool === "row"), snap);
  };
  const chooseBrush = (ch: string) => {
    setBrush(ch);
    if (tool === "eraser") setTool("pencil");
  };
  const resize = (w: number, h: number) => edit((d) => resizeDoc(d, Math.min(MAX_W, Math.max(MIN_W, w)), Math.min(MAX_H, Math.max(MIN_H, h))));

  const onGridKey = (e: KeyboardEvent<HTMLCanvasElement>) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "z") {
      e.preventDefault();
      undoLast();
      return;
    }
    if (!cursor || e.ctrlKey || e.metaKey) return;
    const move = (r: number, c: number) => setCursor({ r: Math.min(doc.h - 1, Math.max(0, r)), c: Math.min(doc.w - 1, Math.max(0, c)) });
    const arrows: Record<string, [number, number]> = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
    const step = arrows[e.key];
    if (step) move(cursor.r + step[0], cursor.c + step[1]);
    else if (e.key === "Enter") move(cursor.r + 1, 0);
    else if (e.key === "Backspace") {
      editFrame((f) => paintCell(f, cursor.r, cursor.c, " ", false));
      move(cursor.r, cursor.c - 1);
    } else if (e.key === "Escape") setCursor(null);
    else if ([...e.key].length === 1) {
      editFrame((f) => paintCell(f, cursor.r, cursor.c, e.key, false));
      move(cursor.r, cursor.c + 1);
    } else return;
    e.preventDefault();
  };

  // ---- the library ----

  const load = (next: SpriteDoc, savedCopy: SpriteDoc) => {
    setDoc(next);
    setSaved(JSON.stringify(savedCopy));
    setUndo([]);
    setTrack("move");
    setFrameNo(0);
    setCursor(null);
  };
  const guard = (then: () => void) => (dirty ? setDialog({ kind: "unsaved", then }) : then());
  const openStored = (s: CustomSprite) => {
    const d = fromStored(s);
    load(d, d);
  };
  const openCreature = (id: string) => {
    const c = CREATURES.find((x) => x.id === id);
    const art = CREATURE_ART[id];
    if (c && art) load(fromCreature(c, art), newDoc());
  };

  const save = async (overwrite = false): Promise<SaveResult> => {
    const d = docRef.current;
    if (!d.name.trim()) {
      setStatus("name the sprite before saving");
      return "unnamed";
    }
    if (!overwrite && clash(d)) return "clash";
    const form = savingForm(d);
    try {
      await saveSprite(form);
      const done = { ...docRef.current, id: form.id };
      setDoc(done);
      setSaved(JSON.stringify(done));
      setStatus(`saved as ${form.id}.json`);
      await reload();
      return "saved";
    } catch (e) {
      setStatus(`save failed: ${errorText(e)}`);
      return "failed";
    }
  };
  const saveButton = async () => {
    if ((await save()) === "clash") setDialog({ kind: "clash", slug: spriteSlug(docRef.current.name) });
  };

  const saveCopy = async (form: CustomSprite) => {
    try {
      await saveSprite(form);
      await reload();
      return true;
    } catch {
      setStatus("duplicate failed");
      return false;
    }
  };
  const duplicate = (s: CustomSprite) => saveCopy({ ...s, ...copyName(s.name, stored.map((x) => x.id)) });
  const duplicateCreature = async (id: string) => {
    const c = CREATURES.find((x) => x.id === id);
    const art = CREATURE_ART[id];
    if (!c || !art) return false;
    const form = savingForm(fromCreature(c, art));
    return stored.some((s) => s.id === form.id) ? duplicate(form) : saveCopy(form);
  };
  const remove = async (s: CustomSprite) => {
    setDialog(null);
    try {
      await deleteSprite(s.id);
      if (docRef.current.id === s.id) setDoc({ ...docRef.current, id: null });
    } catch (e) {
      setStatus(`delete failed: ${errorText(e)}`);
    }
    await reload();
  };

  const sendToStudio = async () => {
    const d = docRef.current;
    if (dirty && d.name.trim() && !clash(d) && (await save()) !== "saved") return;
    navigate("/studio");
  };

  // ---- drawing with a model ----

  const ask = async (system: string, user: string, chatId: string | null): Promise<string> => {
    if (!chatId) return call<string>("sprites_ask_claude", { prompt: `${system}\n\n${user}` });
    let text = "";
    let thinking = "";
    let failed = "";
    let ended = () => {};
    const finished = new Promise<void>((r) => (ended = r));
    const ch = channel<{ type?: string; text?: string; message?: string }>((ev) => {
      if (ev.type === "token") text += ev.text ?? "";
      else if (ev.type === "thinking") thinking += ev.text ?? "";
      else if (ev.type === "error") failed = ev.message ?? "error";
      if (ev.type === "done" || ev.type === "error") ended();
    });
    try {
      await chatSend(chatId, brain ?? "", [{ role: "system", content: system }, { role: "user", content: user }], drawOptions(brain ?? ""), ch);
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([finished, new Promise<void>((r) => (timer = setTimeout(r, FINAL_EVENT_WAIT_MS)))]);
      clearTimeout(timer);
    } finally {
      ch.close();
    }
    if (failed) throw new Error(failed);
    return text || thinking;
  };

  const draw = async () => {
    const subject = prompt.trim();
    if (!subject || drawing || !brain) return;
    const mine = ++drawNo.current;
    const chatId = brain === CLAUDE ? null : `sprite-${crypto.randomUUID()}`;
    running.current = { chatId };
    setDrawing(true);
    setDrawError("");
    setRaw("");
    const { system, user } = drawPrompt(style, subject, dw, dh, dn);
    const outputs: string[] = [];
    let made: string[][] = [];
    try {
      for (let attempt = 0; attempt < 2 && made.length === 0; attempt++) {
        const answer = await ask(system, attempt ? `${user}\n${RETRY_LINE}` : user, chatId);
        if (mine !== drawNo.current) return;
        outputs.push(answer);
        made = readDrawing(answer, style, dw, dh, dn);
      }
    } catch (e) {
      if (mine !== drawNo.current || !alive.current) return;
      setDrawError(errorText(e));
    }
    if (mine !== drawNo.current || !alive.current) return;
    setDrawing(false);
    running.current = null;
    setRaw(outputs.join("\n\n--- RETRY ---\n"));
    if (made.length === 0) {
      if (outputs.length === 2) setDrawError("The model did not return a usable sprite (two attempts).");
      return;
    }
    edit((d) => applyDrawing(d, made, dw, dh, subject));
    setTrack("move");
    setFrameNo(0);
    setStatus(drewStatus(made.length));
  };
  const stop = () => {
    const r = running.current;
    drawNo.current++;
    running.current = null;
    setDrawing(false);
    setStatus("stopped");
    if (!r) return;
    void (r.chatId ? chatCancel(r.chatId) : call("sprites_cancel_claude")).catch(() => {});
  };

  // ---- the creature browser ----

  const items = useMemo(() => {
    const catalogue = CREATURES.filter((c) => CREATURE_ART[c.id]).map((c) => ({ creature: c, art: CREATURE_ART[c.id]! }));
    return browserItems(catalogue, stored, spriteNumbers(stored.map((s) => s.id)));
  }, [stored]);

  const brainChoice = choices.find((c) => c.id === brain);
  const localChoices = choices.filter((c) => c.source === "local");
  const cloudGroups = [...new Set(choices.filter((c) => c.source === "cloud").map((c) => c.provider_name))];
  const under = onion && frames.length > 1 ? frames[frameNo === 0 ? frames.length - 1 : frameNo - 1]! : null;
  const canDelete = !(track === "move" && frames.length === 1);

  return (
    <div className="sprites-page">
      <p className="hint sprite-help">
        <span className="label">$ sprite --help</span> draw on the grid · or describe a creature and let a model sketch it · save, then add it in ASCII Studio
      </p>
      <div className="sprite-columns">
        <Panel title="LIBRARY" className="sprite-library">
          <div className="field-row">
            <button type="button" className="btn ghost" onClick={() => guard(() => load(newDoc(), newDoc()))}>
              + NEW
            </button>
            <button type="button" className="btn ghost" title="Copy a built-in creature into the editor as a new sprite" aria-expanded={presets} onClick={() => setPresets((p) => !p)}>
              PRESET ▾
            </button>
            <button type="button" className="btn ghost" title="Browse every creature with live previews" onClick={() => setBrowsing(true)}>
              BROWSE ALL ▸
            </button>
          </div>
          {presets && (
            <div className="sprite-presets" role="menu">
              {CREATURES.filter((c) => CREATURE_ART[c.id]).map((c) => (
                <button
                  key={c.id}
                  type="button"
                  role="menuitem"
                  className="btn ghost"
                  onClick={() => {
                    setPresets(false);
                    guard(() => openCreature(c.id));
                  }}
                >
                  {c.icon} {c.title}
                </button>
              ))}
            </div>
          )}
          <div className="label">MY SPRITES · {stored.length}</div>
          {stored.length === 0 && <p className="hint">none yet. draw one, or start from a preset.</p>}
          {stored.map((s) => (
            <div key={s.id} className={`sprite-row${doc.id === s.id ? " on" : ""}`} aria-current={doc.id === s.id ? "true" : undefined}>
              <button type="button" className="sprite-open" onClick={() => guard(() => openStored(s))}>
                <span>{s.name.toUpperCase()}</span>
                <span className="hint">
                  {s.motion} · {trackOf(s, "move").length} frames
                </span>
              </button>
              <button type="button" className="btn ghost" title="Duplicate" aria-label={`Duplicate ${s.name}`} onClick={() => void duplicate(s)}>
                ⧉
              </button>
              <button type="button" className="btn ghost" title="Delete" aria-label={`Delete ${s.name}`} onClick={() => setDialog({ kind: "delete", sprite: s })}>
                ✕
              </button>
            </div>
          ))}
        </Panel>

        <Panel title="EDITOR" className="sprite-editor">
          <div className="field-row">
            <input className="field" placeholder="name" aria-label="Sprite name" value={doc.name} onChange={(e) => edit((d) => ({ ...d, name: e.currentTarget.value }), false)} />
            <select className="field" aria-label="Motion" value={doc.motion} onChange={(e) => edit((d) => ({ ...d, motion: e.currentTarget.value as LabMotion }))}>
              {LAB_MOTIONS.map((m) => (
                <option key={m} value={m}>
                  {m.toUpperCase()}
                </option>
              ))}
            </select>
            <label className="check">
              <input type="checkbox" checked={doc.facesRight} onChange={(e) => edit((d) => ({ ...d, facesRight: e.currentTarget.checked }))} /> FACES RIGHT
            </label>
          </div>
          <div className="field-row">
            <Stepper label="W" value={doc.w} min={MIN_W} max={MAX_W} less="Narrower" more="Wider" onchange={(w) => resize(w, doc.h)} />
            <Stepper label="H" value={doc.h} min={MIN_H} max={MAX_H} less="Shorter" more="Taller" onchange={(h) => resize(doc.w, h)} />
            <label className="label">
              FPS <input type="range" min={1} max={20} value={doc.fps} aria-label="FPS" onChange={(e) => edit((d) => ({ ...d, fps: Number(e.currentTarget.value) }), false)} /> {Math.round(doc.fps)}
            </label>
          </div>
          <div className="field-row">
            {(["pencil", "eraser", "row"] as const).map((t) => (
              <button key={t} type="button" className={`btn ghost${tool === t ? " on" : ""}`} aria-pressed={tool === t} onClick={() => setTool(t)}>
                {t === "row" ? "FILL ROW" : t.toUpperCase()}
              </button>
            ))}
            {(
              [
                ["◀", "left", -1, 0],
                ["▶", "right", 1, 0],
                ["▲", "up", 0, -1],
                ["▼", "down", 0, 1],
              ] as const
            ).map(([icon, way, dx, dy]) => (
              <button key={way} type="button" className="btn ghost" title={`Shift frame ${way}`} onClick={() => editFrame((f) => shiftFrame(f, dx, dy))}>
                {icon}
              </button>
            ))}
            <button type="button" className="btn ghost" title="Mirror this frame horizontally (swaps / \ ( ) etc.)" onClick={() => editFrame(flipFrame)}>
              FLIP ↔
            </button>
            <button type="button" className="btn ghost" onClick={() => editFrame((f) => blankFrame(f[0]?.length ?? doc.w, f.length))}>
              CLEAR
            </button>
            <button type="button" className="btn ghost" disabled={undo.length === 0} onClick={undoLast}>
              UNDO
            </button>
          </div>
          <div className="field-row sprite-brushes">
            <span className="label">BRUSH</span>
            <span className="sprite-brush">{brush}</span>
            <input
              className="field sprite-brush-field"
              placeholder="any"
              title="Type any character to use it as the brush"
              aria-label="Brush character"
              value=""
              onChange={(e) => {
                const last = [...e.currentTarget.value].pop();
                if (last) chooseBrush(last);
              }}
            />
            {BRUSHES.map((b) => (
              <button key={b} type="button" className={`btn ghost sprite-brush-button${brush === b ? " on" : ""}`} aria-label={`Brush ${b}`} onClick={() => chooseBrush(b)}>
                {b}
              </button>
            ))}
          </div>
          <GridCanvas
            frame={frame}
            under={under}
            cursor={cursor}
            onPress={(r, c, erase) => {
              setCursor({ r, c });
              paint(r, c, erase, true);
            }}
            onDrag={(r, c, erase) => paint(r, c, erase, false)}
            onKey={onGridKey}
          />
          <p className="hint">click/drag paints · right-click or Alt erases · click a cell then type to write there · arrows move the cursor · Ctrl+Z undoes</p>
          <div className="field-row">
            {TRACKS.map((t) => (
              <button
                key={t}
                type="button"
                className={`btn ghost${track === t ? " on" : ""}`}
                aria-pressed={track === t}
                onClick={() => {
                  if (doc.tracks[t]) {
                    setTrack(t);
                    setFrameNo(0);
                  } else setFrames(t, [doc.tracks.move![0]!], 0);
                }}
              >
                {t.toUpperCase()}
                {doc.tracks[t] ? "" : " +"}
              </button>
            ))}
            {track !== "move" && (
              <button type="button" className="btn ghost" onClick={() => setFrames(track, undefined, 0)}>
                REMOVE TRACK
              </button>
            )}
            <label className="check">
              <input type="checkbox" checked={onion} onChange={(e) => setOnion(e.currentTarget.checked)} /> ONION SKIN
            </label>
          </div>
          <div className="field-row">
            <button type="button" className="btn ghost" title="Add a blank frame after this one" onClick={() => setFrames(track, [...frames.slice(0, frameNo + 1), blankFrame(doc.w, doc.h), ...frames.slice(frameNo + 1)], frameNo + 1)}>
              + ADD
            </button>
            <button type="button" className="btn ghost" title="Copy this frame" onClick={() => setFrames(track, [...frames.slice(0, frameNo + 1), frame, ...frames.slice(frameNo + 1)], frameNo + 1)}>
              DUPLICATE
            </button>
            <button
              type="button"
              className="btn ghost"
              disabled={!canDelete}
              onClick={() => (frames.length === 1 ? setFrames(track, undefined, 0) : setFrames(track, frames.filter((_, i) => i !== frameNo), Math.max(0, frameNo - 1)))}
            >
              DELETE
            </button>
            <button
              type="button"
              className="btn ghost"
              disabled={frameNo === 0}
              onClick={() => setFrames(track, frames.map((f, i) => (i === frameNo - 1 ? frame : i === frameNo ? frames[frameNo - 1]! : f)), frameNo - 1)}
            >
              ◀ MOVE
            </button>
            <button
              type="button"
              className="btn ghost"
              disabled={frameNo >= frames.length - 1}
              onClick={() => setFrames(track, frames.map((f, i) => (i === frameNo + 1 ? frame : i === frameNo ? frames[frameNo + 1]! : f)), frameNo + 1)}
            >
              MOVE ▶
            </button>
          </div>
          <div className="sprite-strip">
            {frames.map((f, i) => (
              <button key={i} type="button" className={`sprite-frame${i === frameNo ? " on" : ""}`} aria-label={`Frame ${i + 1}`} aria-pressed={i === frameNo} onClick={() => setFrameNo(i)}>
                <pre>{f.map((r) => r.join("")).join("\n")}</pre>
                <span className="hint">{i + 1}</span>
              </button>
            ))}
          </div>
          <div className="field-row">
            <button type="button" className="btn" disabled={!doc.name.trim()} onClick={() => void saveButton()}>
              [ SAVE ]
            </button>
            <button type="button" className="btn ghost" title="Opens ASCII Studio > CREATURES, where saved sprites appear under MY SPRITES" onClick={() => void sendToStudio()}>
              SEND TO STUDIO ▸
            </button>
            {status && (
              <span className="hint" role="status">
                {status}
              </span>
            )}
            {dirty && <span className="sprite-dirty">● unsaved</span>}
          </div>
        </Panel>

        <div className="sprite-side">
          <Panel title="PREVIEW">
            <Preview doc={doc} track={track} walk={walk} />
            <label className="check">
              <input type="checkbox" checked={walk} onChange={(e) => setWalk(e.currentTarget.checked)} /> WALK L/R
            </label>
          </Panel>
          <Panel title="DRAW FROM PROMPT">
            <input
              className="field"
              aria-label="What to draw"
              placeholder="a fox · a pixel spaceship · a sleepy ghost"
              value={prompt}
              onChange={(e) => setPrompt(e.currentTarget.value)}
              onKeyDown={(e) => e.key === "Enter" && !e.nativeEvent.isComposing && void draw()}
            />
            <div className="field-row">
              <Stepper label="W" value={dw} min={MIN_W} max={MAX_W} less="Decrease W" more="Increase W" onchange={setDw} />
              <Stepper label="H" value={dh} min={MIN_H} max={MAX_H} less="Decrease H" more="Increase H" onchange={setDh} />
              <Stepper label="FRAMES" value={dn} min={1} max={4} less="Decrease FRAMES" more="Increase FRAMES" onchange={setDn} />
            </div>
            <div className="field-row">
              {(
                [
                  ["pixel", "PIXEL GRID"],
                  ["ascii", "ASCII LINES"],
                ] as const
              ).map(([s, label]) => (
                <button key={s} type="button" className={`btn ghost${style === s ? " on" : ""}`} aria-pressed={style === s} onClick={() => setStyle(s)}>
                  {label}
                </button>
              ))}
            </div>
            <p className="hint">
              {style === "pixel"
                ? `pixel grid: the model draws ${dw}×${2 * dh} pixels, packed into half-block characters. Best quality.`
                : "ASCII lines: the model writes the characters directly. Lower quality, suits line-art prompts."}
            </p>
            <label className="label">
              BRAIN
              <select className="field" aria-label="Model that draws" value={brain ?? ""} onChange={(e) => setBrain(e.currentTarget.value)}>
                {localChoices.length > 0 && (
                  <optgroup label="LOCAL · OLLAMA">
                    {localChoices.map((c) => (
                      <option key={c.id} value={c.id}>
                        {c.label}
                      </option>
                    ))}
                  </optgroup>
                )}
                {cloudGroups.map((p) => (
                  <optgroup key={p} label={`☁ ${p.toUpperCase()}`}>
                    {choices
                      .filter((c) => c.source === "cloud" && c.provider_name === p)
                      .map((c) => (
                        <option key={c.id} value={c.id}>
                          {c.label}
                        </option>
                      ))}
                  </optgroup>
                ))}
                <optgroup label="CLI">
                  <option value={CLAUDE}>Claude (your account)</option>
                </optgroup>
              </select>
            </label>
            {brain === CLAUDE && (
              <p className="hint">☁ Runs the claude CLI signed in on this computer, so your prompt is sent to Anthropic and uses your Claude plan's usage (one short Sonnet request per try).</p>
            )}
            {brainChoice?.source === "cloud" && <p className="hint">☁ Cloud model — your prompt is sent to {brainChoice.provider_name}.</p>}
            {drawing ? (
              <div className="field-row">
                <Spinner /> drawing…
                <button type="button" className="btn red" onClick={stop}>
                  STOP
                </button>
              </div>
            ) : (
              <button type="button" className="btn" disabled={!prompt.trim() || !brain} onClick={() => void draw()}>
                [ DRAW ]
              </button>
            )}
            <p className="hint">The result loads into the MOVE track as editable frames. It is never saved automatically.</p>
            {drawError && (
              <p className="error" role="alert">
                {drawError}
              </p>
            )}
            {raw && (
              <details>
                <summary>raw model output</summary>
                <pre className="sprite-raw">{raw}</pre>
              </details>
            )}
          </Panel>
        </div>
      </div>

      {browsing && (
        <Gallery<SpriteItem>
          storageKey="sprites"
          title="CREATURES"
          items={items}
          categories={["BUILT-IN", "YOURS"]}
          preview={(it, big) => <SpriteThumb sprite={it.sprite} live fontSize={thumbFont(it.sprite, big)} />}
          side={(it) => (
            <BrowserSide
              item={it}
              onEdit={() => {
                setBrowsing(false);
                guard(() => (it.stored ? openStored(it.stored) : it.creature && openCreature(it.creature.id)));
              }}
              onDuplicate={() => (it.stored ? duplicate(it.stored) : it.creature ? duplicateCreature(it.creature.id) : Promise.resolve(false))}
              onDelete={it.stored ? () => setDialog({ kind: "delete", sprite: it.stored!, title: it.title }) : undefined}
            />
          )}
          onClose={() => setBrowsing(false)}
        />
      )}

      {dialog?.kind === "clash" && (
        <ConfirmDialog
          title={`A sprite named "${dialog.slug}" already exists. Overwrite it?`}
          body=""
          confirmLabel="Overwrite"
          cancelLabel="Cancel"
          onConfirm={() => {
            setDialog(null);
            void save(true);
          }}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === "delete" && (
        <ConfirmDialog
          title={`Delete ${dialog.title ?? dialog.sprite.name}?`}
          body={`${dialog.title ? dialog.title : "It"} will be removed from ~/.morrowvane/sprites. This can't be undone.`}
          confirmLabel={dialog.title ? `Delete ${dialog.title}` : "Delete"}
          cancelLabel="Cancel"
          onConfirm={() => void remove(dialog.sprite)}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === "unsaved" && (
        <ConfirmDialog
          title={`Save changes to "${doc.name}" first?`}
          body={unsavedText(undo.length)}
          confirmLabel="Save and switch"
          cancelLabel="Keep editing"
          danger={false}
          other={{
            label: "Discard changes",
            onChoose: () => {
              setDialog(null);
              dialog.then();
            },
          }}
          onConfirm={async () => {
            setDialog(null);
            const d = docRef.current;
            if (clash(d)) {
              setStatus("a sprite with that name exists; press SAVE to choose");
              dialog.stay?.();
              return;
            }
            if ((await save()) === "saved") dialog.then();
            else dialog.stay?.();
          }}
          onCancel={() => {
            setDialog(null);
            dialog.stay?.();
          }}
        />
      )}
    </div>
  );
}

function BrowserSide({ item, onEdit, onDuplicate, onDelete }: { item: SpriteItem; onEdit: () => void; onDuplicate: () => Promise<boolean>; onDelete?: () => void }) {
  const tracks = TRACKS.filter((t) => item.sprite.anims[t]?.length);
  const [track, setTrack] = useState<Track>("move");
  const [fps, setFps] = useState(item.sprite.fps);
  const [mirrored, setMirrored] = useState(false);
  const [note, setNote] = useState("");
  useEffect(() => {
    if (!note) return;
    const t = setTimeout(() => setNote(""), 3000);
    return () => clearTimeout(t);
  }, [note]);
  return (
    <>
      <div className="label">ADJUST</div>
      <SpriteThumb sprite={item.sprite} track={track} mirrored={mirrored} fps={fps} live fontSize={thumbFont(item.sprite, false)} />
      {tracks.length > 1 && (
        <div className="field-row">
          {tracks.map((t) => (
            <button key={t} type="button" className={`btn ghost${track === t ? " on" : ""}`} aria-pressed={track === t} onClick={() => setTrack(t)}>
              {t.toUpperCase()}
            </button>
          ))}
        </div>
      )}
      <label className="label">
        PREVIEW FPS <input type="range" min={1} max={20} value={fps} aria-label="PREVIEW FPS" onChange={(e) => setFps(Number(e.currentTarget.value))} /> {fps}
      </label>
      <button type="button" className={`btn ghost${mirrored ? " on" : ""}`} aria-pressed={mirrored} onClick={() => setMirrored((m) => !m)}>
        MIRROR
      </button>
      <button type="button" className="btn" onClick={onEdit}>
        [ EDIT IN SPRITE LAB ]
      </button>
      <button type="button" className="btn ghost" onClick={() => void onDuplicate().then((ok) => ok && setNote(item.stored ? "duplicated" : "copied to YOURS"))}>
        DUPLICATE
      </button>
      {onDelete && (
        <button type="button" className="btn ghost red" onClick={onDelete}>
          DELETE
        </button>
      )}
      {note && <span className="hint">{note}</span>}
    </>
  );
}

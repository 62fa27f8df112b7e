// The theater's workshop: each chosen run is a character in a small 3D room, posed by what the
// run is doing. Loaded on demand, so the 3D library costs nothing until the tab is opened.

import { useEffect, useRef, useState } from "react";
import { Link, useNavigate } from "react-router";
import * as THREE from "three";
import type { Activity, TheaterEntry } from "./theaterModel";

const BODY: Record<string, number> = {
  wren: 0x58d6a8,
  claude: 0xd9895b,
  codex: 0xe8e8e8,
  gemini: 0x6b8cff,
  cursor: 0x9a9a9a,
  opencode: 0xf0c040,
  grok: 0x404040,
  antigravity: 0x4fc3f7,
};

const MOVING: Set<Activity> = new Set(["thinking", "reading", "building", "testing", "waiting"]);

/** Where the i-th of n characters stands: rows of up to three, 2.9 apart sideways, 2.7 deep, centred. */
export function slot(i: number, n: number): [number, number] {
  const rows = Math.ceil(n / 3);
  const row = Math.floor(i / 3);
  const inRow = Math.min(3, n - row * 3);
  const col = i % 3;
  return [(col - (inRow - 1) / 2) * 2.9, (row - (rows - 1) / 2) * 2.7];
}

function cssColour(name: string, fallback: number): THREE.Color {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  try {
    return v ? new THREE.Color(v) : new THREE.Color(fallback);
  } catch {
    return new THREE.Color(fallback);
  }
}

interface Figure {
  id: string;
  group: THREE.Group;
  body: THREE.Mesh;
  arm: THREE.Mesh;
  prop: THREE.Mesh;
  sign: THREE.Mesh;
  entry: TheaterEntry;
  target: THREE.Vector3;
  leaving: number;
  born: number;
}

function makeFigure(e: TheaterEntry, accent: THREE.Color, mats: THREE.Material[], geos: THREE.BufferGeometry[]): Figure {
  const base = new THREE.Color(BODY[e.harness] ?? BODY.wren);
  base.offsetHSL((e.tint - 0.5) * 0.08, 0, (e.tint - 0.5) * 0.1);
  const bodyMat = new THREE.MeshStandardMaterial({ color: base, roughness: 0.6 });
  const accentMat = new THREE.MeshStandardMaterial({ color: accent, emissive: accent, emissiveIntensity: 0.3 });
  const signMat = new THREE.MeshStandardMaterial({ color: 0xffb000, emissive: 0xffb000, emissiveIntensity: 0.8 });
  mats.push(bodyMat, accentMat, signMat);
  const bodyGeo = new THREE.CylinderGeometry(0.45, 0.55, 1.2, 16);
  const headGeo = new THREE.SphereGeometry(0.38, 16, 12);
  const armGeo = new THREE.BoxGeometry(0.14, 0.7, 0.14);
  const propGeo = new THREE.BoxGeometry(0.5, 0.36, 0.08);
  const signGeo = new THREE.OctahedronGeometry(0.22);
  geos.push(bodyGeo, headGeo, armGeo, propGeo, signGeo);
  const group = new THREE.Group();
  const body = new THREE.Mesh(bodyGeo, bodyMat);
  body.position.y = 0.6;
  const head = new THREE.Mesh(headGeo, bodyMat);
  head.position.y = 1.5;
  const arm = new THREE.Mesh(armGeo, accentMat);
  arm.position.set(0.6, 0.9, 0);
  const prop = new THREE.Mesh(propGeo, accentMat);
  prop.position.set(0, 0.9, 0.55);
  const sign = new THREE.Mesh(signGeo, signMat);
  sign.position.y = 2.25;
  for (const m of [body, head, arm, prop, sign]) m.userData.runId = e.id;
  group.add(body, head, arm, prop, sign);
  return { id: e.id, group, body, arm, prop, sign, entry: e, target: new THREE.Vector3(), leaving: 0, born: performance.now() };
}

function pose(f: Figure, t: number, still: boolean): void {
  const e = f.entry;
  const a = still ? 0 : t / 1000;
  f.sign.visible = !!e.approval || e.activity === "waiting";
  f.prop.visible = e.activity === "reading" || e.activity === "testing";
  f.arm.rotation.x = e.activity === "building" ? Math.sin(a * 8) * 0.9 : 0;
  f.group.position.y = e.activity === "thinking" ? Math.abs(Math.sin(a * 2)) * 0.12 : 0;
  f.body.rotation.z = e.activity === "done" ? 0 : e.activity === "failed" ? 0.35 : e.activity === "stopped" ? 0.15 : 0;
  f.sign.rotation.y = a * 2;
  const lit = f.prop.material as THREE.MeshStandardMaterial;
  if (e.activity === "testing" && e.verdict) lit.emissive.set(e.verdict.ok ? 0x38d39f : 0xff5a5a);
  // Height follows progress a little: further along, taller stance.
  f.body.scale.y = 0.9 + e.progress * 0.2;
}

export default function Workshop({ entries, paused }: { entries: TheaterEntry[]; paused: boolean }) {
  const host = useRef<HTMLDivElement | null>(null);
  const [failure, setFailure] = useState("");
  const [tip, setTip] = useState<{ x: number; y: number; e: TheaterEntry } | null>(null);
  const navigate = useNavigate();
  const live = useRef({ entries, paused });
  live.current = { entries, paused };
  const sync = useRef<(() => void) | null>(null);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let renderer: THREE.WebGLRenderer;
    try {
      const canvas = document.createElement("canvas");
      const gl = canvas.getContext("webgl2") ?? canvas.getContext("webgl");
      if (!gl) throw new Error("this browser gives no WebGL context");
      renderer = new THREE.WebGLRenderer({ canvas, context: gl as WebGLRenderingContext, antialias: true, alpha: true });
    } catch (e) {
      setFailure(e instanceof Error ? e.message : String(e));
      return;
    }
    const still = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
    const scene = new THREE.Scene();
    const camera = new THREE.PerspectiveCamera(40, 2, 0.1, 100);
    camera.position.set(0, 6, 11);
    camera.lookAt(0, 0.6, 0);
    scene.add(new THREE.HemisphereLight(0xffffff, 0x332211, 1.4));
    const sun = new THREE.DirectionalLight(0xffffff, 1.2);
    sun.position.set(4, 8, 6);
    scene.add(sun);
    const mats: THREE.Material[] = [];
    const geos: THREE.BufferGeometry[] = [];
    const floorGeo = new THREE.PlaneGeometry(14, 10);
    const floorMat = new THREE.MeshStandardMaterial({ color: cssColour("--panel", 0x241610), roughness: 1 });
    geos.push(floorGeo);
    mats.push(floorMat);
    const floor = new THREE.Mesh(floorGeo, floorMat);
    floor.rotation.x = -Math.PI / 2;
    scene.add(floor);
    const accent = cssColour("--mint", 0x58d6a8);
    const figures = new Map<string, Figure>();
    const canvas = renderer.domElement;
    canvas.className = "th-canvas";
    el.appendChild(canvas);

    const resize = () => {
      const w = Math.max(1, el.clientWidth);
      const h = Math.max(1, Math.round(w * 0.45));
      renderer.setSize(w, h, false);
      canvas.style.width = `${w}px`;
      canvas.style.height = `${h}px`;
      camera.aspect = w / h;
      camera.updateProjectionMatrix();
    };
    resize();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(resize);
    ro?.observe(el);

    sync.current = () => {
      const list = live.current.entries;
      const seen = new Set<string>();
      list.forEach((e, i) => {
        seen.add(e.id);
        let f = figures.get(e.id);
        if (!f) {
          f = makeFigure(e, accent, mats, geos);
          f.group.position.set(slot(i, list.length)[0], 0, 6);
          figures.set(e.id, f);
          scene.add(f.group);
        }
        f.entry = e;
        f.leaving = 0;
        const [x, z] = slot(i, list.length);
        f.target.set(x, 0, z);
      });
      for (const f of figures.values()) if (!seen.has(f.id) && f.leaving === 0) f.leaving = performance.now();
      el.dataset.figures = String(seen.size);
    };
    sync.current();

    let last = 0;
    let frame = 0;
    const loop = (t: number) => {
      frame = requestAnimationFrame(loop);
      if (live.current.paused) return;
      let moving = false;
      for (const f of figures.values()) {
        const p = f.group.position;
        if (f.leaving) {
          f.group.position.y -= 0.05;
          if (t - f.leaving > 1200) {
            scene.remove(f.group);
            figures.delete(f.id);
          }
          moving = true;
          continue;
        }
        const dx = f.target.x - p.x;
        const dz = f.target.z - p.z;
        if (Math.abs(dx) + Math.abs(dz) > 0.01) {
          moving = true;
          if (still) p.set(f.target.x, p.y, f.target.z);
          else {
            p.x += dx * 0.12;
            p.z += dz * 0.12;
          }
        }
        if (MOVING.has(f.entry.activity)) moving = true;
        pose(f, t, still);
      }
      const fps = still ? 1 : moving ? 30 : 10;
      if (t - last < 1000 / fps - 1) return;
      last = t;
      renderer.render(scene, camera);
    };
    frame = requestAnimationFrame(loop);

    const ray = new THREE.Raycaster();
    const hit = (ev: MouseEvent): TheaterEntry | null => {
      const r = canvas.getBoundingClientRect();
      const v = new THREE.Vector2(((ev.clientX - r.left) / r.width) * 2 - 1, -((ev.clientY - r.top) / r.height) * 2 + 1);
      ray.setFromCamera(v, camera);
      const got = ray.intersectObjects([...figures.values()].map((f) => f.group), true)[0];
      const id = got?.object.userData.runId as string | undefined;
      return id ? (figures.get(id)?.entry ?? null) : null;
    };
    const onMove = (ev: MouseEvent) => {
      const e = hit(ev);
      const r = el.getBoundingClientRect();
      setTip(e ? { x: ev.clientX - r.left, y: ev.clientY - r.top, e } : null);
      canvas.style.cursor = e ? "pointer" : "default";
    };
    const onClick = (ev: MouseEvent) => {
      const e = hit(ev);
      if (e) navigate(`/agents?id=${encodeURIComponent(e.id)}`);
    };
    const onLeave = () => setTip(null);
    canvas.addEventListener("mousemove", onMove);
    canvas.addEventListener("click", onClick);
    canvas.addEventListener("mouseleave", onLeave);

    return () => {
      cancelAnimationFrame(frame);
      ro?.disconnect();
      canvas.removeEventListener("mousemove", onMove);
      canvas.removeEventListener("click", onClick);
      canvas.removeEventListener("mouseleave", onLeave);
      sync.current = null;
      for (const g of geos) g.dispose();
      for (const m of mats) m.dispose();
      renderer.dispose();
      canvas.remove();
    };
  }, [navigate]);

  useEffect(() => {
    sync.current?.();
  }, [entries]);

  if (failure) return <p className="hint amber">The 3D view needs WebGL ({failure}).</p>;
  return (
    <div className="th-workshop" ref={host} data-characters={entries.length}>
      {entries.length === 0 && (
        <div className="th-empty th-over">
          <p>The workshop is quiet.</p>
          <p className="hint">Launch an agent and its character walks in.</p>
          <Link className="btn violet" to="/agents">
            LAUNCH AN AGENT
          </Link>
        </div>
      )}
      {tip && (
        <div className="th-tip" role="tooltip" style={{ left: tip.x + 12, top: tip.y + 12 }}>
          <b>{tip.e.title}</b> <span className={`chip ${tip.e.chip.colour}`}>{tip.e.chip.label}</span>
          <div className="hint">{tip.e.now}</div>
        </div>
      )}
    </div>
  );
}

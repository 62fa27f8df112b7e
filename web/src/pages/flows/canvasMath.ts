// The canvas's view maths: zoom around a point, fit to view, the minimap's scale, points along a
// wire for the run animation, and the run clock.

import { CARD_W, cardHeight, freeSpot, inputPos, snap, type Flow, type FlowNode } from "./flowModel";

export interface Point {
  x: number;
  y: number;
}
export interface View {
  pan: Point;
  zoom: number;
}

export const ZOOM_MIN = 0.2;
export const ZOOM_MAX = 2;

export const clampZoom = (z: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

/** The view zoomed to `next` (clamped) keeping the screen point `at` over the same canvas point. */
export function zoomAround(view: View, next: number, at: Point): View {
  const zoom = clampZoom(next);
  const f = zoom / view.zoom;
  return { zoom, pan: { x: at.x - (at.x - view.pan.x) * f, y: at.y - (at.y - view.pan.y) * f } };
}

/** The bounding box of every card, or null without nodes. */
export function cardsBox(nodes: FlowNode[]): { left: number; top: number; right: number; bottom: number } | null {
  if (nodes.length === 0) return null;
  let left = Infinity,
    top = Infinity,
    right = -Infinity,
    bottom = -Infinity;
  for (const n of nodes) {
    left = Math.min(left, n.x);
    top = Math.min(top, n.y);
    right = Math.max(right, n.x + CARD_W);
    bottom = Math.max(bottom, n.y + cardHeight(n));
  }
  return { left, top, right, bottom };
}

/** The view that fits every card into a canvas of this size, or null when nothing is to be done. */
export function fitView(flow: Flow, width: number, height: number, minFit: number): View | null {
  const box = cardsBox(flow.nodes);
  if (!box || width <= 50) return null;
  const bw = box.right - box.left;
  const bh = box.bottom - box.top;
  const s = Math.min(1.2, Math.max(0.2, Math.min((width - 100) / Math.max(bw, 1), (height - 150) / Math.max(bh, 1))));
  const c = Math.max(s, minFit);
  if (c > s) {
    const first = flow.nodes.find((n) => n.kind === "start") ?? flow.nodes[0]!;
    return { zoom: c, pan: { x: 50 - first.x * c, y: height / 2 - (first.y + cardHeight(first) / 2) * c } };
  }
  return { zoom: c, pan: { x: (width - bw * c) / 2 - box.left * c, y: 50 + (height - 50 - bh * c) / 2 - box.top * c } };
}

/** The point at t (0..1) along the wire curve from output port a to input port b. */
export function curvePoint(a: Point, b: Point, t: number): Point {
  const d = Math.max(70, 0.5 * Math.abs(b.x - a.x));
  const p1 = { x: a.x + d, y: a.y };
  const p2 = { x: b.x - d, y: b.y };
  const u = 1 - t;
  const w0 = u * u * u,
    w1 = 3 * u * u * t,
    w2 = 3 * u * t * t,
    w3 = t * t * t;
  return { x: w0 * a.x + w1 * p1.x + w2 * p2.x + w3 * b.x, y: w0 * a.y + w1 * p1.y + w2 * p2.y + w3 * b.y };
}

/** The run clock after `seconds` of a frame: 0.6 a second, a frame counting at most 0.25 s. */
export const advanceClock = (clock: number, seconds: number) => (clock + 0.6 * Math.min(Math.max(seconds, 0), 0.25)) % 1;

export const MAP_W = 168;
export const MAP_H = 96;

/** The minimap's world box (visible area and cards, widened by 40) and its scale, centred. */
export function minimap(flow: Flow, view: View, width: number, height: number) {
  const visible = { left: -view.pan.x / view.zoom, top: -view.pan.y / view.zoom, right: (width - view.pan.x) / view.zoom, bottom: (height - view.pan.y) / view.zoom };
  const cards = cardsBox(flow.nodes) ?? visible;
  const left = Math.min(visible.left, cards.left) - 40;
  const top = Math.min(visible.top, cards.top) - 40;
  const w = Math.max(visible.right, cards.right) + 40 - left;
  const h = Math.max(visible.bottom, cards.bottom) + 40 - top;
  const k = Math.min(MAP_W / w, MAP_H / h);
  const ox = (MAP_W - w * k) / 2 - left * k;
  const oy = (MAP_H - h * k) / 2 - top * k;
  return { k, ox, oy, visible, toWorld: (mx: number, my: number): Point => ({ x: (mx - ox) / k, y: (my - oy) / k }) };
}

/** The pan that puts the canvas point in the middle of the canvas. */
export const centreOn = (p: Point, zoom: number, width: number, height: number): Point => ({ x: width / 2 - p.x * zoom, y: height / 2 - p.y * zoom });

/** The background grid's cell: 24 × zoom, doubled below zoom 0.45. */
export const gridCell = (zoom: number) => 24 * zoom * (zoom < 0.45 ? 2 : 1);

const inside = (m: FlowNode, q: Point) => q.x >= m.x && q.x <= m.x + CARD_W && q.y >= m.y && q.y <= m.y + cardHeight(m);

/**
 * The node a wire drawn from `from` lands on when released at the canvas point `q`: an input port
 * within 30 screen pixels, else the card under the point, else a START card under it (which the
 * wiring rules then refuse with their own notice).
 */
export function dropTarget(flow: Flow, from: string, q: Point, zoom: number): FlowNode | undefined {
  const others = flow.nodes.filter((m) => m.id !== from && m.kind !== "start");
  const near = others.find((m) => Math.hypot(inputPos(m).x - q.x, inputPos(m).y - q.y) <= 30 / zoom);
  return near ?? others.find((m) => inside(m, q)) ?? flow.nodes.find((m) => m.id !== from && m.kind === "start" && inside(m, q));
}

/** A box on the screen, in canvas pixels. */
export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const NEW_H = 118;
const GAP = 20;

/**
 * Where a card added from the palette goes: the free spot nearest the middle of the canvas whose
 * whole card shows at the current zoom, clear of the other cards and of what is drawn over the
 * canvas (`covered`: the zoom bar, the minimap). With no such spot the card takes the free spot
 * nearest the middle and the view pans (the zoom stays) to put it in the middle.
 */
export function placeNew(flow: Flow, view: View, width: number, height: number, covered: Box[]): { at: Point; pan: Point | null } {
  const { zoom, pan } = view;
  const toWorld = (sx: number, sy: number) => ({ x: (sx - pan.x) / zoom, y: (sy - pan.y) / zoom });
  const want = toWorld(width / 2, height / 2);
  want.x -= CARD_W / 2;
  want.y -= NEW_H / 2;
  const apart = (x: number, y: number) =>
    flow.nodes.every((n) => x + CARD_W + GAP <= n.x || n.x + CARD_W + GAP <= x || y + NEW_H + GAP <= n.y || n.y + cardHeight(n) + GAP <= y);
  const shows = (x: number, y: number) => {
    const b = { left: x * zoom + pan.x, top: y * zoom + pan.y, right: (x + CARD_W) * zoom + pan.x, bottom: (y + NEW_H) * zoom + pan.y };
    if (b.left < 4 || b.top < 4 || b.right > width - 4 || b.bottom > height - 4) return false;
    return covered.every((c) => b.right <= c.left || c.right <= b.left || b.bottom <= c.top || c.bottom <= b.top);
  };
  const from = toWorld(0, 0);
  const to = toWorld(width, height);
  // About 10 screen pixels between the spots tried, on the 10-unit grid cards snap to.
  const step = Math.max(10, snap(10 / zoom));
  const spots: Point[] = [];
  for (let y = snap(from.y); y <= to.y; y += step) for (let x = snap(from.x); x <= to.x; x += step) if (shows(x, y) && apart(x, y)) spots.push({ x, y });
  if (spots.length) {
    const far = (p: Point) => Math.hypot(p.x - want.x, p.y - want.y);
    return { at: spots.reduce((a, b) => (far(b) < far(a) ? b : a)), pan: null };
  }
  const at = freeSpot(flow, want.x, want.y);
  return { at, pan: centreOn({ x: at.x + CARD_W / 2, y: at.y + NEW_H / 2 }, zoom, width, height) };
}

import { describe, expect, it } from "vitest";
import { advanceClock, centreOn, curvePoint, dropTarget, fitView, minimap, placeNew, zoomAround, type Box, type View } from "./canvasMath";
import { autoEntry, cloudProviders, modelGroups, pickerHint, type Flow, type FlowNode, type ModelChoice } from "./flowModel";

const n = (id: string, kind: FlowNode["kind"], x: number, y: number, config: Record<string, string> = {}): FlowNode => ({ id, kind, x, y, config });
const canvasPoint = (v: View, screen: { x: number; y: number }) => ({ x: (screen.x - v.pan.x) / v.zoom, y: (screen.y - v.pan.y) / v.zoom });

describe("zoom", () => {
  it("keeps the canvas point under the fixed screen point and stays within 0.2..2", () => {
    const start: View = { pan: { x: 40, y: -15 }, zoom: 1.1 };
    const at = { x: 300, y: 200 };
    const cases: [number, number][] = [
      [1.1 * 1.25, 1.375],
      [1.9 * 1.25, 2],
      [1.1 * Math.exp(-0.01 * -5000), 2],
      [1.1 * Math.exp(-0.01 * 5000), 0.2],
      [0.25 / 1.25, 0.2],
    ];
    for (const [asked, got] of cases) {
      const v = zoomAround(start, asked, at);
      expect(v.zoom).toBeCloseTo(got, 10);
      const before = canvasPoint(start, at);
      const after = canvasPoint(v, at);
      expect(after.x).toBeCloseTo(before.x, 9);
      expect(after.y).toBeCloseTo(before.y, 9);
    }
  });
});

describe("fit to view", () => {
  const wide: Flow = { name: "", nodes: [n("o", "output", 0, 0), n("s", "start", 200, 100), n("x", "prompt", 3000, 0)], edges: [] };

  it("does nothing without nodes or on a canvas 50 pixels wide or less", () => {
    expect(fitView({ name: "", nodes: [], edges: [] }, 800, 600, 0)).toBeNull();
    expect(fitView(wide, 50, 600, 0)).toBeNull();
  });

  it("centres the cards, capping the zoom at 1.2 and never going below 0.2", () => {
    const small: Flow = { name: "", nodes: [n("s", "start", 100, 100)], edges: [] };
    const v = fitView(small, 1000, 700, 0)!;
    expect(v.zoom).toBe(1.2);
    // The card's middle is on the canvas's middle, shifted by the 50 pixels kept for the toolbar.
    expect(v.pan.x + (100 + 120) * v.zoom).toBeCloseTo(500, 9);
    expect(v.pan.y + (100 + 59) * v.zoom).toBeCloseTo(50 + (700 - 50) / 2, 9);
    const huge: Flow = { name: "", nodes: [n("s", "start", 0, 0), n("o", "output", 100000, 0)], edges: [] };
    expect(fitView(huge, 1000, 700, 0)!.zoom).toBe(0.2);
  });

  it("with a forced minimum zoom that does not fit puts the START node at the left edge", () => {
    const v = fitView(wide, 1000, 700, 0.6)!;
    expect(v.zoom).toBe(0.6);
    expect(v.pan.x + 200 * v.zoom).toBeCloseTo(50, 9);
    expect(v.pan.y + (100 + 59) * v.zoom).toBeCloseTo(350, 9);
    // A flow that fits at that zoom is centred as usual.
    const fits: Flow = { name: "", nodes: [n("s", "start", 0, 0)], edges: [] };
    expect(fitView(fits, 1000, 700, 0.6)!.zoom).toBe(1.2);
  });
});

describe("the run animation", () => {
  it("moves dots along the wire's own curve, from port to port", () => {
    const a = { x: 240, y: 58 };
    const b = { x: 600, y: 258 };
    expect(curvePoint(a, b, 0)).toEqual(a);
    const end = curvePoint(a, b, 1);
    expect(end.x).toBeCloseTo(b.x, 9);
    expect(end.y).toBeCloseTo(b.y, 9);
    // The curve's middle is the middle of the two ports for this symmetric shape.
    const mid = curvePoint(a, b, 0.5);
    expect(mid.x).toBeCloseTo(420, 9);
    expect(mid.y).toBeCloseTo(158, 9);
  });

  it("advances the clock 0.6 a second, a frame counting at most 0.25 s, wrapping at 1", () => {
    const cases: [number, number, number][] = [
      [0, 0.1, 0.06],
      [0, 5, 0.15],
      [0.95, 0.25, 0.1],
      [0.5, -1, 0.5],
    ];
    for (const [clock, dt, want] of cases) expect(advanceClock(clock, dt)).toBeCloseTo(want, 9);
  });
});

describe("the minimap", () => {
  it("holds the cards and the visible area, and a press on it centres the view there", () => {
    const flow: Flow = { name: "", nodes: [n("s", "start", 2000, 1000)], edges: [] };
    const view: View = { pan: { x: 0, y: 0 }, zoom: 1 };
    const m = minimap(flow, view, 800, 600);
    const inMap = (x: number, y: number) => ({ x: m.ox + x * m.k, y: m.oy + y * m.k });
    for (const p of [inMap(-40, -40), inMap(2240 + 40, 1118 + 40)]) {
      expect(p.x).toBeGreaterThanOrEqual(-1e-9);
      expect(p.x).toBeLessThanOrEqual(168 + 1e-9);
      expect(p.y).toBeGreaterThanOrEqual(-1e-9);
      expect(p.y).toBeLessThanOrEqual(96 + 1e-9);
    }
    const card = inMap(2120, 1059);
    const world = m.toWorld(card.x, card.y);
    expect(world.x).toBeCloseTo(2120, 9);
    const pan = centreOn(world, 0.5, 800, 600);
    expect(pan.x + world.x * 0.5).toBeCloseTo(400, 9);
    expect(pan.y + world.y * 0.5).toBeCloseTo(300, 9);
  });
});

describe("model pickers and the cloud badge", () => {
  const choices: ModelChoice[] = [
    { id: "or::z/one", label: "z/one", source: "cloud", provider_name: "OpenRouter" },
    { id: "qwen3", label: "qwen3", source: "local" },
    { id: "an::claude", label: "claude", source: "cloud", provider_name: "Anthropic" },
    { id: "or::a/two", label: "a/two", source: "cloud", provider_name: "OpenRouter" },
  ];

  it("groups local models first, then providers in first-seen order, and keeps a model no longer offered", () => {
    expect(modelGroups(choices, "gone::m/x").map((g) => [g.title, g.options.map((o) => o.text)])).toEqual([
      ["LOCAL · OLLAMA", ["qwen3"]],
      ["☁ OPENROUTER", ["z/one", "a/two"]],
      ["☁ ANTHROPIC", ["claude"]],
      ["", ["☁ m/x (unavailable)"]],
    ]);
    expect(modelGroups(choices, "llama3").at(-1)!.options[0]!.text).toBe("llama3 (unavailable)");
    expect(modelGroups(choices, "qwen3").length).toBe(3);
  });

  it("names the automatic entry and the hint by the autopilot's pick and mode", () => {
    const pick = { model: "qwen3", reason: "Lab grade A" };
    expect(autoEntry(pick, "best", false)).toBe("AUTO → qwen3");
    expect(autoEntry(null, "local", true)).toBe("AUTO → no local model qualifies");
    expect(autoEntry(null, "manual", true)).toBe("auto (best tool-caller installed)");
    expect(pickerHint("", pick, "best", choices)).toBe("Autopilot: Lab grade A");
    expect(pickerHint("an::claude", pick, "best", choices)).toBe("☁ Text this node handles is sent to Anthropic.");
    expect(pickerHint("qwen3", null, "local", choices)).toBe("");
  });

  it("lists each provider once, only for nodes that call a model", () => {
    const flow: Flow = {
      name: "",
      nodes: [
        n("p", "prompt", 0, 0, { model: "or::z/one" }),
        n("r", "router", 0, 0, { model: "or::a/two" }),
        n("a", "agent", 0, 0, { model: "mine::big" }),
        n("sh", "shell", 0, 0, { model: "an::claude" }),
        n("i", "idea", 0, 0, { model: "qwen3" }),
      ],
      edges: [],
    };
    expect(cloudProviders(flow, choices)).toEqual(["OpenRouter", "mine"]);
  });
});

describe("where a drawn wire lands", () => {
  const flow: Flow = { name: "", nodes: [n("p", "prompt", 0, 0), n("q", "prompt", 400, 0), n("r", "prompt", 400, 300), n("s", "start", 0, 300)], edges: [] };
  it.each([
    ["near an input port, left of its card", { x: 380, y: 58 }, 1, "q"],
    ["the same spot is too far once zoomed in", { x: 380, y: 58 }, 2, undefined],
    ["over a card's body", { x: 500, y: 350 }, 1, "r"],
    ["over START, which the wiring then refuses", { x: 50, y: 350 }, 1, "s"],
    ["over the card it starts from", { x: 50, y: 50 }, 1, undefined],
    ["on empty canvas", { x: 1000, y: 1000 }, 1, undefined],
  ])("%s", (_, q, zoom, want) => {
    expect(dropTarget(flow, "p", q, zoom)?.id).toBe(want);
  });
});

describe("where a card from the palette lands", () => {
  const card = (id: string, x: number, y: number): FlowNode => ({ id, kind: "prompt", x, y, config: {} });
  // A canvas of 420 × 480 at 120 %, a zoom bar top right and the minimap bottom right.
  const W = 420;
  const H = 480;
  const bar: Box = { left: 250, top: 8, right: 412, bottom: 36 };
  const map: Box = { left: 235, top: 352, right: 412, bottom: 472 };
  const screen = (v: View, p: { x: number; y: number }): Box => ({ left: p.x * v.zoom + v.pan.x, top: p.y * v.zoom + v.pan.y, right: (p.x + 240) * v.zoom + v.pan.x, bottom: (p.y + 118) * v.zoom + v.pan.y });
  const clear = (a: Box, b: Box) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;

  it("shows whole at the current zoom, clear of the cards, the zoom bar and the minimap, until the canvas is full", () => {
    const flow: Flow = { name: "", nodes: [card("s", 0, 0)], edges: [] };
    let view: View = { zoom: 1.2, pan: { x: 40, y: 40 } };
    for (let i = 0; i < 6; i++) {
      const { at, pan } = placeNew(flow, view, W, H, [bar, map]);
      if (pan) view = { zoom: view.zoom, pan };
      expect(view.zoom).toBe(1.2);
      const b = screen(view, at);
      expect(b.left >= 0 && b.top >= 0 && b.right <= W && b.bottom <= H, `card ${i} at ${JSON.stringify(b)}`).toBe(true);
      if (!pan) for (const c of [bar, map]) expect(clear(b, c), `card ${i} under ${JSON.stringify(c)}`).toBe(true);
      for (const n of flow.nodes) expect(clear(b, screen(view, n)), `card ${i} over ${n.id}`).toBe(true);
      flow.nodes.push(card(`n${i}`, at.x, at.y));
    }
  });

  it("keeps the view while a spot shows, and comes as near the middle as it can", () => {
    const view: View = { zoom: 0.5, pan: { x: 0, y: 0 } };
    const first = placeNew({ name: "", nodes: [], edges: [] }, view, 800, 600, []);
    expect(first.pan).toBeNull();
    // The middle of an 800 × 600 canvas at 50 % is (800, 600); the card centres on it.
    expect(first.at).toEqual({ x: 680, y: 540 });
  });
});

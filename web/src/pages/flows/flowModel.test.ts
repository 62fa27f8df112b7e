import { describe, expect, it } from "vitest";
import { cardHeight, connect, draftName, existingStart, freeSpot, openedCopy, pruneRouter, validate, wireState, type Flow, type FlowNode } from "./flowModel";

const n = (id: string, kind: FlowNode["kind"], config: Record<string, string> = {}): FlowNode => ({ id, kind, x: 0, y: 0, config });
const w = (from: string, to: string, port = "out") => ({ id: `${from}-${to}`, from, from_port: port, to });

describe("flow validation and wiring", () => {
  it("reports the first problem in the back end's words", () => {
    const cases: [Flow, string | null][] = [
      [{ name: "", nodes: [], edges: [] }, "The flow has no nodes."],
      [{ name: "", nodes: [n("p", "prompt")], edges: [] }, "Add a START node: it holds the text that kicks the flow off."],
      [{ name: "", nodes: [n("s", "start"), n("d", "prompt", { title: "Draft" })], edges: [w("d", "s")] }, "START has no input port, so Draft cannot be wired into it."],
      [{ name: "", nodes: [n("s", "start"), n("o", "output"), n("p", "prompt")], edges: [w("o", "p")] }, 'OUTPUT has no output port "out".'],
      [
        { name: "", nodes: [n("s", "start"), n("a", "prompt"), n("b", "prompt")], edges: [w("s", "a"), w("a", "b"), w("b", "a")] },
        "The flow has a loop (PROMPT, PROMPT). Flows must run one way, start to finish.",
      ],
      [{ name: "", nodes: [n("s", "start")], edges: [] }, null],
    ];
    for (const [flow, want] of cases) expect(validate(flow)).toBe(want);
  });

  it("refuses START targets, self wires, duplicates and loops", () => {
    const f: Flow = { name: "", nodes: [n("s", "start"), n("a", "prompt"), n("b", "prompt")], edges: [w("s", "a"), w("a", "b")] };
    expect(connect(f, "a", "out", "s")).toEqual({ notice: "START has no input port." });
    expect(connect(f, "a", "out", "a")).toEqual({});
    expect(connect(f, "s", "out", "a")).toEqual({});
    expect(connect(f, "b", "out", "a")).toEqual({ notice: "That wire would make a loop. Flows run one way, start to finish." });
    expect(connect(f, "s", "out", "b").flow?.edges.length).toBe(3);
  });

  it("prunes exactly the wires of a removed route and colours wires by the run", () => {
    const r = n("r", "router", { routes: "bug, feature" });
    const f: Flow = { name: "", nodes: [n("s", "start"), r, n("x", "merge")], edges: [w("s", "r"), w("r", "x", "bug"), w("r", "x", "question")] };
    expect(pruneRouter(f, "r").edges.map((e) => e.from_port)).toEqual(["out", "bug"]);
    expect(wireState(w("r", "x", "bug"), { r: "done", x: "skipped" }, { r: "feature" })).toBe("pruned");
    expect(wireState(w("r", "x", "bug"), { r: "done", x: "gate" }, { r: "bug" })).toBe("live");
    expect(wireState(w("r", "x", "bug"), { r: "running" }, {})).toBe("idle");
  });
});

describe("drafted names", () => {
  it("take the draft suffix, then a number, compared without case", () => {
    expect(draftName("  ", [])).toBe("Drafted flow (draft)");
    expect(draftName("Plan", ["plan (DRAFT)", "Plan (draft 2)"])).toBe("Plan (draft 3)");
  });
});

describe("adding nodes", () => {
  const at = (id: string, kind: FlowNode["kind"], x: number, y: number, config: Record<string, string> = {}): FlowNode => ({ id, kind, x, y, config });
  const overlaps = (a: FlowNode, b: FlowNode) => a.x < b.x + 240 && b.x < a.x + 240 && a.y < b.y + cardHeight(b) && b.y < a.y + cardHeight(a);

  it("lands where asked on free canvas, snapped", () => {
    expect(freeSpot({ name: "", nodes: [], edges: [] }, 103, 47)).toEqual({ x: 100, y: 50 });
    expect(freeSpot({ name: "", nodes: [at("s", "start", 600, 600)], edges: [] }, 100, 100)).toEqual({ x: 100, y: 100 });
  });

  it("ten clicks at one centre give ten cards that do not touch, a tall router included", () => {
    const flow: Flow = { name: "", nodes: [at("r", "router", 100, 100, { routes: "a, b, c, d, e" })], edges: [] };
    for (let i = 0; i < 10; i++) {
      const p = freeSpot(flow, 100, 100);
      flow.nodes.push(at(`n${i}`, "prompt", p.x, p.y));
    }
    for (const a of flow.nodes) for (const b of flow.nodes) if (a !== b) expect(overlaps(a, b), `${a.id} over ${b.id}`).toBe(false);
    // Below the tall router is taken, so the first one goes beside it, not far away.
    expect(flow.nodes[1]).toMatchObject({ x: 380, y: 100 });
    for (const c of flow.nodes) expect(Math.abs(c.x - 100) + Math.abs(c.y - 100)).toBeLessThan(1200);
  });

  it("finds the START a flow already has, for START only", () => {
    const flow: Flow = { name: "", nodes: [at("p", "prompt", 0, 0), at("s", "start", 60, 180)], edges: [] };
    expect(existingStart(flow, "start")?.id).toBe("s");
    expect(existingStart(flow, "prompt")).toBeNull();
    expect(existingStart({ ...flow, nodes: [flow.nodes[0]!] }, "start")).toBeNull();
  });
});

describe("opening a flow", () => {
  const src: Flow = {
    name: "f",
    nodes: [
      { id: "a", kind: "agent", x: 0, y: 0, config: {} },
      { id: "b", kind: "agent", x: 0, y: 0, config: { project: "/mine" } },
      { id: "c", kind: "shell", x: 0, y: 0, config: undefined as unknown as Record<string, string> },
      { id: "d", kind: "prompt", x: 0, y: 0, config: {} },
    ],
    edges: [],
  };

  it("fills agent and shell folders that are empty from the first project, in a copy", () => {
    const copy = openedCopy(src, "/proj");
    expect(copy.nodes.map((x) => x.config)).toEqual([{ project: "/proj" }, { project: "/mine" }, { cwd: "/proj" }, {}]);
    expect(src.nodes[0]!.config).toEqual({});
    expect(src.nodes[2]!.config).toBeUndefined();
  });

  it("without a project leaves folders empty but still gives every node its settings", () => {
    expect(openedCopy(src, undefined).nodes.map((x) => x.config)).toEqual([{}, { project: "/mine" }, {}, {}]);
  });
});

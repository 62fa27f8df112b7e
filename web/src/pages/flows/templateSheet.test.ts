import { describe, expect, it } from "vitest";
import { shapeSummary, skillOptions, type Flow, type FlowNode } from "./flowModel";
import { canSaveTemplate, detailNodes, diagram, emptyShelfText, pressDelete, pinsOf, randomTemplate, shelfCounts, shelfTemplates, templateNumbers, togglePin, type TemplateInfo } from "./templateSheet";

const n = (id: string, kind: FlowNode["kind"], x = 0, y = 0, config: Record<string, string> = {}): FlowNode => ({ id, kind, x, y, config });
const w = (from: string, to: string) => ({ id: `${from}-${to}`, from, from_port: "out", to });
const flow = (nodes: FlowNode[], edges: ReturnType<typeof w>[] = []): Flow => ({ name: "f", nodes, edges });
const t = (id: string, category: string, name: string, blurb: string, nodes: FlowNode[] = [n("s", "start")]): TemplateInfo => ({
  id,
  name,
  blurb,
  category,
  file: category === "MINE" ? `${id}.json` : null,
  flow: flow(nodes),
});

const list = [
  t("triage", "BUILT-IN", "Bug triage", "route an issue to the right branch", [n("s", "start"), n("r", "router")]),
  t("mine1", "MINE", "Nightly build", "run the build and report", [n("s", "start"), n("h", "shell")]),
  t("review", "BUILT-IN", "Code review", "an agent reads the diff", [n("s", "start"), n("a", "agent")]),
  t("mine2", "MINE", "Standup notes", "summarise yesterday"),
];

describe("the templates sheet", () => {
  it("numbers built-in templates from 0001 and the user's from 1001, each in list order", () => {
    expect([...templateNumbers(list)]).toEqual([
      ["triage", "0001"],
      ["mine1", "1001"],
      ["review", "0002"],
      ["mine2", "1002"],
    ]);
  });

  it("counts each shelf and filters it by the search, without case, over name, blurb and node kinds", () => {
    const pins = ["review", "gone"];
    expect(shelfCounts(list, pins)).toEqual({ ALL: 4, PINNED: 1, "BUILT-IN": 2, MINE: 2 });
    const cases: [Parameters<typeof shelfTemplates>[1], string, string[]][] = [
      ["ALL", "", ["triage", "mine1", "review", "mine2"]],
      ["ALL", "  BUILD ", ["mine1"]],
      ["ALL", "diff", ["review"]],
      ["ALL", "router", ["triage"]],
      ["ALL", "human gate", []],
      ["MINE", "shell", ["mine1"]],
      ["BUILT-IN", "standup", []],
      ["PINNED", "", ["review"]],
      ["PINNED", "agent", ["review"]],
    ];
    for (const [shelf, query, want] of cases) expect(shelfTemplates(list, shelf, query, pins).map((x) => x.id), `${shelf} "${query}"`).toEqual(want);
  });

  it("says why a shelf is empty", () => {
    expect(emptyShelfText("PINNED", " ")).toBe("Nothing pinned yet. Use the star on any card to keep it here.");
    expect(emptyShelfText("PINNED", "x")).toBe("Nothing matches. Try fewer words, or search all shelves.");
    expect(emptyShelfText("ALL", "")).toBe("Nothing matches. Try fewer words, or search all shelves.");
  });

  it("toggles pins and reads a stored pin list defensively", () => {
    expect(togglePin(["a"], "b")).toEqual(["a", "b"]);
    expect(togglePin(["a", "b"], "a")).toEqual(["b"]);
    expect(pinsOf(["a", 3, null, "b"])).toEqual(["a", "b"]);
    expect(pinsOf("a")).toEqual([]);
    expect(pinsOf(null)).toEqual([]);
  });

  it("picks RANDOM from the results, or from every template when there are none", () => {
    expect(randomTemplate([list[2]!], list, () => 0.99)?.id).toBe("review");
    expect(randomTemplate([], list, () => 0.99)?.id).toBe("mine2");
    expect(randomTemplate([], [], () => 0)).toBeNull();
  });

  it("lists a template's nodes by x then y, naming the kind when the title differs", () => {
    const f = flow([n("o", "output", 600, 0), n("b", "prompt", 300, 200, { title: "Summarise" }), n("a", "prompt", 300, 100), n("s", "start", 0, 0)]);
    expect(detailNodes(f)).toEqual([
      { number: "01", glyph: "▶", title: "START", label: null },
      { number: "02", glyph: "¶", title: "PROMPT", label: null },
      { number: "03", glyph: "¶", title: "Summarise", label: "PROMPT" },
      { number: "04", glyph: "⇥", title: "OUTPUT", label: null },
    ]);
  });
});

describe("a template's diagram", () => {
  // A START at (0, 0) into a router at (300, -40) with routes "bug, feature", whose second route
  // feeds a prompt titled with more than 18 characters; one wire points at a node that is gone.
  const f: Flow = {
    name: "d",
    nodes: [n("s", "start", 0, 0), n("r", "router", 300, -40, { routes: "bug, feature, question" }), n("p", "prompt", 600, 200, { title: "Summarise the whole log ✦ please" })],
    edges: [w("s", "r"), { id: "rp", from: "r", from_port: "feature", to: "p" }, w("p", "ghost")],
  };

  it("frames the cards widened by 16 and draws each wire from its port to the input", () => {
    const d = diagram(f, false)!;
    // Left 0, top -40, right 840, bottom 318 (the prompt's 200 + 118); the router is 46 + 72 + 12 = 130 high.
    expect(d.viewBox).toBe("-16 -56 872 390");
    expect(d.wires.map((x) => [x.id, x.d])).toEqual([
      ["s-r", "M 240 58 C 310 58, 230 18, 300 18"],
      // The "feature" port is the router's second: 46 + 24 + 12 down from its top.
      ["rp", "M 540 42 C 610 42, 530 258, 600 258"],
    ]);
    expect(d.wireWidth).toBe(4);
    expect(d.cards.map((c) => [c.id, c.x, c.y, c.w, c.h, c.label])).toEqual([
      ["s", 0, 0, 240, 118, null],
      ["r", 300, -40, 240, 130, null],
      ["p", 600, 200, 240, 118, null],
    ]);
  });

  it("labels the cards with their titles cut to 18 characters and draws thinner wires", () => {
    const d = diagram(f, true)!;
    expect(d.wireWidth).toBe(3);
    expect(d.cards.map((c) => c.label)).toEqual(["START", "ROUTER", "Summarise the whol"]);
    // A title of wide characters is cut by characters, not by UTF-16 units.
    const emoji = diagram({ name: "e", nodes: [n("s", "start", 0, 0, { title: "🙂".repeat(20) })], edges: [] }, true)!;
    expect(emoji.cards[0]!.label).toBe("🙂".repeat(18));
  });

  it("draws nothing for a flow without nodes", () => {
    expect(diagram(flow([]), true)).toBeNull();
  });
});

describe("saving and deleting user templates", () => {
  it("enables + SAVE TEMPLATE only with a name and a flow that has nodes", () => {
    const cases: [string, Flow, boolean][] = [
      ["Nightly", flow([n("s", "start")]), true],
      ["", flow([n("s", "start")]), false],
      ["   ", flow([n("s", "start")]), false],
      ["Nightly", flow([]), false],
    ];
    for (const [name, f, want] of cases) expect(canSaveTemplate(name, f), `"${name}" ${f.nodes.length} nodes`).toBe(want);
  });

  it("asks once before deleting, and only deletes templates that have a file", () => {
    const mine = list[1]!;
    const first = pressDelete(mine, false);
    expect(first).toEqual({ asking: true, remove: null });
    expect(pressDelete(mine, first.asking)).toEqual({ asking: false, remove: "mine1.json" });
    expect(pressDelete(list[0]!, false)).toEqual({ asking: false, remove: null });
    expect(pressDelete(list[0]!, true)).toEqual({ asking: false, remove: null });
  });
});

describe("the shape summary", () => {
  it("walks level by level from the first START, each node once", () => {
    const cases: [Flow, string][] = [
      [flow([]), "(empty)"],
      [flow([n("s", "start"), n("p", "prompt"), n("a", "agent"), n("h", "shell")], [w("s", "p"), w("p", "a"), w("p", "h")]), "START ─▶ PROMPT ─▶ ⑂2 AGENT|SHELL"],
      // A merge reached from two branches appears once; two nodes of one kind count twice but name it once.
      [
        flow([n("p0", "prompt"), n("s", "start"), n("a", "prompt"), n("b", "prompt"), n("m", "merge")], [w("s", "a"), w("s", "b"), w("a", "m"), w("b", "m")]),
        "START ─▶ ⑂2 PROMPT ─▶ MERGE",
      ],
      // Without a START it begins at the first node.
      [flow([n("p", "prompt"), n("o", "output")], [w("p", "o")]), "PROMPT ─▶ OUTPUT"],
    ];
    for (const [f, want] of cases) expect(shapeSummary(f)).toBe(want);
  });

  it("stops after eight levels", () => {
    const nodes = [n("s", "start"), ...Array.from({ length: 10 }, (_, i) => n(`p${i}`, "prompt"))];
    const edges = nodes.slice(1).map((m, i) => w(nodes[i]!.id, m.id));
    expect(shapeSummary(flow(nodes, edges)).split(" ─▶ ")).toHaveLength(8);
  });
});

describe("the skill node's choices", () => {
  const skills = [
    { name: "review", description: "Reads a diff.", source: "Morrowvane" },
    { name: "deploy", description: "  ", source: "Claude Code" },
  ];
  it("offers none, the installed skills, and a stored name that is not installed", () => {
    expect(skillOptions(skills, "")).toEqual({
      options: [
        { value: "", text: "none (passes the input through)" },
        { value: "review", text: "review" },
        { value: "deploy", text: "deploy · claude" },
      ],
      missing: false,
      description: null,
    });
    expect(skillOptions(skills, "review").description).toBe("Reads a diff.");
    expect(skillOptions(skills, "deploy").description).toBe("(no description)");
    const gone = skillOptions(skills, "Review");
    expect(gone.missing).toBe(true);
    expect(gone.options.at(-1)).toEqual({ value: "Review", text: "Review (not found)" });
    expect(skillOptions([], "x").options).toHaveLength(2);
  });
});

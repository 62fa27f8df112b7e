// The flow document as the page edits it, and the graph helpers the canvas shares: kinds,
// card and port geometry, wire curves, grid snap, the client copy of validation and wiring.

export type NodeKind = "start" | "prompt" | "agent" | "router" | "skill" | "idea" | "merge" | "gate" | "shell" | "output";

export interface FlowNode {
  id: string;
  kind: NodeKind;
  x: number;
  y: number;
  config: Record<string, string>;
}
export interface FlowEdge {
  id: string;
  from: string;
  from_port: string;
  to: string;
}
export interface Flow {
  name: string;
  nodes: FlowNode[];
  edges: FlowEdge[];
}

export interface KindInfo {
  kind: NodeKind;
  label: string;
  glyph: string;
  color: string;
  blurb: string;
}

export const KINDS: KindInfo[] = [
  { kind: "start", label: "START", glyph: "▶", color: "var(--mint)", blurb: "your input kicks off the flow" },
  { kind: "prompt", label: "PROMPT", glyph: "¶", color: "var(--cyan)", blurb: "one model call on the input" },
  { kind: "agent", label: "AGENT", glyph: ">_", color: "var(--violet)", blurb: "an agent works in a project folder" },
  { kind: "router", label: "ROUTER", glyph: "⑂", color: "var(--amber)", blurb: "a model picks which branch fires" },
  { kind: "skill", label: "SKILL", glyph: "✦", color: "color-mix(in srgb, var(--violet) 55%, var(--red))", blurb: "attach a skill's instructions" },
  { kind: "idea", label: "IDEA WREN", glyph: "⚄", color: "var(--mint)", blurb: "roll a seeded project idea" },
  { kind: "merge", label: "MERGE", glyph: "⋈", color: "var(--cyan)", blurb: "join every branch that arrives" },
  { kind: "gate", label: "HUMAN GATE", glyph: "✋", color: "var(--red)", blurb: "pause until you approve" },
  { kind: "shell", label: "SHELL", glyph: "$", color: "color-mix(in srgb, var(--cyan) 65%, var(--fg))", blurb: "run a command, e.g. a build" },
  { kind: "output", label: "OUTPUT", glyph: "⇥", color: "var(--mint)", blurb: "collect the final result" },
];

export const kindInfo = (k: NodeKind): KindInfo => KINDS.find((i) => i.kind === k) ?? KINDS[0]!;

export const CARD_W = 240;

export function routes(n: FlowNode): string[] {
  return (n.config.routes ?? "")
    .split(",")
    .map((r) => r.trim())
    .filter((r) => r.length > 0);
}

export function cardHeight(n: FlowNode): number {
  return n.kind === "router" ? Math.max(118, 46 + 24 * routes(n).length + 12) : 118;
}

export function title(n: FlowNode): string {
  const t = (n.config.title ?? "").trim();
  return t || kindInfo(n.kind).label;
}

export const hasInput = (n: FlowNode) => n.kind !== "start";

export function outputPorts(n: FlowNode): string[] {
  if (n.kind === "output") return [];
  if (n.kind === "router") return routes(n);
  return ["out"];
}

export function inputPos(n: FlowNode): { x: number; y: number } {
  return { x: n.x, y: n.y + 58 };
}

export function outputPos(n: FlowNode, port: string): { x: number; y: number } {
  if (n.kind === "router") {
    const i = routes(n).indexOf(port);
    if (i >= 0) return { x: n.x + CARD_W, y: n.y + 46 + 24 * i + 12 };
  }
  return { x: n.x + CARD_W, y: n.y + 58 };
}

export function wirePath(a: { x: number; y: number }, b: { x: number; y: number }): string {
  const d = Math.max(70, 0.5 * Math.abs(b.x - a.x));
  return `M ${a.x} ${a.y} C ${a.x + d} ${a.y}, ${b.x - d} ${b.y}, ${b.x} ${b.y}`;
}

export const snap = (v: number) => Math.round(v / 10) * 10;

export function newId(): string {
  if (typeof crypto !== "undefined" && "randomUUID" in crypto) return crypto.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10).padEnd(8, "0")}`;
}

/** Where a new card goes: the asked-for spot (snapped) when no card lies there, else the nearest
 * free spot on rings of card-sized steps around it, so added nodes never hide one another. */
export function freeSpot(flow: Flow, x: number, y: number): { x: number; y: number } {
  const gap = 20;
  const clear = (px: number, py: number) =>
    flow.nodes.every((n) => px + CARD_W + gap <= n.x || n.x + CARD_W + gap <= px || py + 118 + gap <= n.y || n.y + cardHeight(n) + gap <= py);
  const sx = snap(x);
  const sy = snap(y);
  const stepX = CARD_W + 40;
  const stepY = 160;
  for (let ring = 0; ring <= 12; ring++) {
    // Below first, then right, then the rest of the ring: new cards follow the flow's direction.
    const spots: [number, number][] = [];
    for (let dy = -ring; dy <= ring; dy++)
      for (let dx = -ring; dx <= ring; dx++) if (Math.max(Math.abs(dx), Math.abs(dy)) === ring) spots.push([dx, dy]);
    spots.sort((a, b) => Math.abs(a[0]) + Math.abs(a[1]) - (Math.abs(b[0]) + Math.abs(b[1])) || b[1] - a[1] || b[0] - a[0]);
    for (const [dx, dy] of spots) {
      const px = snap(sx + dx * stepX);
      const py = snap(sy + dy * stepY);
      if (clear(px, py)) return { x: px, y: py };
    }
  }
  return { x: sx, y: sy };
}

/** A flow starts from one START: adding another selects the one it has. */
export function existingStart(flow: Flow, kind: NodeKind): FlowNode | null {
  return kind === "start" ? (flow.nodes.find((n) => n.kind === "start") ?? null) : null;
}

/** The first problem of the flow, or null when it can run. */
export function validate(flow: Flow): string | null {
  if (flow.nodes.length === 0) return "The flow has no nodes.";
  if (!flow.nodes.some((n) => n.kind === "start")) return "Add a START node: it holds the text that kicks the flow off.";
  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
  for (const e of flow.edges) {
    const src = byId.get(e.from);
    const dst = byId.get(e.to);
    if (!src || !dst) return "A wire points at a node that does not exist.";
    if (!hasInput(dst)) return `${title(dst)} has no input port, so ${title(src)} cannot be wired into it.`;
    if (!outputPorts(src).includes(e.from_port)) return `${title(src)} has no output port "${e.from_port}".`;
  }
  const taken = new Set<number>();
  while (taken.size < flow.nodes.length) {
    const next = flow.nodes.findIndex(
      (n, i) => !taken.has(i) && flow.edges.filter((e) => e.to === n.id).every((e) => flow.nodes.some((m, j) => taken.has(j) && m.id === e.from)),
    );
    if (next < 0) {
      const names = flow.nodes.filter((_, i) => !taken.has(i)).map(title);
      return `The flow has a loop (${names.join(", ")}). Flows must run one way, start to finish.`;
    }
    taken.add(next);
  }
  return null;
}

/** Wires source port to target: the new flow, or a notice (or nothing) when refused. */
export function connect(flow: Flow, from: string, port: string, to: string): { flow?: Flow; notice?: string } {
  const src = flow.nodes.find((n) => n.id === from);
  const dst = flow.nodes.find((n) => n.id === to);
  if (!src || !dst || from === to) return {};
  if (!hasInput(dst)) return { notice: "START has no input port." };
  if (flow.edges.some((e) => e.from === from && e.from_port === port && e.to === to)) return {};
  const next: Flow = { ...flow, edges: [...flow.edges, { id: newId(), from, from_port: port, to }] };
  const problem = validate(next);
  if (problem && problem.includes("loop")) return { notice: "That wire would make a loop. Flows run one way, start to finish." };
  return { flow: next };
}

/** Drops the wires leaving a router from ports it no longer has. */
export function pruneRouter(flow: Flow, id: string): Flow {
  const n = flow.nodes.find((x) => x.id === id);
  if (!n || n.kind !== "router") return flow;
  const ports = routes(n);
  return { ...flow, edges: flow.edges.filter((e) => e.from !== id || ports.includes(e.from_port)) };
}

export type NodeState = "waiting" | "running" | "done" | "skipped" | "failed" | "gate";
export type WireState = "idle" | "pruned" | "live" | "delivered";

export function wireState(e: FlowEdge, states: Record<string, NodeState>, chosen: Record<string, string>): WireState {
  if (states[e.from] !== "done") return "idle";
  if (chosen[e.from] !== undefined && chosen[e.from] !== e.from_port) return "pruned";
  if (states[e.to] === "running" || states[e.to] === "gate") return "live";
  return "delivered";
}

export const STATE_MARK: Record<NodeState, string> = {
  waiting: "·",
  running: "…",
  done: "✓",
  failed: "✗",
  skipped: "–",
  gate: "✋",
};

/** The settings a new node of the kind starts with. */
export function defaults(kind: NodeKind): Record<string, string> {
  switch (kind) {
    case "start":
      return { text: "" };
    case "prompt":
      return { template: "{{input}}", model: "" };
    case "agent":
      return { template: "{{input}}", project: "", access: "ask", model: "" };
    case "router":
      return { routes: "yes, no", model: "" };
    case "skill":
      return { skill: "" };
    case "idea":
      return { seed: "", model: "" };
    case "gate":
      return { note: "Continue?" };
    case "shell":
      return { command: "", cwd: "" };
    default:
      return {};
  }
}

/** "{name} (draft)", then "{name} (draft 2)", ... against the saved flows' names, without case. */
export function draftName(name: string, taken: string[]): string {
  const base = name.trim() || "Drafted flow";
  const lower = new Set(taken.map((t) => t.toLowerCase()));
  let candidate = `${base} (draft)`;
  for (let n = 2; lower.has(candidate.toLowerCase()); n++) candidate = `${base} (draft ${n})`;
  return candidate;
}

/** The model list the node pickers and the cloud badge read. */
export interface ModelChoice {
  id: string;
  label: string;
  source: "local" | "cloud";
  provider_name?: string | null;
}
export interface AutoPick {
  model: string;
  reason: string;
}

/** The option groups of a node's model picker: local first, then one per provider in first-seen order. */
export function modelGroups(choices: ModelChoice[], current: string): { title: string; options: { value: string; text: string }[] }[] {
  const groups: { title: string; options: { value: string; text: string }[] }[] = [];
  const local = choices.filter((c) => c.source === "local");
  if (local.length) groups.push({ title: "LOCAL · OLLAMA", options: local.map((c) => ({ value: c.id, text: c.label })) });
  const byProvider = new Map<string, { value: string; text: string }[]>();
  for (const c of choices) {
    if (c.source !== "cloud") continue;
    const name = (c.provider_name || c.id.split("::")[0] || "").toUpperCase();
    if (!byProvider.has(name)) byProvider.set(name, []);
    byProvider.get(name)!.push({ value: c.id, text: c.label });
  }
  for (const [name, options] of byProvider) groups.push({ title: `☁ ${name}`, options });
  if (current && !choices.some((c) => c.id === current)) {
    const label = current.includes("::") ? `☁ ${current.split("::").slice(1).join("::")}` : current;
    groups.push({ title: "", options: [{ value: current, text: `${label} (unavailable)` }] });
  }
  return groups;
}

/** The automatic entry of a node's picker. */
export function autoEntry(pick: AutoPick | null, mode: string, agent: boolean): string {
  if (pick) return `AUTO → ${pick.model}`;
  if (mode === "local") return "AUTO → no local model qualifies";
  return agent ? "auto (best tool-caller installed)" : "auto (a fast local model)";
}

/** The provider's name of a cloud model id ("<provider>::<model>"), or null for a local one. */
export function providerOf(model: string, choices: ModelChoice[]): string | null {
  if (!model.includes("::")) return null;
  return choices.find((c) => c.id === model)?.provider_name || model.split("::")[0]!;
}

/** The hint under a node's picker. */
export function pickerHint(model: string, pick: AutoPick | null, mode: string, choices: ModelChoice[]): string {
  if (!model) {
    if (pick) return `Autopilot: ${pick.reason}`;
    if (mode === "local") return "Autopilot is on Local: this node will not run until a local model qualifies (run the Model Lab) or you pick one.";
    return "";
  }
  const provider = providerOf(model, choices);
  return provider ? `☁ Text this node handles is sent to ${provider}.` : "";
}

/** The distinct providers that model-calling nodes send their text to. */
export function cloudProviders(flow: Flow, choices: ModelChoice[]): string[] {
  const names: string[] = [];
  for (const n of flow.nodes) {
    if (!["prompt", "router", "idea", "agent"].includes(n.kind)) continue;
    const p = providerOf(n.config.model ?? "", choices);
    if (p && !names.includes(p)) names.push(p);
  }
  return names;
}

/** How a wire is drawn in its run state: width, opacity, dash and the live dash's offset. */
export function wireLook(st: WireState, selected: boolean, clock: number): { width: number; opacity: number; dash?: string; offset?: number } {
  const width = selected ? 3 : st === "live" ? 2.2 : 1.6;
  const opacity = st === "pruned" ? 0.3 : st === "idle" ? 0.45 : st === "delivered" ? 0.8 : 1;
  if (st === "pruned") return { width, opacity, dash: "3 6" };
  if (st === "live") return { width, opacity, dash: "10 6", offset: -32 * clock };
  if (selected) return { width, opacity, dash: "6 4" };
  return { width, opacity };
}

/** The question asked before a save replaces another saved flow of the same name. */
export function saveClashQuestion(name: string, nodes: number): string {
  return `A different saved flow is already named "${name}" (${nodes} nodes). Overwrite it?\n\nCancel to keep it, then rename this flow and save again.`;
}

/** The flow's shape on one line: START ─▶ PROMPT ─▶ ⑂2 AGENT|SHELL, level by level from the first
 * START (or the first node), at most 8 levels, each node once; "(empty)" without nodes. */
export function shapeSummary(flow: Flow): string {
  const first = flow.nodes.find((n) => n.kind === "start") ?? flow.nodes[0];
  if (!first) return "(empty)";
  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
  const seen = new Set([first.id]);
  const levels: string[] = [];
  let level = [first];
  while (level.length && levels.length < 8) {
    levels.push(level.length === 1 ? kindInfo(level[0]!.kind).label : `⑂${level.length} ${[...new Set(level.map((n) => kindInfo(n.kind).label))].sort().join("|")}`);
    const ids = new Set(level.map((n) => n.id));
    const next: FlowNode[] = [];
    for (const e of flow.edges) {
      const to = byId.get(e.to);
      if (ids.has(e.from) && to && !seen.has(to.id)) {
        seen.add(to.id);
        next.push(to);
      }
    }
    level = next;
  }
  return levels.join(" ─▶ ");
}

export interface SkillEntry {
  name: string;
  description: string;
  source: string;
}

/** The skill node's choices: none, each installed skill by name (Claude Code's marked " · claude"),
 * and a stored name that is not installed as "<name> (not found)". */
export function skillOptions(skills: SkillEntry[], current: string): { options: { value: string; text: string }[]; missing: boolean; description: string | null } {
  const options = [{ value: "", text: "none (passes the input through)" }];
  for (const s of skills) options.push({ value: s.name, text: s.source === "Claude Code" ? `${s.name} · claude` : s.name });
  const found = skills.find((s) => s.name === current);
  const missing = current !== "" && !found;
  if (missing) options.push({ value: current, text: `${current} (not found)` });
  return { options, missing, description: found ? found.description.trim() || "(no description)" : null };
}

/**
 * A flow made ready to open: a deep copy, every node with a settings object, and, when `first`
 * names a project, agent and shell nodes without a folder given that project.
 */
export function openedCopy(f: Flow, first: string | undefined): Flow {
  const copy = JSON.parse(JSON.stringify(f)) as Flow;
  for (const n of copy.nodes) {
    n.config = n.config ?? {};
    if (first) {
      if (n.kind === "agent" && !n.config.project) n.config.project = first;
      if (n.kind === "shell" && !n.config.cwd) n.config.cwd = first;
    }
  }
  return copy;
}

/** A flow saved under the user's flows, as the saved-flows menu lists it. */
export interface SavedFlow {
  file: string;
  name: string;
  nodes: number;
}

/** What the drafting model made of a described job. */
export interface FlowDraft {
  flow: Flow;
  warnings: string[];
  model: string;
  attempts: number;
}

/** The note above a drafted flow until it is saved or dropped. */
export interface DraftMeta {
  model: string;
  warnings: string[];
  attempts: number;
}

/** What the editor keeps beside its autosaved flow. */
export interface EditorMeta {
  baseline?: string;
  draft?: DraftMeta | null;
  file?: string | null;
}

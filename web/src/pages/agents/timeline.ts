// A run's events told as timeline rows, folded one event at a time so that a run of thousands
// of events costs the same per new event as a short one; and what the run view reads off the
// rows: the NOW line, the progress steps and the tool evidence.

import type { AgentEvent } from "../../client/agents";
import { stageIndex } from "../../ui/meter";
import { countOf } from "../../client/format";

export type ToolKind = "write" | "edit" | "read" | "look" | "run" | "view" | "image" | "web" | "other";
export type ActState = "running" | "ok" | "failed";

export interface ActRow {
  t: "act";
  key: string;
  callId: string;
  pos: number;
  kind: ToolKind;
  name: string;
  args: unknown;
  past: string;
  present: string;
  state: ActState;
  suffix: string;
  output: string;
  command: string;
}
export interface ReadsRow {
  t: "reads";
  key: string;
  items: ActRow[];
}
export interface SayRow {
  t: "say";
  key: string;
  text: string;
}
export interface ApprovalRow {
  t: "approval";
  key: string;
  approvalId: string;
  tool: string;
  args: unknown;
  preview: string;
  answer: boolean | null;
}
export interface TextRow {
  t: "error" | "note";
  key: string;
  text: string;
}
export interface DoneRow {
  t: "done";
  key: string;
  summary: string;
  steps: number;
}
export type Row = ActRow | ReadsRow | SayRow | ApprovalRow | TextRow | DoneRow;

/** Folds white space to single blanks and trims; a longer text keeps n−1 characters and gains "…". */
export function cut(s: string, n: number): string {
  const t = s.replace(/\s+/g, " ").trim();
  const chars = Array.from(t);
  return chars.length <= n ? t : `${chars.slice(0, n - 1).join("")}…`;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

function relative(path: string, root: string): string {
  if (!root) return path;
  const r = root.replace(/\/+$/, "");
  if (path === r) return ".";
  return path.startsWith(`${r}/`) ? path.slice(r.length + 1) : path;
}

function pathArg(args: Record<string, unknown>): string {
  for (const k of ["path", "file_path", "absolute_path", "notebook_path"]) {
    const v = str(args[k]);
    if (v) return v;
  }
  return "";
}

const SHELL_WRAP = /^(?:\/\S*\/)?(?:bash|sh|zsh)\s+-l?c\s+(['"]?)([\s\S]*)\1$/;

function commandText(args: Record<string, unknown>, summary: string): string {
  let c = str(args.command) || str(args.cmd);
  if (Array.isArray(args.command)) c = (args.command as unknown[]).map(String).join(" ");
  if (c) {
    const m = SHELL_WRAP.exec(c.trim());
    return m ? (m[2] ?? "") : c;
  }
  return summary.replace(/^\$ /, "");
}

interface Desc {
  kind: ToolKind;
  past: string;
  present: string;
  target: (args: Record<string, unknown>, target: string) => string;
}

const onPath = (_a: Record<string, unknown>, t: string) => t;
const fixed = (text: string) => () => text;
const d = (kind: ToolKind, past: string, present: string, target: Desc["target"]): Desc => ({ kind, past, present, target });

const TOOLS: [string[], Desc][] = [
  [["write_file", "Write"], d("write", "Wrote", "Writing", onPath)],
  [["edit_file", "Edit", "MultiEdit", "NotebookEdit", "replace", "file_change"], d("edit", "Edited", "Editing", onPath)],
  [["read_file", "Read", "read_many_files"], d("read", "Read", "Reading", onPath)],
  [["list_files", "list_directory", "LS"], d("look", "Looked through", "Looking through", (_a, t) => (t === "" || t === "." ? "the project folder" : t))],
  [
    ["search", "Grep", "search_file_content"],
    d("look", "Searched for", "Searching for", (a) => {
      const q = str(a.pattern) || str(a.query);
      return q ? `“${cut(q, 50)}”` : "text";
    }),
  ],
  [["Glob", "glob"], d("look", "Looked for files matching", "Looking for files matching", (a) => (str(a.pattern) ? cut(str(a.pattern), 50) : "a pattern"))],
  [["run_command", "Bash", "shell", "run_shell_command"], d("run", "Ran", "Running", () => "")],
  [["view_preview"], d("view", "Looked at", "Looking at", fixed("the page it built"))],
  [["generate_image"], d("image", "Made an image", "Making an image", onPath)],
  [["search_docs"], d("look", "Searched", "Searching", fixed("your Library"))],
  [["use_skill"], d("other", "Used the skill", "Using the skill", (a) => str(a.name))],
  [["WebFetch", "WebSearch", "web_search", "google_web_search", "web_fetch", "fetch_url"], d("web", "Looked something up on", "Looking something up on", fixed("the web"))],
  [["TodoWrite", "update_plan"], d("other", "Updated its", "Updating its", fixed("to-do list"))],
  [["Task"], d("other", "Asked a helper to", "Asking a helper to", (a) => (str(a.description) ? cut(str(a.description), 60) : "look into something"))],
];
const BY_NAME = new Map<string, Desc>();
for (const [names, desc] of TOOLS) for (const n of names) BY_NAME.set(n, desc);

export interface Described {
  kind: ToolKind;
  past: string;
  present: string;
  command: string;
}

/** What a tool call did, in words: "Wrote src/a.ts" / "Writing src/a.ts". */
export function describeTool(name: string, rawArgs: unknown, summary: string, root: string): Described {
  const args = rawArgs && typeof rawArgs === "object" && !Array.isArray(rawArgs) ? (rawArgs as Record<string, unknown>) : {};
  const p = pathArg(args);
  const target = relative(p || summary, root);
  let desc = BY_NAME.get(name);
  let tgt: string;
  let command = "";
  if (desc?.kind === "run") {
    command = commandText(args, summary);
    tgt = cut(command, 70);
  } else if (desc) {
    tgt = desc.target(args, target);
  } else {
    const mcp = /^mcp__(.+?)__(.*)$/.exec(name);
    desc = d("other", "Used", "Using", onPath);
    tgt = mcp ? `${(mcp[2] ?? "").replace(/_/g, " ") || "a tool"} (${mcp[1]})` : name.replace(/_/g, " ");
  }
  const join = (verb: string) => (tgt ? `${verb} ${tgt}` : verb);
  return { kind: desc.kind, past: join(desc.past), present: join(desc.present), command };
}

const isLook = (r: Row | undefined): r is ActRow => r?.t === "act" && (r.kind === "read" || r.kind === "look");

/** The rows of one run, with the count of events folded so far. */
export class Timeline {
  rows: Row[] = [];
  folded = 0;
  /** Bumped on every change, for views that memoize on it. */
  version = 0;
  private where = new Map<string, { row: number; item: number }>();
  private firstAt = "";
  private lastAt = "";
  private lastType = "";
  private approvals = new Map<string, number>();

  constructor(readonly root: string) {}

  /**
   * Brings the rows up to date with a run's whole event list: only the events past those already
   * folded are folded, unless the list no longer starts with the events folded before.
   */
  sync(events: readonly { at: string; event: AgentEvent }[], answered: Record<string, boolean> = {}): void {
    if (!this.samePrefix(events)) this.reset();
    const from = this.folded;
    const started = from < events.length ? performance.now() : 0;
    for (let i = this.folded; i < events.length; i++) {
      const e = events[i] as { at: string; event: AgentEvent };
      this.fold(e.event, i);
      if (i === 0) this.firstAt = e.at;
      this.lastAt = e.at;
      this.lastType = e.event.type;
    }
    this.folded = events.length;
    for (const [id, allow] of Object.entries(answered)) this.answer(id, allow);
    // What each fold cost, on the page's performance timeline (DevTools, and the browser test); the last 100 are kept.
    if (from < events.length && typeof performance.measure === "function") {
      if (performance.getEntriesByName("mv-timeline-fold").length >= 100) performance.clearMeasures("mv-timeline-fold");
      performance.measure("mv-timeline-fold", { start: started, detail: { events: events.length, folded: events.length - from } });
    }
  }

  private samePrefix(events: readonly { at: string; event: AgentEvent }[]): boolean {
    if (this.folded === 0) return true;
    if (events.length < this.folded) return false;
    const first = events[0];
    const last = events[this.folded - 1];
    return first?.at === this.firstAt && last?.at === this.lastAt && last?.event.type === this.lastType;
  }

  private reset(): void {
    this.rows = [];
    this.folded = 0;
    this.where.clear();
    this.approvals.clear();
    this.version++;
  }

  private answer(id: string, allow: boolean): void {
    const i = this.approvals.get(id);
    if (i === undefined) return;
    const r = this.rows[i] as ApprovalRow;
    if (r.answer === allow) return;
    this.rows[i] = { ...r, answer: allow };
    this.version++;
  }

  private push(row: Row): void {
    this.rows.push(row);
    this.version++;
  }

  fold(ev: AgentEvent, seq: number): void {
    const key = `e${seq}`;
    switch (ev.type) {
      case "assistant_text": {
        const text = str(ev.text);
        if (text.trim()) this.push({ t: "say", key, text });
        break;
      }
      case "tool_call": {
        const name = str(ev.name);
        const callId = str(ev.call_id) || key;
        const desc = describeTool(name, ev.args, str(ev.summary), this.root);
        const act: ActRow = { t: "act", key, callId, pos: seq, name, args: ev.args, state: "running", suffix: "", output: "", ...desc };
        const last = this.rows[this.rows.length - 1];
        const lastIndex = this.rows.length - 1;
        if ((act.kind === "read" || act.kind === "look") && (isLook(last) || last?.t === "reads")) {
          if (last.t === "reads") {
            last.items.push(act);
            this.rows[lastIndex] = { ...last };
            this.where.set(callId, { row: lastIndex, item: last.items.length - 1 });
          } else {
            this.rows[lastIndex] = { t: "reads", key: last.key, items: [last, act] };
            this.where.set(last.callId, { row: lastIndex, item: 0 });
            this.where.set(callId, { row: lastIndex, item: 1 });
          }
          this.version++;
        } else {
          this.where.set(callId, { row: this.rows.length, item: -1 });
          this.push(act);
        }
        break;
      }
      case "tool_result": {
        const at = this.where.get(str(ev.call_id));
        if (!at) break;
        const patch = { state: (ev.ok === true ? "ok" : "failed") as ActState, output: str(ev.output) || str(ev.summary) };
        const row = this.rows[at.row] as ActRow | ReadsRow;
        if (row.t === "reads") {
          const items = row.items;
          items[at.item] = { ...(items[at.item] as ActRow), ...patch };
          this.rows[at.row] = { ...row };
        } else {
          this.rows[at.row] = { ...row, ...patch };
        }
        this.version++;
        break;
      }
      case "approval_request": {
        const approvalId = str(ev.approval_id);
        this.approvals.set(approvalId, this.rows.length);
        this.push({ t: "approval", key, approvalId, tool: str(ev.tool), args: ev.args, preview: str(ev.preview), answer: null });
        break;
      }
      case "approval_resolved":
        this.answer(str(ev.approval_id), ev.allowed === true);
        break;
      case "error":
        this.push({ t: "error", key, text: str(ev.message) });
        break;
      case "note": {
        const text = str(ev.text);
        if (text.startsWith("Undo:") || text.startsWith("Step limit")) this.push({ t: "note", key, text });
        break;
      }
      case "done":
        this.push({ t: "done", key, summary: str(ev.summary), steps: typeof ev.steps === "number" ? ev.steps : 0 });
        break;
      default:
        break;
    }
  }
}

/** The text of a reads row. */
export function readsText(r: ReadsRow): string {
  return r.items.every((i) => i.kind === "read") ? `Read ${countOf(r.items.length, "file")}` : `Looked around the project (${countOf(r.items.length, "step")})`;
}

export function readsState(r: ReadsRow): ActState {
  if (r.items.some((i) => i.state === "running")) return "running";
  return r.items.some((i) => i.state === "failed") ? "failed" : "ok";
}

function firstSentence(text: string): string {
  const m = /^([\s\S]*?[.!?])(?=\s)|^([^\n]*)/.exec(text.trim());
  const s = m ? (m[1] ?? m[2] ?? "") : text;
  const line = s.split("\n")[0] ?? "";
  return cut(line, 110);
}

/** What the run is doing now, read from its newest rows. */
export function nowLine(rows: readonly Row[], root = ""): string {
  for (let i = rows.length - 1; i >= 0; i--) {
    const r = rows[i] as Row;
    if (r.t === "approval") {
      if (r.answer !== null) continue;
      const desc = describeTool(r.tool, r.args, "", root);
      return cut(`Waiting for your OK: ${desc.present.charAt(0).toLowerCase()}${desc.present.slice(1)}`, 80);
    }
    if (r.t === "act") return r.state === "running" ? r.present : "Thinking about the next step";
    if (r.t === "reads") {
      if (readsState(r) !== "running") return "Thinking about the next step";
      return r.items.find((x) => x.state === "running")?.present ?? "Looking around";
    }
    if (r.t === "say") return firstSentence(r.text);
  }
  return "Getting started";
}

export interface Step {
  label: string;
  done: boolean;
  mark: "■" | "▶" | "□";
}

/** The four progress steps, from the rows, the meter and the run's state. */
export function progressSteps(rows: readonly Row[], meter: { stage: string; stale: boolean } | null, state: string, changed: number): Step[] {
  let looked = changed > 0;
  let wrote = false;
  let lastWrite = -1;
  let lastView = -1;
  let n = 0;
  // A step is done by the event that makes it true: a read once its result came, a write once it
  // succeeded (not while it waits for approval).
  const visit = (a: ActRow) => {
    n++;
    if ((a.kind === "read" || a.kind === "look") && a.state !== "running") looked = true;
    if ((a.kind === "write" || a.kind === "edit") && a.state === "ok") {
      wrote = true;
      lastWrite = n;
    }
    if (a.kind === "view" && a.state === "ok") lastView = n;
  };
  for (const r of rows) {
    if (r.t === "act") visit(r);
    else if (r.t === "reads") r.items.forEach(visit);
  }
  const stage = stageIndex(meter?.stage);
  const checked = (lastView > lastWrite && lastView >= 0) || (stage >= 2 && !meter?.stale);
  const done = [looked, stage > 0 || wrote, checked, state === "done"];
  const labels = ["Look at the project", "Make the changes", "Check that it works", "Finish and summarize"];
  const active = state === "running" || state === "waiting_approval";
  const current = active ? done.indexOf(false) : -1;
  return labels.map((label, i) => ({ label, done: done[i] as boolean, mark: done[i] ? "■" : i === current ? "▶" : "□" }));
}

/**
 * Whether a finished run is worth keeping as an eval task: it failed or was stopped, or its
 * meter holds a failed test or build.
 */
export function offersEvalTask(state: string, evidence: readonly Evidence[]): boolean {
  if (state === "running" || state === "waiting_approval") return false;
  if (state === "failed" || state === "stopped") return true;
  return evidence.some((e) => (e.kind === "test" || e.kind === "build") && e.ok === false);
}

export interface Evidence {
  kind: string;
  label: string;
  ok: boolean;
  at?: string;
  excerpt?: string;
}

function counts(text: string): string {
  const p = /(\d+) passed/.exec(text)?.[1];
  let f = /(\d+) failed/.exec(text)?.[1];
  if (f === "0") f = undefined;
  if (f && p) return `${f} failed, ${p} passed`;
  if (f) return `${f} failed`;
  return p ? `${p} passed` : "";
}

export interface Shown {
  past: string;
  present: string;
  suffix: string;
}

/**
 * The words of each run row, with the meter's test and build evidence matched to them by
 * command, in order of appearance. Keyed by the row's call id.
 */
export function matchEvidence(rows: readonly Row[], evidence: readonly Evidence[]): Map<string, Shown> {
  const pool = evidence.filter((e) => e.kind !== "file").map((e) => ({ e, used: false }));
  const out = new Map<string, Shown>();
  const visit = (a: ActRow) => {
    if (a.kind !== "run") {
      if (a.state === "failed") out.set(a.callId, { past: a.past, present: a.present, suffix: "✗ failed" });
      return;
    }
    const cmd = cut(a.command, 120);
    const hit = pool.find((x) => !x.used && cut(x.e.label, 120) === cmd);
    if (hit) {
      hit.used = true;
      const test = hit.e.kind === "test";
      const n = test ? counts(a.output || hit.e.excerpt || "") : "";
      out.set(a.callId, {
        past: test ? "Ran tests" : "Built the project",
        present: test ? "Running tests" : "Building the project",
        suffix: hit.e.ok ? (n ? `— ${n}` : "✓ passed") : n ? `✗ ${n}` : "✗ failed",
      });
    } else if (a.state === "failed") {
      out.set(a.callId, { past: a.past, present: a.present, suffix: "✗ failed" });
    }
  };
  for (const r of rows) {
    if (r.t === "act") visit(r);
    else if (r.t === "reads") r.items.forEach(visit);
  }
  return out;
}

/** The objective as the user wrote it, before the follow-up and continuing markers. */
export function baseObjective(objective: string): string {
  return (objective.split("— FOLLOW-UP —")[0] ?? "").split("— CONTINUING —")[0]?.trim() ?? "";
}

/** The new request of a follow-up run; empty for a run that only continues. */
export function followUpRequest(objective: string): string {
  if (!objective.includes("— FOLLOW-UP —")) return "";
  const i = objective.lastIndexOf("New request: ");
  return i >= 0 ? (objective.slice(i + "New request: ".length).split("\n")[0] ?? "").trim() : "";
}

// ---- the detailed log: every event as one row ---------------------------------------------------

export type LogRow =
  | { t: "text"; key: string; text: string }
  | { t: "thinking"; key: string; text: string }
  | { t: "call"; key: string; callId: string; name: string; summary: string; args: unknown; state: ActState; result: string; output: string }
  | ApprovalRow
  | { t: "note" | "error"; key: string; text: string }
  | { t: "file"; key: string; path: string; kind: string }
  | { t: "done"; key: string; summary: string; steps: number };

/** The detailed log's rows, folded one event at a time like the timeline. */
export class EventLog {
  rows: LogRow[] = [];
  folded = 0;
  version = 0;
  private calls = new Map<string, number>();
  private approvals = new Map<string, number>();
  private lastAt = "";

  sync(events: readonly { at: string; event: AgentEvent }[], answered: Record<string, boolean> = {}, upTo = events.length): void {
    const n = Math.min(upTo, events.length);
    if (n < this.folded || (this.folded > 0 && events[this.folded - 1]?.at !== this.lastAt)) {
      this.rows = [];
      this.folded = 0;
      this.calls.clear();
      this.approvals.clear();
    }
    for (let i = this.folded; i < n; i++) {
      const e = events[i] as { at: string; event: AgentEvent };
      this.fold(e.event, i);
      this.lastAt = e.at;
    }
    this.folded = n;
    for (const [id, allow] of Object.entries(answered)) {
      const i = this.approvals.get(id);
      const r = i === undefined ? undefined : (this.rows[i] as ApprovalRow);
      if (r && r.answer !== allow) this.rows[i as number] = { ...r, answer: allow };
    }
    this.version++;
  }

  private fold(ev: AgentEvent, seq: number): void {
    const key = `e${seq}`;
    const last = this.rows[this.rows.length - 1];
    switch (ev.type) {
      case "assistant_text":
        if (str(ev.text).trim()) this.rows.push({ t: "text", key, text: str(ev.text) });
        break;
      case "thinking":
        if (last?.t === "thinking") this.rows[this.rows.length - 1] = { ...last, text: last.text + str(ev.text) };
        else this.rows.push({ t: "thinking", key, text: str(ev.text) });
        break;
      case "tool_call":
        this.calls.set(str(ev.call_id), this.rows.length);
        this.rows.push({ t: "call", key, callId: str(ev.call_id), name: str(ev.name), summary: str(ev.summary), args: ev.args, state: "running", result: "", output: "" });
        break;
      case "tool_result": {
        const i = this.calls.get(str(ev.call_id));
        const r = i === undefined ? undefined : this.rows[i];
        if (r?.t === "call") this.rows[i as number] = { ...r, state: ev.ok === true ? "ok" : "failed", result: str(ev.summary), output: str(ev.output) };
        break;
      }
      case "approval_request":
        this.approvals.set(str(ev.approval_id), this.rows.length);
        this.rows.push({ t: "approval", key, approvalId: str(ev.approval_id), tool: str(ev.tool), args: ev.args, preview: str(ev.preview), answer: null });
        break;
      case "approval_resolved": {
        const i = this.approvals.get(str(ev.approval_id));
        const r = i === undefined ? undefined : this.rows[i];
        if (r?.t === "approval") this.rows[i as number] = { ...r, answer: ev.allowed === true };
        break;
      }
      case "note":
        this.rows.push({ t: "note", key, text: str(ev.text) });
        break;
      case "error":
        this.rows.push({ t: "error", key, text: str(ev.message) });
        break;
      case "file_changed":
        this.rows.push({ t: "file", key, path: str(ev.path), kind: str(ev.kind) });
        break;
      case "done":
        this.rows.push({ t: "done", key, summary: str(ev.summary), steps: typeof ev.steps === "number" ? ev.steps : 0 });
        break;
      default:
        break;
    }
  }
}

/** Arguments as compact JSON: one-space indent, outer braces removed, line breaks folded to two blanks. */
export function compactArgs(args: unknown): string {
  const text = JSON.stringify(args ?? {}, null, 1) ?? "";
  const inner = text.startsWith("{") && text.endsWith("}") ? text.slice(1, -1) : text;
  return inner.trim().replace(/\s*\n\s*/g, "  ");
}

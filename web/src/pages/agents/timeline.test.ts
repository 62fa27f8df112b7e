import { describe, expect, it } from "vitest";
import type { AgentEvent } from "../../client/agents";
import { costText, nextPosition, tickClass } from "./Flight";
import { launchFailure, stepPercent, whoText } from "./harnesses";
import { shipBlocker, type ShipForm } from "./shipModel";
import { compactArgs, cut, describeTool, EventLog, followUpRequest, baseObjective, matchEvidence, nowLine, offersEvalTask, progressSteps, Timeline, type ActRow, type ReadsRow } from "./timeline";

const ROOT = "/home/u/proj";
let clock = 0;
const at = () => new Date(Date.UTC(2026, 0, 1, 0, 0, clock++)).toISOString();
const ev = (event: AgentEvent) => ({ at: at(), event });
const call = (id: string, name: string, args: Record<string, unknown> = {}, summary = "") => ev({ type: "tool_call", call_id: id, name, args, summary });
const result = (id: string, ok = true, output = "") => ev({ type: "tool_result", call_id: id, ok, summary: "", output });
const read = (id: string) => call(id, "read_file", { path: `${ROOT}/${id}.ts` });

describe("describeTool", () => {
  it.each([
    ["write_file", { path: `${ROOT}/src/a.ts` }, "", "Wrote src/a.ts", "Writing src/a.ts"],
    ["Edit", { file_path: `${ROOT}/b.ts` }, "", "Edited b.ts", "Editing b.ts"],
    ["list_files", { path: "." }, "", "Looked through the project folder", "Looking through the project folder"],
    ["Grep", { pattern: "needle" }, "", "Searched for “needle”", "Searching for “needle”"],
    ["search", {}, "", "Searched for text", "Searching for text"],
    ["glob", {}, "", "Looked for files matching a pattern", "Looking for files matching a pattern"],
    ["Bash", { command: "bash -lc 'npm test'" }, "", "Ran npm test", "Running npm test"],
    ["run_command", {}, "$ make all", "Ran make all", "Running make all"],
    ["mcp__github__create_issue", {}, "", "Used create issue (github)", "Using create issue (github)"],
    ["mcp__srv__", {}, "", "Used a tool (srv)", "Using a tool (srv)"],
    ["Task", { description: "find the bug" }, "", "Asked a helper to find the bug", "Asking a helper to find the bug"],
    ["some_new_tool", {}, "", "Used some new tool", "Using some new tool"],
  ])("%s", (name, args, summary, past, present) => {
    const d = describeTool(name, args, summary, ROOT);
    expect([d.past, d.present]).toEqual([past, present]);
  });

  it("cuts long targets, folding white space", () => {
    expect(cut("  a \n b  ", 10)).toBe("a b");
    expect(cut("abcdefghij", 5)).toBe("abcd…");
    expect(describeTool("Bash", { command: "x".repeat(100) }, "", ROOT).past).toBe(`Ran ${"x".repeat(69)}…`);
  });
});

describe("Timeline", () => {
  const fresh = () => new Timeline(ROOT);

  it("groups consecutive reads and looks, and leaves a lone read alone", () => {
    const ten = fresh();
    ten.sync(Array.from({ length: 10 }, (_, i) => read(`r${i}`)));
    expect(ten.rows).toHaveLength(1);
    expect(ten.rows[0]?.t).toBe("reads");
    expect((ten.rows[0] as ReadsRow).items).toHaveLength(10);

    const mixed = fresh();
    mixed.sync([read("a"), call("b", "search", { query: "x" }), read("c")]);
    expect(mixed.rows.map((r) => r.t)).toEqual(["reads"]);
    expect((mixed.rows[0] as ReadsRow).items.map((i) => i.kind)).toEqual(["read", "look", "read"]);

    const lone = fresh();
    lone.sync([read("a"), call("w", "write_file", { path: "x" }), read("b")]);
    expect(lone.rows.map((r) => r.t)).toEqual(["act", "act", "act"]);
  });

  it("finds a call's row by its id for the result, also inside a reads group", () => {
    const t = fresh();
    t.sync([read("a"), read("b"), result("a", true, "text"), call("w", "write_file", { path: "x" }), result("b", false), result("w")]);
    const group = t.rows[0] as ReadsRow;
    expect(group.items.map((i) => i.state)).toEqual(["ok", "failed"]);
    expect(group.items[0]?.output).toBe("text");
    expect((t.rows[1] as ActRow).state).toBe("ok");
  });

  it("folds only the events past those it knows, and starts over when the known ones changed", () => {
    const events = [ev({ type: "assistant_text", text: "Looking." }), read("a"), result("a"), call("w", "write_file", { path: "x" })];
    const t = fresh();
    t.sync(events.slice(0, 2));
    const firstRow = t.rows[0];
    // The list is replaced whole by a refresh: same events, new array, one more at the end.
    t.sync(events.map((e) => ({ ...e })));
    expect(t.folded).toBe(4);
    expect(t.rows[0]).toBe(firstRow);
    expect(t.rows.map((r) => r.t)).toEqual(["say", "act", "act"]);

    // The same list again changes nothing.
    const v = t.version;
    t.sync(events);
    expect(t.version).toBe(v);

    // A list that no longer starts with the folded events is folded from scratch.
    const other = [ev({ type: "error", message: "boom" })];
    t.sync(other);
    expect(t.rows.map((r) => r.t)).toEqual(["error"]);
  });

  it("folded one at a time gives the same rows as all at once", () => {
    const events = [
      ev({ type: "assistant_text", text: "  " }),
      read("a"),
      read("b"),
      result("a"),
      ev({ type: "approval_request", approval_id: "p1", tool: "write_file", args: { path: "x" }, preview: "+x" }),
      ev({ type: "approval_resolved", approval_id: "p1", allowed: true }),
      call("w", "write_file", { path: "x" }),
      ev({ type: "note", text: "Undo: restored 1 file(s)" }),
      ev({ type: "note", text: "🌐 WEB on" }),
      ev({ type: "done", summary: "ok", steps: 3 }),
    ];
    const whole = fresh();
    whole.sync(events);
    const step = fresh();
    for (let i = 1; i <= events.length; i++) step.sync(events.slice(0, i));
    expect(step.rows).toEqual(whole.rows);
    expect(whole.rows.map((r) => r.t)).toEqual(["reads", "approval", "act", "note", "done"]);
  });

  it("shows an approval as answered once the store records the answer", () => {
    const t = fresh();
    const events = [ev({ type: "approval_request", approval_id: "p1", tool: "write_file", args: {}, preview: "" })];
    t.sync(events);
    expect(nowLine(t.rows)).toBe("Waiting for your OK: writing");
    t.sync(events, { p1: false });
    expect(t.rows[0]).toMatchObject({ t: "approval", answer: false });
    expect(nowLine(t.rows)).toBe("Getting started");
  });
});

describe("the NOW line", () => {
  const rowsOf = (events: ReturnType<typeof ev>[]) => {
    const t = new Timeline(ROOT);
    t.sync(events);
    return t.rows;
  };
  it.each([
    ["nothing yet", [], "Getting started"],
    ["a running call", [call("w", "write_file", { path: `${ROOT}/a.ts` })], "Writing a.ts"],
    ["a finished call", [call("w", "write_file", { path: "a" }), result("w")], "Thinking about the next step"],
    ["a running read in a group", [read("a"), result("a"), read("b")], "Reading b.ts"],
    ["text", [ev({ type: "assistant_text", text: "First I look. Then I write." })], "First I look."],
    ["text on lines", [ev({ type: "assistant_text", text: "Plan\n- one" })], "Plan"],
  ])("%s", (_name, events, want) => {
    expect(nowLine(rowsOf(events))).toBe(want);
  });
});

describe("progress steps", () => {
  const rows = (events: ReturnType<typeof ev>[]) => {
    const t = new Timeline(ROOT);
    t.sync(events);
    return t.rows;
  };
  it("marks what is done and the current step while the run works", () => {
    const r = rows([read("a"), result("a"), call("w", "write_file", { path: "x" }), result("w")]);
    expect(progressSteps(r, null, "running", 1).map((s) => s.mark)).toEqual(["■", "■", "▶", "□"]);
    // A successful look at the page after the last write counts as checking it.
    const viewed = rows([call("w", "write_file", { path: "x" }), result("w"), call("v", "view_preview"), result("v")]);
    expect(progressSteps(viewed, null, "done", 1).map((s) => s.done)).toEqual([true, true, true, true]);
    // A stale meter does not.
    expect(progressSteps([], { stage: "tested", stale: true }, "done", 0).map((s) => s.done)).toEqual([false, true, false, true]);
  });
  it("marks a step only after the event that makes it true", () => {
    const asking = ev({ type: "approval_request", approval_id: "p1", tool: "write_file", summary: "x", preview: "" });
    // The first write waits for approval: nothing is changed yet.
    const waiting = rows([read("a"), result("a"), call("w", "write_file", { path: "x" }), asking]);
    expect(progressSteps(waiting, { stage: "planned", stale: false }, "waiting_approval", 0).map((s) => s.mark)).toEqual(["■", "▶", "□", "□"]);
    // A read whose result has not come yet has not looked at anything.
    expect(progressSteps(rows([read("a")]), null, "running", 0).map((s) => s.mark)).toEqual(["▶", "□", "□", "□"]);
    // A denied or failed write made no change.
    const denied = rows([call("w", "write_file", { path: "x" }), result("w", false)]);
    expect(progressSteps(denied, null, "running", 0)[1]?.done).toBe(false);
    // The file change itself counts, whatever the rows say.
    expect(progressSteps(waiting, { stage: "changed", stale: false }, "running", 1)[1]?.done).toBe(true);
  });
});

describe("save as eval task", () => {
  const failedTest = { kind: "test", label: "npm test", ok: false };
  it.each([
    ["done", [], false],
    ["done", [{ kind: "file", label: "created a", ok: true }, { kind: "test", label: "npm test", ok: true }], false],
    ["done", [failedTest], true],
    ["done", [{ kind: "build", label: "make", ok: false }], true],
    ["failed", [], true],
    ["stopped", [], true],
    ["interrupted", [], false],
    ["running", [failedTest], false],
    ["waiting_approval", [], false],
  ] as const)("%s with %j → %s", (state, evidence, shown) => {
    expect(offersEvalTask(state, evidence)).toBe(shown);
  });
});

describe("evidence matching", () => {
  it("matches run rows to test and build evidence by command, in order", () => {
    const t = new Timeline(ROOT);
    t.sync([
      call("t1", "run_command", { command: "npm test" }),
      result("t1", false, "Tests: 2 failed, 5 passed"),
      call("b1", "run_command", { command: "make" }),
      result("b1"),
      call("t2", "run_command", { command: "npm test" }),
      result("t2", true, "7 passed, 0 failed"),
      call("x", "run_command", { command: "ls nope" }),
      result("x", false),
    ]);
    const shown = matchEvidence(t.rows, [
      { kind: "file", label: "npm test", ok: true },
      { kind: "test", label: "npm test", ok: false },
      { kind: "build", label: "make", ok: true },
      { kind: "test", label: "npm test", ok: true },
    ]);
    expect(shown.get("t1")).toEqual({ past: "Ran tests", present: "Running tests", suffix: "✗ 2 failed, 5 passed" });
    expect(shown.get("b1")?.suffix).toBe("✓ passed");
    expect(shown.get("b1")?.past).toBe("Built the project");
    expect(shown.get("t2")?.suffix).toBe("— 7 passed");
    expect(shown.get("x")?.suffix).toBe("✗ failed");
  });
});

describe("the detailed log", () => {
  it("merges consecutive thinking and stops at a replay position", () => {
    const events = [
      ev({ type: "thinking", text: "ab" }),
      ev({ type: "thinking", text: "cd" }),
      call("c", "read_file", { path: "x" }),
      result("c", true, "out"),
      ev({ type: "file_changed", path: "x", kind: "created" }),
    ];
    const l = new EventLog();
    l.sync(events);
    expect(l.rows.map((r) => r.t)).toEqual(["thinking", "call", "file"]);
    expect(l.rows[0]).toMatchObject({ text: "abcd" });
    expect(l.rows[1]).toMatchObject({ state: "ok", output: "out" });
    const upTo = new EventLog();
    upTo.sync(events, {}, 3);
    expect(upTo.rows.map((r) => r.t)).toEqual(["thinking", "call"]);
    expect(upTo.rows[1]).toMatchObject({ state: "running" });
  });
  it("prints arguments compactly", () => {
    expect(compactArgs({ path: "a", n: 1 })).toBe('"path": "a",  "n": 1');
  });
});

describe("requests", () => {
  it("reads a follow-up's request and the first objective before the markers", () => {
    const o = "Build it\n\n— FOLLOW-UP —\nwhat happened\nNew request: make it glow\nmore";
    expect(followUpRequest(o)).toBe("make it glow");
    expect(baseObjective(o)).toBe("Build it");
    expect(followUpRequest("Build it\n\n— CONTINUING —\nlog")).toBe("");
  });
});

describe("launch form rules", () => {
  it.each([
    ["Project path is not usable: /gone", "That project folder can't be opened (/gone). Check that it still exists, or remove it on the Projects page and add it again."],
    ["Choose a model first", "Pick a model first, then press Launch."],
    ["Describe what the agent should do", "Write what you want the agent to do, then press Launch."],
    ["connection refused", "Couldn't reach Ollama. Open Ollama (or start it from Setup), then press Launch again. (connection refused)"],
    ["disk full", "Could not start the agent: disk full"],
  ])("translates %s", (text, want) => {
    expect(launchFailure(text)).toBe(want);
  });
  it("fills the bar when the steps pass the limit and names who ran it", () => {
    expect(stepPercent(50, 40)).toBe(100);
    expect(stepPercent(10, 40)).toBe(25);
    expect(whoText("wren", "openrouter::gpt-x")).toBe("☁ gpt-x");
    expect(whoText("claude", "")).toBe("Claude Code · Claude Code account");
  });
});

describe("ship buttons", () => {
  const info = {
    root: "/r",
    branch: "main",
    default_branch: "main",
    suggested_branch: "mv/x",
    remote: { display: "github.com/o/r", url: "git@github.com:o/r.git" },
    gh: { installed: true, authed: true, hint: null },
    files: [],
    recorded: true,
    bases: [],
    amend: null,
    repo: "o/r",
    text_model: null,
    text_model_cloud: false,
    existing_pr: null,
    records: [],
    unpushed: null,
  };
  const ok: ShipForm = { info, ticked: ["a"], amend: false, message: "m", branch: "mv/x", base: "main", prTitle: "t" };
  it.each([
    ["no info", { info: null }, ["Still reading the repository.", "Still reading the repository.", "Still reading the repository."]],
    ["nothing ticked", { ticked: [] }, ["Tick at least one file.", "Tick at least one file.", "Tick at least one file."]],
    ["no remote", { info: { ...info, remote: null } }, ["", "This repository has no remote named origin, so it cannot be pushed.", "This repository has no remote named origin, so it cannot be pushed."]],
    ["gh missing", { info: { ...info, gh: { installed: false, authed: false, hint: null } } }, ["", "", "GitHub CLI (gh) is not installed. Run: sudo apt install gh"]],
    ["same base", { base: "mv/x" }, ["", "", "The base is the same as the branch."]],
    ["all good", {}, ["", "", ""]],
  ])("%s", (_n, patch, want) => {
    const f = { ...ok, ...patch } as ShipForm;
    expect((["commit", "push", "pr"] as const).map((a) => shipBlocker(f, a))).toEqual(want);
  });
});

describe("flight recorder", () => {
  it("follows the last step, else keeps its place within the record", () => {
    expect(nextPosition(null, 0, 5, false)).toBe(4);
    expect(nextPosition(4, 5, 8, true)).toBe(7);
    expect(nextPosition(2, 5, 8, true)).toBe(2);
    expect(nextPosition(6, 8, 3, true)).toBe(2);
    expect(nextPosition(1, 5, 8, false)).toBe(7);
  });
  it("writes costs and colours ticks", () => {
    expect([costText(null, true), costText(0, true), costText(0, false), costText(0.004, true), costText(1.5, true)]).toEqual(["unpriced", "local $0", "$0", "$0.0040", "$1.50"]);
    const step = { label: "", seq: 0, offset_ms: 0, duration_ms: null, detail: null, stage: "", files_so_far: 0, input_tokens_so_far: 0, output_tokens_so_far: 0, cost_so_far: null };
    expect([
      tickClass({ ...step, kind: "error", ok: null }),
      tickClass({ ...step, kind: "tool", ok: true }),
      tickClass({ ...step, kind: "tool", ok: null }),
      tickClass({ ...step, kind: "file", ok: null }),
      tickClass({ ...step, kind: "model", ok: true }),
    ]).toEqual(["bad", "good", "tool", "file", "dim"]);
  });
});

import { describe, expect, it } from "vitest";
import type { AgentSession, AgentSessionSummary } from "../../client/agents";
import { Timeline } from "../agents/timeline";
import { slot } from "./Workshop";
import { activityOf, chosenRuns, costOf, theaterEntry, timeText, tint, titleOf } from "./theaterModel";

const session = (id: string, state: string, started: string, extra: Partial<AgentSessionSummary> = {}): AgentSession => ({
  summary: { id, objective: `Task ${id}`, model: "m", project_path: "/p/shop", access: "ask", state, steps: 3, tool_calls: 1, started_at: started, last_action: null, harness: "wren", resumed_from: null, stage: "planned", ...extra },
  events: [],
  changed: [],
  checkpointed: [],
  max: 40,
  live: false,
  answered: {},
  undo: null,
  meter: null,
  thread: null,
});

describe("theater", () => {
  it("chooses six runs: waiting ones first, then running, newest first, ties by id", () => {
    const list = [
      session("a", "done", "2026-01-09"),
      session("b", "running", "2026-01-02"),
      session("c", "waiting_approval", "2026-01-01"),
      session("d", "running", "2026-01-05"),
      session("e", "running", "2026-01-05"),
      session("f", "failed", "2026-01-08"),
      session("g", "running", "2026-01-03"),
      session("h", "waiting_approval", "2026-01-04"),
    ];
    const state = { sessions: Object.fromEntries(list.map((s) => [s.summary.id, s])), error: "" };
    expect(chosenRuns(state).map((s) => s.summary.id)).toEqual(["h", "c", "d", "e", "g", "b"]);
  });

  it("hashes the id with 32-bit FNV-1a into [0, 1)", () => {
    // FNV-1a("a") = 0xe40c292c = 3826002220; 3826002220 mod 10007 = 5896.
    expect(tint("a")).toBeCloseTo(5896 / 10007, 10);
    expect(tint("")).toBeCloseTo((2166136261 % 10007) / 10007, 10);
  });

  it("titles a run by its request, cut to 90", () => {
    expect(titleOf("Fix it\n\n— FOLLOW-UP —\nlog\nNew request: make it glow")).toBe("make it glow");
    expect(titleOf("\n\n  Add   a footer  \nmore")).toBe("Add a footer");
    expect(titleOf("   ")).toBe("Untitled run");
    expect(titleOf("x".repeat(100))).toBe(`${"x".repeat(89)}…`);
  });

  it.each([
    ["a finished external run without usage", "claude", undefined, "plan"],
    ["an external run at no cost", "codex", { calls: 2, cost: 0 }, "plan"],
    ["a built-in run without calls", "wren", undefined, "–"],
    ["an estimate", "wren", { calls: 1, cost: 0.005, estimated: 1 }, "≈$0.0050"],
    ["a priced run", "wren", { calls: 1, cost: 1.234 }, "$1.23"],
  ])("costs %s", (_n, harness, usage, want) => {
    expect(costOf(harness, usage)).toBe(want);
  });

  it("tells the activity from the newest rows", () => {
    const rows = (events: { type: string; [k: string]: unknown }[]) => {
      const t = new Timeline("/p");
      t.sync(events.map((event, i) => ({ at: `2026-01-01T00:00:0${i}Z`, event })));
      return t.rows;
    };
    const shown = new Map();
    expect(activityOf("running", rows([{ type: "tool_call", call_id: "1", name: "run_command", args: { command: "npx vitest run" }, summary: "" }]), shown)).toBe("testing");
    expect(activityOf("running", rows([{ type: "tool_call", call_id: "1", name: "run_command", args: { command: "ls" }, summary: "" }]), shown)).toBe("building");
    expect(activityOf("running", rows([{ type: "approval_request", approval_id: "p", tool: "x", args: {}, preview: "" }]), shown)).toBe("waiting");
    expect(activityOf("waiting_approval", [], shown)).toBe("waiting");
    expect(activityOf("stopped", [], shown)).toBe("stopped");
  });

  it("offers the unanswered approval of an active run and says what it waits for", () => {
    const s = session("w", "waiting_approval", "2026-01-01T00:00:00Z");
    s.events = [{ at: "2026-01-01T00:00:05Z", event: { type: "approval_request", approval_id: "p1", tool: "write_file", args: { path: "/p/shop/a.ts" }, preview: "" } }];
    const t = new Timeline("/p/shop");
    t.sync(s.events);
    const e = theaterEntry(s, t, {}, Date.parse("2026-01-01T00:01:05Z"));
    expect(e.approval).toEqual({ id: "p1", tool: "write_file" });
    expect(e.chip).toEqual({ label: "WAITING FOR YOU", colour: "amber" });
    expect(e.now).toBe("Waiting for your OK: writing a.ts");
    expect(timeText(e.startedAt, e.endedAt)).toBe("1m 05s");
    s.answered = { p1: true };
    expect(theaterEntry(s, t, {}, 0).approval).toBeNull();
  });

  it("lays characters out in centred rows of three", () => {
    expect([0, 1, 2].map((i) => slot(i, 3))).toEqual([[-2.9, 0], [0, 0], [2.9, 0]]);
    expect([3, 4].map((i) => slot(i, 5))).toEqual([[-1.45, 1.35], [1.45, 1.35]]);
    expect(slot(0, 1)).toEqual([0, 0]);
  });
});

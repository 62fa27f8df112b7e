import { describe, expect, it } from "vitest";
import type { EvalRun, TaskResult } from "../../client/evals";
import { applyEvent, configText, formatCost, formatTime, formatTokens, points, rateClass } from "./evalsModel";

const run = (id: string, over: Partial<EvalRun> = {}): EvalRun => ({
  id,
  suite: "core",
  suite_version: 1,
  model: "qwen3",
  harness: "wren",
  label: "",
  app_version: "0.2.8",
  started_at: "2027-01-01T00:00:00Z",
  finished_at: null,
  state: "running",
  results: [],
  totals: { passed: 0, total: 0, pass_rate: 0, duration_ms: 0, input_tokens: 0, output_tokens: 0, cost: null, cost_partial: false },
  ...over,
});
const result = (task_id: string, status: string): TaskResult => ({
  task_id, title: task_id, status, run_id: null, duration_ms: 0, steps: 0, tool_calls: 0, input_tokens: 0,
  output_tokens: 0, cost: null, stage: "planned", check_output: "", error: null, workspace: null,
});

describe("formats", () => {
  it.each([
    [formatTime(59_999), "59s"], [formatTime(65_000), "1m 05s"], [formatTokens(999), "999"],
    [formatTokens(1500), "1.5k"], [formatTokens(2_340_000), "2.3M"], [formatCost(null), "—"], [formatCost(0), "$0"],
    [formatCost(0.0012), "$0.0012"], [formatCost(1.234), "$1.23"], [points(-0.5), "−50 pts"], [points(0.25), "+25 pts"],
    [points(0), "0 pts"],
  ])("%s is %s", (got, want) => expect(got).toBe(want));

  it("names the account and the harness", () => {
    expect(configText({ model: "", harness: "claude" })).toBe("signed-in account · CLAUDE CODE");
    expect(configText({ model: "qwen3", harness: "wren" })).toBe("qwen3");
  });

  it("colours by pass rate, cyan while running", () => {
    const t = (pass_rate: number) => ({ ...run("x").totals, pass_rate });
    expect(rateClass(run("x"))).toBe("ev-cyan");
    expect(rateClass(run("x", { state: "done", totals: t(0.8) }))).toBe("ev-mint");
    expect(rateClass(run("x", { state: "done", totals: t(0.5) }))).toBe("ev-amber");
    expect(rateClass(run("x", { state: "done", totals: t(0.4) }))).toBe("ev-red");
  });
});

describe("channel events", () => {
  it("put the new run first, fill in results, and end the active state", () => {
    let s = applyEvent([run("old", { state: "done" })], { type: "begin", run: run("new") });
    expect(s.runs.map((r) => r.id)).toEqual(["new", "old"]);
    expect(s.active).toBe("new");
    s = applyEvent(s.runs, { type: "task_done", index: 0, result: result("a", "fail"), save_error: null });
    s = applyEvent(s.runs, { type: "task_done", index: 0, result: result("a", "pass"), save_error: null });
    expect(s.runs[0]?.results.map((r) => r.status)).toEqual(["pass"]);
    s = applyEvent(s.runs, { type: "finished", run: run("new", { state: "done" }), save_error: null });
    expect(s.active).toBeNull();
    expect(s.runs[0]?.state).toBe("done");
  });
});

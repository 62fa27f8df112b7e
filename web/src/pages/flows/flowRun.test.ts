import { describe, expect, it } from "vitest";
import type { Flow, FlowNode } from "./flowModel";
import { clearedRun, foldRunEvent, idleRun, LOG_LINES, startedRun, type FlowEvent, type RunRecord, type RunState } from "./flowRun";

const n = (id: string, kind: FlowNode["kind"]): FlowNode => ({ id, kind, x: 0, y: 0, config: {} });
const flow: Flow = { name: "f", nodes: [n("s", "start"), n("g", "gate"), n("a", "agent")], edges: [] };
const fold = (s: RunState, events: FlowEvent[]) => events.reduce(foldRunEvent, s);

describe("a flow run's events", () => {
  it("start every node waiting and keep the run id the back end names", () => {
    const s = fold(startedRun(idleRun, flow), [{ type: "run_started", run_id: "r1" }]);
    expect(s).toMatchObject({ running: true, runId: "r1", states: { s: "waiting", g: "waiting", a: "waiting" } });
  });

  it("drop a node's question once it moves on, and only then", () => {
    const asked = fold(startedRun(idleRun, flow), [{ type: "decision", node_id: "g", kind: "gate", note: "ok?", text: "t" }]);
    expect(asked.decisions.g).toEqual({ kind: "gate", note: "ok?", text: "t" });
    // Still at the gate, or put back to waiting: the question stays.
    for (const state of ["gate", "waiting"]) expect(foldRunEvent(asked, { type: "node_state", node_id: "g", state }).decisions.g).toBeDefined();
    expect(foldRunEvent(asked, { type: "node_state", node_id: "g", state: "running" }).decisions).toEqual({});
    expect(foldRunEvent(asked, { type: "decision_resolved", node_id: "g" }).decisions).toEqual({});
  });

  it("fold outputs, chosen branches and agents, and keep only the log's last lines", () => {
    let s = startedRun(idleRun, flow);
    s = fold(s, [
      { type: "node_output", node_id: "s", text: "hello" },
      { type: "chosen", node_id: "g", port: "yes" },
      { type: "agent", node_id: "a", session_id: "x1", event: { type: "approval_request", approval_id: "p1", tool: "write_file", preview: "a.txt" } },
      ...Array.from({ length: LOG_LINES + 5 }, (_, i) => ({ type: "log", text: `line ${i}` })),
      { type: "no_such_event" },
    ]);
    expect(s.outputs).toEqual({ s: "hello" });
    expect(s.chosen).toEqual({ g: "yes" });
    expect(s.agents.a).toMatchObject({ session_id: "x1", approvals: [{ id: "p1" }] });
    expect(s.log).toHaveLength(LOG_LINES);
    expect(s.log[0]).toBe("line 5");
  });

  it("end with the record's states, no open questions and no pending approvals", () => {
    const record: RunRecord = {
      id: "r1",
      flow_name: "f",
      started_at: "",
      status: "done",
      result: "ok",
      nodes: [
        { id: "s", title: "S", kind: "start", state: "done", output: "", error: null },
        { id: "g", title: "G", kind: "gate", state: "skipped", output: "", error: null },
      ],
      log: [],
    };
    const s = fold(startedRun(idleRun, flow), [
      { type: "decision", node_id: "g", kind: "gate", note: "", text: "" },
      { type: "agent", node_id: "a", session_id: "x1", event: { type: "approval_request", approval_id: "p1", tool: "t", preview: "" } },
      { type: "finished", record },
    ]);
    expect(s).toMatchObject({ running: false, record, decisions: {}, states: { s: "done", g: "skipped" } });
    expect(s.agents.a?.approvals).toEqual([]);
  });

  it("a flow opened anew wipes what the last run showed but not a run still going", () => {
    const going = fold(startedRun(idleRun, flow), [{ type: "run_started", run_id: "r2" }, { type: "log", text: "x" }]);
    expect(clearedRun(going)).toEqual({ ...idleRun, running: true, runId: "r2" });
  });
});

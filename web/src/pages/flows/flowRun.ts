// What a flow run shows while it goes and after: each node's state, output and chosen branch, the
// questions it waits on, its agents and its log, folded from the run's events. Pure.

import type { Flow, NodeState } from "./flowModel";
import { foldAgent, type Decision, type LiveAgent } from "./liveRun";

export interface RunRecord {
  id: string;
  flow_name: string;
  started_at: string;
  status: string;
  result: string;
  nodes: { id: string; title: string; kind: string; state: NodeState; output: string; error: string | null }[];
  log: string[];
  save_error?: string;
}

export type FlowEvent = { type: string; [key: string]: unknown };

export interface RunState {
  states: Record<string, NodeState>;
  outputs: Record<string, string>;
  chosen: Record<string, string>;
  decisions: Record<string, Decision>;
  agents: Record<string, LiveAgent>;
  log: string[];
  record: RunRecord | null;
  running: boolean;
  runId: string | null;
}

/** The log keeps its last lines only, so a chatty run cannot grow the page without end. */
export const LOG_LINES = 400;

export const idleRun: RunState = { states: {}, outputs: {}, chosen: {}, decisions: {}, agents: {}, log: [], record: null, running: false, runId: null };

/** What the last run left on the canvas wiped, for a flow opened anew; a run going on stays going. */
export const clearedRun = (s: RunState): RunState => ({ ...idleRun, running: s.running, runId: s.runId });

/** A run that has just been asked for: every node waiting. */
export const startedRun = (s: RunState, flow: Flow): RunState => ({
  ...clearedRun(s),
  states: Object.fromEntries(flow.nodes.map((n) => [n.id, "waiting" as NodeState])),
  running: true,
});

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  const { [key]: _gone, ...rest } = map;
  return rest;
}

/** Folds one event of the run into what the page shows. */
export function foldRunEvent(s: RunState, ev: FlowEvent): RunState {
  switch (ev.type) {
    case "run_started":
      return { ...s, runId: ev.run_id as string };
    case "node_state": {
      const id = ev.node_id as string;
      const st = ev.state as NodeState;
      // A node that moved on no longer waits for the user's answer.
      const decisions = st !== "gate" && st !== "waiting" ? without(s.decisions, id) : s.decisions;
      return { ...s, states: { ...s.states, [id]: st }, decisions };
    }
    case "node_output":
      return { ...s, outputs: { ...s.outputs, [ev.node_id as string]: ev.text as string } };
    case "chosen":
      return { ...s, chosen: { ...s.chosen, [ev.node_id as string]: ev.port as string } };
    case "log":
      return { ...s, log: [...s.log, ev.text as string].slice(-LOG_LINES) };
    case "decision":
      return { ...s, decisions: { ...s.decisions, [ev.node_id as string]: { kind: ev.kind as string, note: ev.note as string, text: ev.text as string } } };
    case "decision_resolved":
      return { ...s, decisions: without(s.decisions, ev.node_id as string) };
    case "agent": {
      const id = ev.node_id as string;
      return { ...s, agents: { ...s.agents, [id]: foldAgent(s.agents[id], ev.session_id as string, (ev.event ?? {}) as FlowEvent) } };
    }
    case "finished": {
      const rec = ev.record as RunRecord;
      return {
        ...s,
        running: false,
        record: rec,
        decisions: {},
        agents: Object.fromEntries(Object.entries(s.agents).map(([k, v]) => [k, { ...v, approvals: [] }])),
        states: Object.fromEntries(rec.nodes.map((n) => [n.id, n.state])),
      };
    }
    default:
      return s;
  }
}

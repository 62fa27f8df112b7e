// What the run view keeps and reads of a run outside React: the folded rows per run, the
// chosen view per run, and the result card's texts.

import { workingRoot, type AgentSession } from "../../client/agents";
import { readStored, writeStored } from "../../client/storage";
import { EventLog, Timeline, type Evidence } from "./timeline";

// The folded rows of each run, kept across renders and refreshes.
const timelines = new Map<string, Timeline>();
const logs = new Map<string, EventLog>();

export function timelineOf(s: AgentSession): Timeline {
  let t = timelines.get(s.summary.id);
  if (!t) {
    t = new Timeline(workingRoot(s));
    timelines.set(s.summary.id, t);
  }
  t.sync(s.events, s.answered);
  return t;
}

export function logOf(s: AgentSession): EventLog {
  let l = logs.get(s.summary.id);
  if (!l) {
    l = new EventLog();
    logs.set(s.summary.id, l);
  }
  l.sync(s.events, s.answered);
  return l;
}

/** Drops a deleted run's folded rows. */
export function forgetRun(id: string): void {
  timelines.delete(id);
  logs.delete(id);
}

const VIEW_KEY = "mv.agents.view";

export function readViews(): Record<string, string> {
  try {
    const v = JSON.parse(readStored(VIEW_KEY) ?? "{}") as unknown;
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, string>) : {};
  } catch {
    return {};
  }
}

export function saveView(id: string, view: string): void {
  writeStored(VIEW_KEY, JSON.stringify({ ...readViews(), [id]: view }));
}

export function evidenceOf(s: AgentSession): Evidence[] {
  return (Array.isArray(s.meter?.evidence) ? s.meter?.evidence : []) as Evidence[];
}

export function resultOf(s: AgentSession): string {
  let done = "";
  let err = "";
  let said = "";
  for (const { event: e } of s.events) {
    if (e.type === "done" && typeof e.summary === "string" && e.summary.trim()) done = e.summary;
    else if (e.type === "error" && typeof e.message === "string") err = e.message;
    else if (e.type === "assistant_text" && typeof e.text === "string" && e.text.trim()) said = e.text;
  }
  return done || err || said;
}

/**
 * The advice under a run's result, from what went wrong. A harness's error is its own tool's: it
 * names Ollama also when Ollama runs fine (a version it needs, a model it lacks), so only a failed
 * connection to it gets the "is Ollama running" advice.
 */
export function advice(state: string, result: string, harness = "wren"): string {
  if (state === "interrupted") return "Morrowvane closed while this was running. Press Resume to carry on.";
  if (state !== "failed") return "";
  const version = /requires Ollama (v?\d+(?:\.\d+)*) or newer/i.exec(result);
  if (version) return `Update Ollama to ${version[1]} or newer, then press Resume.`;
  if (/did not answer in time|empty reply|repeating the same/i.test(result)) return "Try again, or pick a bigger model.";
  const connect = /connect|refused/i.test(result);
  if (harness === "wren" ? connect || /ollama/i.test(result) : connect && /ollama|:11434\b/i.test(result))
    return "Check that Ollama is running, then press Resume.";
  return "";
}

export const RESULT: Record<string, [string, string]> = {
  done: ["✓", "Done"],
  failed: ["✗", "That did not work out"],
  stopped: ["■", "Stopped"],
  interrupted: ["◐", "Interrupted"],
};

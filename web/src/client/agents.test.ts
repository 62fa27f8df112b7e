import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Bridge } from "./bridge";
import { useTransportForTests } from "./index";
import {
  afterUndo,
  notCheckpointed,
  agentSessions,
  canResume,
  conversation,
  foldEvent,
  harnessCheck,
  harnessProblem,
  HARNESS_PROBLEMS_KEY,
  mergeList,
  loadMoreEvents,
  refreshAgents,
  startAgent,
  type AgentEvent,
  type AgentSession,
  type AgentSessionSummary,
} from "./agents";
import { appStatus } from "./stores";

function summary(id: string, extra: Partial<AgentSessionSummary> = {}): AgentSessionSummary {
  return {
    id,
    objective: "fix it",
    model: "m",
    project_path: "/p",
    access: "ask",
    state: "running",
    steps: 0,
    tool_calls: 0,
    started_at: "2025-01-01T00:00:00Z",
    last_action: null,
    harness: "wren",
    resumed_from: null,
    stage: "planned",
    ...extra,
  };
}

function session(id: string, extra: Partial<AgentSessionSummary> = {}, live = false): AgentSession {
  return { summary: summary(id, extra), events: [], changed: [], checkpointed: [], max: 40, live, answered: {}, undo: null, meter: null, thread: null };
}

const fold = (events: AgentEvent[], start = session("r1")) =>
  events.reduce((s, e, i) => foldEvent(s, e, `t${i}`), start);

describe("folding a live run's events", () => {
  it("follows a recorded run from first tool call to done", () => {
    const s = fold([
      { type: "status", state: "running" },
      { type: "assistant_text", text: `${"x".repeat(130)}\nsecond line` },
      { type: "tool_call", call_id: "c1", name: "read_file", args: {}, summary: "read src/a.ts" },
      { type: "tool_result", call_id: "c1", ok: true, summary: "ok", output: "" },
      { type: "file_changed", path: "src/a.ts", kind: "modified" },
      { type: "tool_call", call_id: "c2", name: "edit", args: {}, summary: "edit src/a.ts" },
      { type: "file_changed", path: "src/a.ts", kind: "modified" },
      { type: "file_changed", path: "src/b.ts", kind: "created" },
      { type: "note", text: "checking" },
      { type: "done", summary: "All fixed", steps: 7 },
    ]);
    expect(s.summary.state).toBe("done");
    expect(s.summary.tool_calls).toBe(2);
    expect(s.summary.steps).toBe(7);
    expect(s.summary.last_action).toBe("All fixed");
    expect(s.changed).toEqual(["src/a.ts", "src/b.ts"]);
    expect(s.events.map((e) => e.at)).toEqual(["t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"]);
  });

  it.each<[string, AgentEvent[], string | null]>([
    ["the first line of assistant text, cut to 120 characters", [{ type: "assistant_text", text: `${"é".repeat(125)}\nmore` }], "é".repeat(120)],
    ["a tool call's summary", [{ type: "tool_call", call_id: "c", name: "n", args: null, summary: "$ npm test" }], "$ npm test"],
    ["a note", [{ type: "note", text: "Usage: 5 tokens in, 2 out" }], "Usage: 5 tokens in, 2 out"],
    ["an error's message", [{ type: "error", message: "model refused" }], "model refused"],
    ["nothing for thinking or context", [{ type: "thinking", text: "hm" }, { type: "context", items: [] }], null],
  ])("sets last_action to %s", (_name, events, expected) => {
    expect(fold(events).summary.last_action).toBe(expected);
  });

  it("waits on an approval request and runs again once it is answered", () => {
    const waiting = fold([
      { type: "approval_request", approval_id: "a1", tool: "run", args: {}, preview: "$ rm" },
    ]);
    expect(waiting.summary.state).toBe("waiting_approval");
    const answered = foldEvent(waiting, { type: "approval_resolved", approval_id: "a1", allowed: false }, "t");
    expect(answered.summary.state).toBe("running");
    expect(answered.answered).toEqual({ a1: false });
    // An answer that arrives when the run is no longer waiting does not revive it.
    const stopped = foldEvent({ ...waiting, summary: { ...waiting.summary, state: "stopped" } }, { type: "approval_resolved", approval_id: "a1", allowed: false }, "t");
    expect(stopped.summary.state).toBe("stopped");
  });

  it("does not change the session it folds into", () => {
    const before = session("r1");
    foldEvent(before, { type: "file_changed", path: "x", kind: "created" }, "t");
    expect(before.changed).toEqual([]);
    expect(before.events).toEqual([]);
  });
});

describe("run tests", () => {
  it.each<[string, Partial<AgentSessionSummary>, number, boolean]>([
    ["interrupted", { state: "interrupted" }, 40, true],
    ["done below its budget", { state: "done", steps: 10 }, 40, false],
    ["done at its budget", { state: "done", steps: 25 }, 25, true],
    ["already continued", { state: "failed", resumed_into: "r9" }, 40, false],
    ["running", { state: "running" }, 40, false],
  ])("canResume: %s", (_n, extra, max, expected) => {
    expect(canResume({ ...session("r", extra), max })).toBe(expected);
  });

  it("walks a conversation back to its first run and forward, stopping at loops", () => {
    const st = {
      error: "",
      sessions: {
        a: session("a", { resumed_into: "b" }),
        b: session("b", { resumed_from: "a", resumed_into: "c" }),
        c: session("c", { resumed_from: "b", resumed_into: "a" }),
      },
    };
    expect(conversation("c", st).map((s) => s.summary.id)).toEqual(["a", "b", "c"]);
  });
});

describe("merging the run list", () => {
  it("keeps live sessions untouched, drops unlisted stored ones, adds new ones", () => {
    const live = fold([{ type: "tool_call", call_id: "c", name: "n", args: null, summary: "live step" }], session("live", {}, true));
    const st = { error: "", sessions: { live, gone: session("gone"), kept: session("kept") } };
    const next = mergeList(st, [
      summary("live", { state: "done", last_action: "stored copy" }),
      summary("kept", { state: "failed" }),
      summary("new"),
    ]);
    expect(Object.keys(next.sessions).sort()).toEqual(["kept", "live", "new"]);
    expect(next.sessions.live).toBe(live);
    expect(next.sessions.kept?.summary.state).toBe("failed");
    expect(next.sessions.new?.max).toBe(40);
    expect(next.sessions.new?.live).toBe(false);
  });
});

describe("against a fake back end", () => {
  let sent: { id: number; cmd: string; args: Record<string, unknown> }[];
  let bridge: Bridge;
  const reply = (id: number, value: unknown) => bridge.receive({ kind: "reply", id, ok: true, value });
  const last = (cmd: string) => [...sent].reverse().find((m) => m.cmd === cmd) as (typeof sent)[number];

  beforeEach(() => {
    sent = [];
    bridge = new Bridge((t) => sent.push(JSON.parse(t)));
    useTransportForTests({ bridge });
    agentSessions.set({ sessions: {}, error: "" });
    appStatus.patch({ agentsActive: 0 });
  });
  afterEach(() => vi.useRealTimers());

  it("keeps events that arrive before agent_start answers, in order", async () => {
    const started = startAgent({ objective: "go", model: "m", project_path: "/p", access: "ask", max_steps: 12 });
    const call = last("agent_start");
    const ch = (call.args.onEvent as { __channel: number }).__channel;
    bridge.receive({ kind: "channel", channel: ch, seq: 1, data: { type: "tool_call", call_id: "c", name: "n", args: null, summary: "second" } });
    bridge.receive({ kind: "channel", channel: ch, seq: 0, data: { type: "status", state: "running" } });
    reply(call.id, "run-1");
    await expect(started).resolves.toBe("run-1");
    bridge.receive({ kind: "channel", channel: ch, seq: 2, data: { type: "approval_request", approval_id: "a", tool: "t", args: null, preview: "" } });
    const s = agentSessions.get().sessions["run-1"] as AgentSession;
    expect(s.events.map((e) => e.event.type)).toEqual(["status", "tool_call", "approval_request"]);
    expect(s.summary).toMatchObject({ objective: "go", harness: "wren", state: "waiting_approval", steps: 1, last_action: "second" });
    expect(s.max).toBe(12);
    expect(s.live).toBe(true);
    expect(appStatus.get().agentsActive).toBe(1);
  });

  it("reads the meter once, 400 ms after the last status, change or result", async () => {
    vi.useFakeTimers();
    const started = startAgent({ objective: "go" });
    const call = last("agent_start");
    const ch = (call.args.onEvent as { __channel: number }).__channel;
    reply(call.id, "run-2");
    await started;
    const before = sent.filter((m) => m.cmd === "agent_get").length;
    bridge.receive({ kind: "channel", channel: ch, seq: 0, data: { type: "file_changed", path: "a", kind: "created" } });
    vi.advanceTimersByTime(300);
    bridge.receive({ kind: "channel", channel: ch, seq: 1, data: { type: "tool_result", call_id: "c", ok: true, summary: "", output: "" } });
    vi.advanceTimersByTime(399);
    expect(sent.filter((m) => m.cmd === "agent_get").length).toBe(before);
    vi.advanceTimersByTime(1);
    expect(sent.filter((m) => m.cmd === "agent_get").length).toBe(before + 1);
    reply(last("agent_get").id, { summary: summary("run-2", { stage: "built" }), events: [], changed_files: [], meter: { stage: "built", stale: false } });
    await vi.runAllTimersAsync();
    const s = agentSessions.get().sessions["run-2"] as AgentSession;
    expect(s.summary.stage).toBe("built");
    expect(s.meter).toEqual({ stage: "built", stale: false });
    expect(s.events).toHaveLength(2);
  });

  it("a refresh during a live run keeps the live summary and events", async () => {
    const started = startAgent({ objective: "live one" });
    const call = last("agent_start");
    const ch = (call.args.onEvent as { __channel: number }).__channel;
    reply(call.id, "live");
    await started;
    bridge.receive({ kind: "channel", channel: ch, seq: 0, data: { type: "note", text: "streaming" } });
    const refreshed = refreshAgents();
    reply(last("agent_list").id, [summary("live", { last_action: "stale", state: "done" }), summary("old", { state: "done" })]);
    await Promise.resolve();
    await Promise.resolve();
    const get = last("agent_get");
    expect(get.args).toEqual({ id: "old", from: 0 });
    reply(get.id, { summary: summary("old", { state: "done" }), events: [{ at: "x", event: { type: "done", summary: "", steps: 1 } }], changed_files: ["f"], meter: null });
    await refreshed;
    const st = agentSessions.get();
    expect(st.sessions.live?.summary.last_action).toBe("streaming");
    expect(st.sessions.live?.events).toHaveLength(1);
    expect(st.sessions.old?.changed).toEqual(["f"]);
    expect(sent.filter((m) => m.cmd === "agent_get").map((m) => m.args.id)).toEqual(["old"]);
  });

  it("reads a run it last saw working once more when the list says it ended", async () => {
    agentSessions.set({
      error: "",
      sessions: { seen: { ...session("seen", { state: "running" }), events: [{ at: "x", event: { type: "note", text: "early" } }] } },
    });
    const refreshed = refreshAgents();
    reply(last("agent_list").id, [summary("seen", { state: "done" })]);
    await Promise.resolve();
    await Promise.resolve();
    // The headline without events, then only the events past those held.
    const head = last("agent_get");
    expect(head.args).toEqual({ id: "seen", from: 0, limit: 0 });
    reply(head.id, { summary: summary("seen", { state: "done" }), events: [], changed_files: ["a.txt"], meter: null, events_from: 0, events_next: 0 });
    await vi.waitFor(() => expect(last("agent_get").args).toEqual({ id: "seen", from: 1 }));
    reply(last("agent_get").id, {
      summary: summary("seen", { state: "done" }),
      events: [{ at: "y", event: { type: "done", summary: "All of it.", steps: 2 } }],
      changed_files: [],
      meter: null,
      events_from: 1,
      events_next: null,
    });
    await refreshed;
    expect(agentSessions.get().sessions.seen?.events.map((e) => e.event.type)).toEqual(["note", "done"]);
    expect(agentSessions.get().sessions.seen?.changed).toEqual(["a.txt"]);
    expect(agentSessions.get().sessions.seen?.eventsNext).toBeNull();
  });

  it("reads a run opened for the first time to its end, one page an answer, and shows it whole", async () => {
    const note = (text: string) => ({ at: "t", event: { type: "note", text } });
    const refreshed = refreshAgents();
    reply(last("agent_list").id, [summary("long", { state: "done" })]);
    await vi.waitFor(() => expect(last("agent_get").args).toEqual({ id: "long", from: 0 }));
    reply(last("agent_get").id, { summary: summary("long", { state: "done" }), events: [note("a"), note("b")], changed_files: ["f"], meter: null, events_from: 0, events_next: 2 });
    await vi.waitFor(() => expect(last("agent_get").args).toEqual({ id: "long", from: 2 }));
    // Nothing is shown until the run is whole: the view opens on its newest events.
    expect(agentSessions.get().sessions.long?.events ?? []).toEqual([]);
    reply(last("agent_get").id, { summary: summary("long", { state: "done" }), events: [note("c")], changed_files: [], meter: null, events_from: 2, events_next: null });
    await refreshed;
    const s = agentSessions.get().sessions.long as AgentSession;
    expect(s.events.map((e) => e.event.text)).toEqual(["a", "b", "c"]);
    expect(s.changed).toEqual(["f"]);
    expect(s.eventsNext).toBeNull();
    await loadMoreEvents("long"); // all held: nothing asked
    expect(sent.filter((m) => m.cmd === "agent_get")).toHaveLength(2);
  });
});

describe("harness problems", () => {
  beforeEach(() => localStorage.clear());

  it("marks Gemini moved on a matching error and clears the mark when a later run is done", () => {
    const moved: AgentSession = {
      ...session("g1", { harness: "gemini", state: "failed", started_at: "2025-01-01T00:00:00Z" }),
      events: [{ at: "t", event: { type: "error", message: "Error: INELIGIBLETIER for this account" } }],
    };
    harnessCheck({ error: "", sessions: { g1: moved } });
    expect(harnessProblem("gemini")).toBe("moved");
    const done = session("g2", { harness: "gemini", state: "done", started_at: "2025-02-01T00:00:00Z" });
    harnessCheck({ error: "", sessions: { g1: moved, g2: done } });
    expect(harnessProblem("gemini")).toBeNull();
  });

  it("reads anything but an object of texts as no marks", () => {
    localStorage.setItem(HARNESS_PROBLEMS_KEY, JSON.stringify({ gemini: 3 }));
    expect(harnessProblem("gemini")).toBeNull();
    localStorage.setItem(HARNESS_PROBLEMS_KEY, "[");
    expect(harnessProblem("gemini")).toBeNull();
  });
});

describe("undo", () => {
  it("drops what an undo put back from the changed and undoable files, and leaves what it could not reach", () => {
    const s = { ...session("r1"), changed: ["a.txt", "new.txt", "by-claude.txt"], checkpointed: ["a.txt", "new.txt"] };
    expect(notCheckpointed(s)).toEqual(["by-claude.txt"]);
    const after = afterUndo(s, { restored: ["a.txt"], deleted: ["new.txt"], errors: [], not_checkpointed: ["by-claude.txt"] });
    expect(after.changed).toEqual(["by-claude.txt"]);
    expect(after.checkpointed).toEqual([]);
    expect(notCheckpointed(after)).toEqual(["by-claude.txt"]);
    expect(afterUndo(s, null)).toBe(s);
    // An answer from before the list existed reads as nothing left out.
    expect(afterUndo(s, { restored: [], deleted: [], errors: [] }).changed).toEqual(s.changed);
  });
});

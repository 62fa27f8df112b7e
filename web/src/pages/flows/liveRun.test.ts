import { describe, expect, it } from "vitest";
import type { FlowNode } from "./flowModel";
import { bannerTitle, cardBody, foldAgent, liveStateText, pendingApprovals, type LiveAgent } from "./liveRun";

const n = (id: string, kind: FlowNode["kind"], config: Record<string, string> = {}): FlowNode => ({ id, kind, x: 0, y: 0, config });

describe("a node's live agent", () => {
  it("follows the run's events: state, tool calls, approvals asked and answered", () => {
    const events = [
      { type: "status", state: "running" },
      { type: "tool_call", name: "read_file", summary: "README.md" },
      { type: "tool_call", name: "list_dir", summary: "" },
      { type: "approval_request", approval_id: "a1", tool: "run_command", preview: "$ npm test\nin repo" },
      { type: "approval_request", approval_id: "a2", tool: "write_file", preview: "a.txt" },
      { type: "approval_resolved", approval_id: "a1", allowed: true },
    ];
    let a: LiveAgent | undefined;
    const seen: LiveAgent[] = [];
    for (const e of events) seen.push((a = foldAgent(a, "s1", e)));
    expect(seen[0]).toEqual({ session_id: "s1", state: "running", calls: 0, last: "", approvals: [] });
    expect(seen[1]!.last).toBe("read_file README.md");
    expect(seen[2]).toMatchObject({ calls: 2, last: "list_dir" });
    expect(seen[4]!.approvals.map((x) => x.id)).toEqual(["a1", "a2"]);
    expect(a!.approvals).toEqual([{ id: "a2", tool: "write_file", preview: "a.txt" }]);
    // The fold never changes what it was given.
    expect(seen[3]!.approvals.map((x) => x.id)).toEqual(["a1"]);
  });

  it("starts as starting and reads its state in upper case", () => {
    const a = foldAgent(undefined, "s", { type: "thinking" });
    expect(a.state).toBe("starting");
    expect(liveStateText("waiting_approval")).toBe("WAITING APPROVAL");
  });

  it("lists every pending approval in node order with its session, for the banners", () => {
    const nodes = [n("x", "agent"), n("p", "prompt"), n("y", "agent")];
    const agents: Record<string, LiveAgent> = {
      y: { session_id: "sy", state: "running", calls: 0, last: "", approvals: [{ id: "b", tool: "write_file", preview: "" }] },
      x: { session_id: "sx", state: "running", calls: 0, last: "", approvals: [{ id: "a", tool: "run_command", preview: "$ ls" }] },
    };
    expect(pendingApprovals(nodes, agents).map((p) => [p.node.id, p.session, p.approval.id])).toEqual([
      ["x", "sx", "a"],
      ["y", "sy", "b"],
    ]);
    expect(bannerTitle("run_command")).toBe("⚠ AGENT WANTS TO RUN_COMMAND");
  });
});

describe("a card's body", () => {
  const idle = { failed: false };
  const asking: LiveAgent = {
    session_id: "s",
    state: "waiting_approval",
    calls: 1,
    last: "",
    approvals: [{ id: "a", tool: "run_command_now", preview: "$ make\nsecond line" }],
  };

  it("summarises each kind's settings when there is no output", () => {
    const cases: [FlowNode, string][] = [
      [n("s", "start"), "“empty input”"],
      [n("s", "start", { text: "hi" }), "“hi”"],
      [n("p", "prompt"), "{{input}}\n· auto model"],
      [n("p", "prompt", { template: "Sum up {{input}}", model: "qwen3" }), "Sum up {{input}}\n· qwen3"],
      [n("a", "agent"), "read_only\nin no project set"],
      [n("a", "agent", { access: "ask", model: "qwen3", project: "/home/u/proj/" }), "ask · qwen3\nin proj"],
      [n("k", "skill"), "passes input through"],
      [n("k", "skill", { skill: "review" }), "✦ review"],
      [n("i", "idea"), "seed random"],
      [n("i", "idea", { seed: "beef" }), "seed 0xbeef"],
      [n("m", "merge"), "joins every branch that arrives"],
      [n("g", "gate"), "Continue?"],
      [n("g", "gate", { note: "Ship it?" }), "Ship it?"],
      [n("o", "output"), "result lands here"],
      [n("h", "shell"), "$ (no command)\nin ~"],
      [n("h", "shell", { command: "make", cwd: "/srv/app" }), "$ make\nin app"],
    ];
    for (const [node, text] of cases) expect(cardBody(node, idle)).toEqual({ kind: "preview", text, error: false });
  });

  it("shows the output trimmed, marked while the node has failed", () => {
    expect(cardBody(n("p", "prompt"), { output: "  done \n", failed: true })).toEqual({ kind: "preview", text: "done", error: true });
    expect(cardBody(n("p", "prompt"), { output: "  ", failed: false })).toMatchObject({ text: "{{input}}\n· auto model" });
  });

  it("puts the routes first, then a decision, then the agent's approval", () => {
    const router = n("r", "router", { routes: "bug, feature" });
    expect(cardBody(router, { chosen: "feature", decision: { kind: "gate", note: "?", text: "" }, failed: false })).toEqual({
      kind: "routes",
      rows: [
        { text: "bug", dim: true },
        { text: "▶ feature", dim: false },
      ],
    });
    expect(cardBody(n("h", "shell"), { decision: { kind: "shell", note: "", text: "$ make\n\nin /srv" }, agent: asking, failed: false })).toEqual({
      kind: "decision",
      question: "Run this command?",
      detail: "$ make",
      yes: "ALLOW",
      no: "DENY",
    });
    expect(cardBody(n("g", "gate"), { decision: { kind: "gate", note: "Ship it?", text: "x" }, failed: false })).toMatchObject({ question: "Ship it?", yes: "CONTINUE", no: "STOP" });
    expect(cardBody(n("a", "agent"), { agent: asking, output: "half", failed: false })).toMatchObject({
      kind: "approval",
      question: "agent wants to run command_now",
      line: "$ make",
      session: "s",
    });
    expect(cardBody(n("a", "agent"), { agent: { ...asking, approvals: [] }, output: "half", failed: false })).toMatchObject({ kind: "preview", text: "half" });
  });
});

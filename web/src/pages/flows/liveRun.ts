// What a running flow shows on its cards and banners: each agent node's live agent, folded from
// the run's "agent" events, and what a card's body says.
import { routes, type FlowNode } from "./flowModel";

export interface AgentApproval {
  id: string;
  tool: string;
  preview: string;
}

export interface LiveAgent {
  session_id: string;
  state: string;
  calls: number;
  last: string;
  approvals: AgentApproval[];
}

export interface Decision {
  kind: string;
  note: string;
  text: string;
}

type AgentEvent = { type?: unknown; [key: string]: unknown };

const str = (v: unknown) => (typeof v === "string" ? v : "");

/** Folds one event of a node's agent run into its live agent. Pure. */
export function foldAgent(prev: LiveAgent | undefined, sessionId: string, ev: AgentEvent): LiveAgent {
  const a: LiveAgent = prev ? { ...prev, session_id: sessionId } : { session_id: sessionId, state: "starting", calls: 0, last: "", approvals: [] };
  switch (ev.type) {
    case "status":
      if (typeof ev.state === "string") a.state = ev.state;
      break;
    case "tool_call": {
      const name = str(ev.name);
      const summary = str(ev.summary);
      a.calls += 1;
      a.last = summary ? `${name} ${summary}` : name;
      break;
    }
    case "approval_request":
      a.approvals = [...a.approvals, { id: str(ev.approval_id), tool: str(ev.tool), preview: str(ev.preview) }];
      break;
    case "approval_resolved":
      a.approvals = a.approvals.filter((x) => x.id !== str(ev.approval_id));
      break;
  }
  return a;
}

export const firstLine = (text: string) => text.split("\n")[0] ?? "";
export const firstParagraph = (text: string) => text.split("\n\n")[0] ?? "";

/** The banner over the canvas for one pending approval. */
export const bannerTitle = (tool: string) => `⚠ AGENT WANTS TO ${tool.toUpperCase()}`;
/** The same question inside the node's card: the tool's first underscore read as a space. */
export const cardQuestion = (tool: string) => `agent wants to ${tool.replace("_", " ")}`;
/** The live agent's state as the inspector shows it. */
export const liveStateText = (state: string) => state.toUpperCase().replaceAll("_", " ");

/** Every pending approval of every agent node, in the flow's node order. */
export function pendingApprovals(nodes: FlowNode[], agents: Record<string, LiveAgent>): { node: FlowNode; session: string; approval: AgentApproval }[] {
  const out: { node: FlowNode; session: string; approval: AgentApproval }[] = [];
  for (const n of nodes) {
    const a = agents[n.id];
    if (a) for (const approval of a.approvals) out.push({ node: n, session: a.session_id, approval });
  }
  return out;
}

/** A folder path's last name. */
export function lastName(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts.at(-1) ?? path;
}

/** A card's preview when it has no output yet: a summary of its settings. */
export function settingsSummary(n: FlowNode): string {
  const c = n.config;
  switch (n.kind) {
    case "start":
      return c.text ? `“${c.text}”` : "“empty input”";
    case "prompt":
      return `${c.template || "{{input}}"}\n· ${c.model || "auto model"}`;
    case "agent":
      return `${c.access || "read_only"}${c.model ? ` · ${c.model}` : ""}\nin ${c.project ? lastName(c.project) : "no project set"}`;
    case "skill":
      return c.skill ? `✦ ${c.skill}` : "passes input through";
    case "idea":
      return `seed ${c.seed ? `0x${c.seed}` : "random"}`;
    case "merge":
      return "joins every branch that arrives";
    case "gate":
      return c.note || "Continue?";
    case "output":
      return "result lands here";
    case "shell":
      return `$ ${c.command || "(no command)"}\nin ${c.cwd ? lastName(c.cwd) : "~"}`;
    default:
      return "";
  }
}

export type CardBody =
  | { kind: "routes"; rows: { text: string; dim: boolean }[] }
  | { kind: "decision"; question: string; detail: string | null; yes: string; no: string }
  | { kind: "approval"; question: string; line: string; session: string; approval: AgentApproval }
  | { kind: "preview"; text: string; error: boolean };

/** What a card's body shows, first match wins: a router's routes, a pending decision, a pending
 * approval of its agent, else its output or a summary of its settings. */
export function cardBody(
  n: FlowNode,
  run: { chosen?: string; decision?: Decision; agent?: LiveAgent; output?: string; failed: boolean },
): CardBody {
  if (n.kind === "router")
    return {
      kind: "routes",
      rows: routes(n).map((r) => ({ text: run.chosen === r ? `▶ ${r}` : r, dim: run.chosen !== undefined && run.chosen !== r })),
    };
  const d = run.decision;
  if (d)
    return d.kind === "shell"
      ? { kind: "decision", question: "Run this command?", detail: firstParagraph(d.text), yes: "ALLOW", no: "DENY" }
      : { kind: "decision", question: d.note, detail: null, yes: "CONTINUE", no: "STOP" };
  const ask = run.agent?.approvals[0];
  if (ask && run.agent) return { kind: "approval", question: cardQuestion(ask.tool), line: firstLine(ask.preview), session: run.agent.session_id, approval: ask };
  return { kind: "preview", text: (run.output ?? "").trim() || settingsSummary(n), error: run.failed };
}

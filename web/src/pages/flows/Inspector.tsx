// The inspector: one node's settings, its model, skill or access, its wires, and what it answered.

import { Link } from "react-router";
import type { Project } from "../../client/types";
import {
  autoEntry,
  kindInfo,
  modelGroups,
  pickerHint,
  skillOptions,
  title,
  type AutoPick,
  type ModelChoice,
  type Flow,
  type FlowNode,
  type SkillEntry,
} from "./flowModel";
import { lastName, liveStateText, type Decision, type LiveAgent } from "./liveRun";


export function Inspector({
  node,
  flow,
  running,
  output,
  failed,
  choices,
  mode,
  pick,
  projects,
  skills,
  agent,
  decision,
  onDecide,
  onApprove,
  onSet,
  onDelete,
  onDeleteWire,
}: {
  node: FlowNode;
  flow: Flow;
  running: boolean;
  output?: string;
  failed: boolean;
  choices: ModelChoice[];
  mode: string;
  pick: AutoPick | null;
  projects: Project[];
  skills: SkillEntry[];
  agent?: LiveAgent;
  decision?: Decision;
  onDecide: (nodeId: string, allow: boolean) => void;
  onApprove: (session: string, approvalId: string, allow: boolean) => void;
  onSet: (id: string, key: string, value: string) => void;
  onDelete: (id: string) => void;
  onDeleteWire: (id: string) => void;
}) {
  const info = kindInfo(node.kind);
  const field = (key: string, label: string, rows = 1, placeholder = "") => (
    <label className="flows-field">
      {label}
      {rows > 1 ? (
        <textarea rows={rows} value={node.config[key] ?? ""} placeholder={placeholder} onChange={(e) => onSet(node.id, key, e.target.value)} />
      ) : (
        <input value={node.config[key] ?? ""} placeholder={placeholder} onChange={(e) => onSet(node.id, key, e.target.value)} />
      )}
    </label>
  );
  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
  return (
    <div>
      <div className="flows-head" style={{ color: info.color }}>
        {info.glyph} {info.label}
        <button disabled={running} onClick={() => onDelete(node.id)}>
          ✕ DELETE
        </button>
      </div>
      {field("title", "Title", 1, info.label)}
      {node.kind === "start" && field("text", "Input text", 6, "what the flow starts with")}
      {(node.kind === "prompt" || node.kind === "router" || node.kind === "idea" || node.kind === "agent") && (
        <NodeModelPicker value={node.config.model ?? ""} choices={choices} mode={mode} pick={pick} agent={node.kind === "agent"} onPick={(v) => onSet(node.id, "model", v)} />
      )}
      {node.kind === "prompt" && field("template", "Prompt · {{input}} is replaced", 8)}
      {node.kind === "router" && field("routes", "Routes · comma separated", 1, "bug, feature, question")}
      {node.kind === "agent" && (
        <>
          <div className="flows-field" role="radiogroup" aria-label="Access">
            Access
            {ACCESS.map((a) => (
              <label key={a.value} className="flows-access">
                <input
                  type="radio"
                  name={`access-${node.id}`}
                  checked={(ACCESS.some((x) => x.value === node.config.access) ? node.config.access : "read_only") === a.value}
                  onChange={() => onSet(node.id, "access", a.value)}
                />{" "}
                {a.label} <small>{a.hint}</small>
              </label>
            ))}
          </div>
          <label className="flows-field">
            Project
            <select value={node.config.project ?? ""} onChange={(e) => onSet(node.id, "project", e.target.value)}>
              <option value="">choose…</option>
              {projects.map((p) => (
                <option key={p.id} value={p.path}>
                  {p.name}
                </option>
              ))}
              {node.config.project && !projects.some((p) => p.path === node.config.project) && (
                <option value={node.config.project}>{lastName(node.config.project)}</option>
              )}
            </select>
          </label>
          {projects.length === 0 && (
            <div className="flows-hint">
              No projects yet. <Link to="/projects">Add one on the Projects page</Link>
            </div>
          )}
          {field("template", "Objective · {{input}} is replaced", 7)}
          {running && agent && (
            <div className="flows-live">
              <div className="flows-head">┤ LIVE AGENT ├</div>
              <div>
                {liveStateText(agent.state)} · {agent.calls} tool calls
              </div>
              {agent.last && <div>last: {agent.last}</div>}
              {agent.approvals.map((a) => (
                <div key={a.id} className="flow-decision">
                  <div>{a.tool.toUpperCase()} needs your OK</div>
                  <pre>{a.preview}</pre>
                  <button onClick={() => onApprove(agent.session_id, a.id, true)}>ALLOW</button>
                  <button onClick={() => onApprove(agent.session_id, a.id, false)}>DENY</button>
                </div>
              ))}
            </div>
          )}
        </>
      )}
      {node.kind === "skill" && <SkillPicker value={node.config.skill ?? ""} skills={skills} onPick={(v) => onSet(node.id, "skill", v)} />}
      {node.kind === "idea" && field("seed", "Seed · hex, blank = random each run", 1, "random")}
      {node.kind === "gate" && (
        <>
          {field("note", "Question")}
          <div className="flows-hint">The run pauses here and shows the text arriving from upstream. CONTINUE passes it on; STOP fails the gate and skips everything after it.</div>
          {decision && (
            <div>
              <button onClick={() => onDecide(node.id, true)}>CONTINUE</button>
              <button onClick={() => onDecide(node.id, false)}>STOP</button>
            </div>
          )}
        </>
      )}
      {node.kind === "shell" && (
        <>
          {field("command", "Command · runs in sh", 1, "npm test")}
          {field("cwd", "Working folder", 1, "blank = your home folder")}
          <label className="flows-field">
            <input
              type="checkbox"
              checked={node.config.continueOnError === "1"}
              onChange={(e) => onSet(node.id, "continueOnError", e.target.checked ? "1" : "")}
            />{" "}
            Keep going if the command fails
          </label>
          <div className="flows-hint">
            Every run asks first. The previous node's output is given as the environment variable FLOW_INPUT and never pasted into the command text.
          </div>
        </>
      )}
      <div className="flows-head">┤ WIRES ├</div>
      {flow.edges
        .filter((e) => e.from === node.id || e.to === node.id)
        .map((e) => (
          <div key={e.id}>
            {e.to === node.id ? `← ${title(byId.get(e.from)!)}` : `→ ${title(byId.get(e.to)!)}`}
            {e.from_port !== "out" ? `  [${e.from_port}]` : ""}
            <button aria-label="Remove the wire" disabled={running} onClick={() => onDeleteWire(e.id)}>
              ✕
            </button>
          </div>
        ))}
      <div className="flows-head">┤ OUTPUT ├</div>
      <pre className={`flows-output${failed ? " error" : ""}`}>{output ?? ""}</pre>
    </div>
  );
}

const ACCESS = [
  { value: "read_only", label: "READ ONLY", hint: "Looks around and answers. Cannot change anything." },
  { value: "ask", label: "ASK FIRST", hint: "Every edit and command waits for your OK (shown on the canvas)." },
  { value: "auto", label: "AUTO EDITS", hint: "File edits go through automatically; shell commands still ask." },
];

// The skill node's choice of installed skill, with what it does or why it would fail.
function SkillPicker({ value, skills, onPick }: { value: string; skills: SkillEntry[]; onPick: (v: string) => void }) {
  const { options, missing, description } = skillOptions(skills, value);
  return (
    <div className="flows-field">
      <label className="flows-field">
        Skill
        <select value={value} onChange={(e) => onPick(e.target.value)}>
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.text}
            </option>
          ))}
        </select>
      </label>
      {missing && (
        <div className="flows-notice" role="alert">
          No skill with this name is installed, so the run fails at this node. <Link to="/skills">Open Skills</Link>
        </div>
      )}
      {description !== null && <div className="flows-hint">{description}</div>}
      {skills.length === 0 && (
        <div className="flows-hint">
          No skills yet. <Link to="/skills">Add one on the Skills page.</Link>
        </div>
      )}
      <div className="flows-hint">The skill's SKILL.md is appended to the text arriving here. With no skill the input passes through unchanged.</div>
    </div>
  );
}

// A node's model picker: the autopilot's entry, local models, then one group per provider.
function NodeModelPicker({
  value,
  choices,
  mode,
  pick,
  agent,
  onPick,
}: {
  value: string;
  choices: ModelChoice[];
  mode: string;
  pick: AutoPick | null;
  agent: boolean;
  onPick: (v: string) => void;
}) {
  const hint = pickerHint(value, pick, mode, choices);
  return (
    <label className="flows-field">
      Model
      <select value={value} onChange={(e) => onPick(e.target.value)}>
        <option value="">{autoEntry(pick, mode, agent)}</option>
        {modelGroups(choices, value).map((g, i) =>
          g.title ? (
            <optgroup key={g.title} label={g.title}>
              {g.options.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.text}
                </option>
              ))}
            </optgroup>
          ) : (
            g.options.map((o) => (
              <option key={`${i}-${o.value}`} value={o.value}>
                {o.text}
              </option>
            ))
          ),
        )}
      </select>
      {hint && <div className="flows-hint">{hint}</div>}
    </label>
  );
}

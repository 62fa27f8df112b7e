import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { call, channel, errorText } from "../../client/index";
import { Spinner } from "../../ui/components";
import {
  CARD_W,
  KINDS,
  STATE_MARK,
  cardHeight,
  connect,
  defaults,
  draftName,
  inputPos,
  kindInfo,
  newId,
  outputPorts,
  outputPos,
  pruneRouter,
  routes,
  snap,
  title,
  validate,
  wirePath,
  wireState,
  type Flow,
  type FlowNode,
  type NodeKind,
  type NodeState,
} from "./flowModel";
import "./flows.css";

interface Decision {
  kind: string;
  note: string;
  text: string;
}
interface RunRecord {
  id: string;
  flow_name: string;
  started_at: string;
  status: string;
  result: string;
  nodes: { id: string; title: string; kind: string; state: NodeState; output: string; error: string | null }[];
  log: string[];
  save_error?: string;
}
interface TemplateInfo {
  id: string;
  name: string;
  blurb: string;
  category: string;
  file: string | null;
  flow: Flow;
}
type FlowEvent = { type: string; [key: string]: unknown };
interface FlowDraft {
  flow: Flow;
  warnings: string[];
  model: string;
  attempts: number;
}



const EMPTY: Flow = { name: "Untitled flow", nodes: [], edges: [] };

function firstParagraph(text: string): string {
  return text.split("\n\n")[0] ?? "";
}

export function FlowsPage() {
  const [flow, setFlow] = useState<Flow>(EMPTY);
  const [loaded, setLoaded] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [notice, setNotice] = useState("");
  const [states, setStates] = useState<Record<string, NodeState>>({});
  const [outputs, setOutputs] = useState<Record<string, string>>({});
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const [decisions, setDecisions] = useState<Record<string, Decision>>({});
  const [log, setLog] = useState<string[]>([]);
  const [record, setRecord] = useState<RunRecord | null>(null);
  const [running, setRunning] = useState(false);
  const [runId, setRunId] = useState<string | null>(null);
  const [history, setHistory] = useState<RunRecord[] | null>(null);
  const [picked, setPicked] = useState<string | null>(null);
  const [templates, setTemplates] = useState<TemplateInfo[] | null>(null);
  const [pan] = useState({ x: 40, y: 40 });
  const [wiring, setWiring] = useState<{ from: string; port: string; x: number; y: number } | null>(null);
  const [describing, setDescribing] = useState(false);
  const [description, setDescription] = useState("");
  const [draftModel, setDraftModel] = useState("");
  const [drafting, setDrafting] = useState(false);
  const [describeError, setDescribeError] = useState("");
  const [draftNote, setDraftNote] = useState<FlowDraft | null>(null);
  const canvasRef = useRef<HTMLDivElement>(null);
  const zoom = 1;

  useEffect(() => {
    document.title = "Flows · Morrowvane";
    (async () => {
      try {
        const saved = await call<Flow | null>("flow_autosave_get");
        if (saved && saved.nodes.length > 0) setFlow(saved);
        else {
          const templates = await call<TemplateInfo[]>("flow_templates");
          if (templates[0]) setFlow(templates[0].flow);
        }
      } catch {
        // The editor starts empty.
      }
      setLoaded(true);
    })();
  }, []);

  // Autosave, 500 ms after the last change.
  useEffect(() => {
    if (!loaded) return;
    const t = setTimeout(() => {
      call("flow_autosave_set", { flow }).catch(() => undefined);
    }, 500);
    return () => clearTimeout(t);
  }, [flow, loaded]);

  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(""), 6000);
    return () => clearTimeout(t);
  }, [notice]);

  const update = useCallback((id: string, patch: Partial<FlowNode>) => {
    setFlow((f) => ({ ...f, nodes: f.nodes.map((n) => (n.id === id ? { ...n, ...patch } : n)) }));
  }, []);

  const setSetting = (id: string, key: string, value: string) => {
    setFlow((f) => {
      const next = { ...f, nodes: f.nodes.map((n) => (n.id === id ? { ...n, config: { ...n.config, [key]: value } } : n)) };
      return key === "routes" ? pruneRouter(next, id) : next;
    });
  };

  const addNode = (kind: NodeKind) => {
    if (running) return;
    const el = canvasRef.current;
    const w = el?.clientWidth ?? 800;
    const h = el?.clientHeight ?? 600;
    const node: FlowNode = {
      id: newId(),
      kind,
      x: snap((w / 2 - pan.x) / zoom - 120 + (Math.random() * 80 - 40)),
      y: snap((h / 2 - pan.y) / zoom - 50 + (Math.random() * 80 - 40)),
      config: defaults(kind),
    };
    setFlow((f) => ({ ...f, nodes: [...f.nodes, node] }));
    setSelected(node.id);
  };

  const deleteNode = (id: string) => {
    if (running) return;
    setFlow((f) => ({ ...f, nodes: f.nodes.filter((n) => n.id !== id), edges: f.edges.filter((e) => e.from !== id && e.to !== id) }));
    setSelected(null);
  };

  // Dragging a card by its header: the snapped start plus the movement.
  const startDrag = (n: FlowNode, ev: ReactPointerEvent) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    ev.stopPropagation();
    setSelected(n.id);
    const sx = ev.clientX;
    const sy = ev.clientY;
    const ox = n.x;
    const oy = n.y;
    const move = (e: PointerEvent) => update(n.id, { x: snap(ox + (e.clientX - sx) / zoom), y: snap(oy + (e.clientY - sy) / zoom) });
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const toCanvas = (clientX: number, clientY: number) => {
    const r = canvasRef.current!.getBoundingClientRect();
    return { x: (clientX - r.left - pan.x) / zoom, y: (clientY - r.top - pan.y) / zoom };
  };

  // Drawing a wire from an output port; released over a card (or near its input port), wires it.
  const startWire = (n: FlowNode, port: string, ev: ReactPointerEvent) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    ev.stopPropagation();
    const p = toCanvas(ev.clientX, ev.clientY);
    setWiring({ from: n.id, port, x: p.x, y: p.y });
    const move = (e: PointerEvent) => {
      const q = toCanvas(e.clientX, e.clientY);
      setWiring({ from: n.id, port, x: q.x, y: q.y });
    };
    const up = (e: PointerEvent) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      setWiring(null);
      if (running) return;
      const q = toCanvas(e.clientX, e.clientY);
      setFlow((f) => {
        const others = f.nodes.filter((m) => m.id !== n.id && m.kind !== "start");
        const near = others.find((m) => Math.hypot(inputPos(m).x - q.x, inputPos(m).y - q.y) <= 30 / zoom);
        const inside = f.nodes.find((m) => m.id !== n.id && q.x >= m.x && q.x <= m.x + CARD_W && q.y >= m.y && q.y <= m.y + cardHeight(m));
        const target = near ?? inside;
        if (!target) return f;
        const r = connect(f, n.id, port, target.id);
        if (r.notice) setTimeout(() => setNotice(r.notice!), 0);
        return r.flow ?? f;
      });
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const onEvent = (ev: FlowEvent) => {
    switch (ev.type) {
      case "run_started":
        setRunId(ev.run_id as string);
        break;
      case "node_state": {
        const id = ev.node_id as string;
        const st = ev.state as NodeState;
        setStates((s) => ({ ...s, [id]: st }));
        if (st !== "gate" && st !== "waiting")
          setDecisions((d) => {
            const { [id]: _gone, ...rest } = d;
            return rest;
          });
        break;
      }
      case "node_output":
        setOutputs((o) => ({ ...o, [ev.node_id as string]: ev.text as string }));
        break;
      case "chosen":
        setChosen((c) => ({ ...c, [ev.node_id as string]: ev.port as string }));
        break;
      case "log":
        setLog((l) => [...l, ev.text as string].slice(-400));
        break;
      case "decision":
        setDecisions((d) => ({ ...d, [ev.node_id as string]: { kind: ev.kind as string, note: ev.note as string, text: ev.text as string } }));
        break;
      case "decision_resolved":
        setDecisions((d) => {
          const { [ev.node_id as string]: _gone, ...rest } = d;
          return rest;
        });
        break;
      case "finished": {
        const rec = ev.record as RunRecord;
        setRunning(false);
        setRecord(rec);
        setDecisions({});
        setStates(Object.fromEntries(rec.nodes.map((n) => [n.id, n.state])));
        break;
      }
    }
  };

  const run = async () => {
    if (running) return;
    const problem = validate(flow);
    if (problem) {
      setNotice(problem);
      return;
    }
    setNotice("");
    setSelected(null);
    setOutputs({});
    setChosen({});
    setDecisions({});
    setLog([]);
    setRecord(null);
    setStates(Object.fromEntries(flow.nodes.map((n) => [n.id, "waiting" as NodeState])));
    setRunning(true);
    const ch = channel<FlowEvent>(onEvent);
    try {
      const id = await call<string>("flow_run", { flow, onEvent: ch });
      setRunId(id);
    } catch (e) {
      ch.close();
      setRunning(false);
      setNotice(errorText(e));
    }
  };

  const stop = () => {
    if (runId) call("flow_stop", { runId }).catch((e) => setNotice(errorText(e)));
  };
  const decide = (nodeId: string, allow: boolean) => {
    if (runId) call("flow_decide", { runId, nodeId, allow }).catch((e) => setNotice(errorText(e)));
  };
  const openTemplates = async () => {
    try {
      setTemplates(await call<TemplateInfo[]>("flow_templates"));
    } catch {
      setTemplates([]);
    }
  };
  const openTemplate = (t: TemplateInfo) => {
    if (running) return;
    setFlow(JSON.parse(JSON.stringify(t.flow)) as Flow);
    setDraftNote(null);
    setSelected(null);
    setStates({});
    setOutputs({});
    setChosen({});
    setRecord(null);
    setTemplates(null);
  };
  const openHistory = async () => {
    try {
      const list = await call<RunRecord[]>("flow_history", { limit: 30 });
      setHistory(list);
      setPicked(list[0]?.id ?? null);
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  const draftIt = async () => {
    if (drafting || !description.trim()) return;
    setDrafting(true);
    setDescribeError("");
    try {
      const d = await call<FlowDraft>("flow_describe", { description, model: draftModel.trim() || null });
      let saved: { name: string }[] = [];
      try {
        saved = await call<{ name: string }[]>("flow_saved_list");
      } catch {
        // Names are made unique against what can be read.
      }
      if (running) {
        setDescribeError("Draft kept — load it when the run finishes.");
      } else {
        setFlow({ ...d.flow, name: draftName(d.flow.name, saved.map((x) => x.name)) });
        setDraftNote(d);
        setSelected(null);
        setDescribing(false);
      }
    } catch (e) {
      const t = errorText(e);
      setDescribeError(t === "Cancelled." ? "Drafting cancelled." : t);
    }
    setDrafting(false);
  };

  const sel = flow.nodes.find((n) => n.id === selected) ?? null;
  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
  const source = wiring ? byId.get(wiring.from) : undefined;

  return (
    <div className="flows-page">
      <aside className="flows-palette">
        <div className="flows-head">┤ NODES ├</div>
        {KINDS.map((k) => (
          <button key={k.kind} className="flows-kind" disabled={running} onClick={() => addNode(k.kind)} style={{ color: k.color }}>
            <span className="glyph">{k.glyph}</span> {k.label}
            <small>{k.blurb}</small>
          </button>
        ))}
      </aside>
      <main className="flows-main">
        <div className="flows-toolbar">
          <input className="flows-name" aria-label="Flow name" value={flow.name} onChange={(e) => setFlow((f) => ({ ...f, name: e.target.value }))} />
          {running ? (
            <button onClick={stop}>■ STOP</button>
          ) : (
            <button onClick={run} disabled={!loaded}>
              ▶ RUN FLOW
            </button>
          )}
          <button onClick={openHistory}>HISTORY</button>
          <button onClick={openTemplates}>TEMPLATES</button>
          <button disabled={running} onClick={() => setDescribing((v) => !v)}>
            ✦ DESCRIBE
          </button>
        </div>
        {describing && (
          <div className="flows-describe" role="dialog" aria-label="Describe the job">
            <div className="flows-head">✦ Describe the job</div>
            <textarea
              autoFocus
              rows={3}
              value={description}
              placeholder="every morning summarise the git log of ~/proj and if anything touches auth ask me before an agent writes a review"
              onChange={(e) => setDescription(e.target.value)}
            />
            <label className="flows-field">
              Drafting model
              <input value={draftModel} placeholder="AUTO" onChange={(e) => setDraftModel(e.target.value)} />
            </label>
            <button title="Draft the flow (Ctrl/Cmd+Enter)" disabled={drafting || !description.trim()} onClick={draftIt}>
              {drafting ? <><Spinner /> DRAFTING…</> : "[ DRAFT ]"}
            </button>
            {drafting && <button onClick={() => call("flow_describe_cancel").catch(() => undefined)}>CANCEL</button>}
            {describeError && <div role="alert">{describeError}</div>}
            <div className="flows-hint">The draft opens as a new, unsaved flow. Nothing runs until you press RUN. Agents in a draft always start on ASK FIRST.</div>
          </div>
        )}
        {draftNote && (
          <div className="flows-draft-note">
            <div>
              Drafted by {draftNote.model} — check before running
              {draftNote.attempts > 1 ? ` · needed ${draftNote.attempts} tries` : ""}
              <button aria-label="Drop the draft note" onClick={() => setDraftNote(null)}>
                ✕
              </button>
            </div>
            {draftNote.warnings.length ? (
              <ul>
                {draftNote.warnings.map((w, i) => (
                  <li key={i}>{w}</li>
                ))}
              </ul>
            ) : (
              <div>Nothing risky found. Read it over anyway.</div>
            )}
          </div>
        )}
        <div className="flows-canvas" ref={canvasRef} onPointerDown={() => setSelected(null)}>
          <div className="flows-world" style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})` }}>
            <svg className="flows-wires" width="1" height="1">
              {flow.edges.map((e) => {
                const a = byId.get(e.from);
                const b = byId.get(e.to);
                if (!a || !b) return null;
                const st = wireState(e, states, chosen);
                return <path key={e.id} data-wire={e.id} className={`wire wire-${st}`} d={wirePath(outputPos(a, e.from_port), inputPos(b))} stroke={st === "pruned" ? "var(--red)" : st === "delivered" ? "var(--mint)" : kindInfo(a.kind).color} />;
              })}
              {wiring && source && <path className="wire wire-preview" d={wirePath(outputPos(source, wiring.port), { x: wiring.x, y: wiring.y })} />}
            </svg>
            {flow.nodes.map((n) => {
              const info = kindInfo(n.kind);
              const st = states[n.id];
              const d = decisions[n.id];
              return (
                <div
                  key={n.id}
                  className={`flow-card${selected === n.id ? " selected" : ""}${st ? ` state-${st}` : ""}`}
                  data-node={n.id}
                  style={{ left: n.x, top: n.y, width: CARD_W, height: cardHeight(n), borderColor: info.color }}
                  onPointerDown={(e) => {
                    e.stopPropagation();
                    setSelected(n.id);
                  }}
                >
                  <div className="flow-card-head" onPointerDown={(e) => startDrag(n, e)} style={{ color: info.color }}>
                    <span className="glyph">{info.glyph}</span> <span className="flow-card-title">{title(n)}</span>
                    <span className="flow-mark">{st === "running" ? <Spinner color={info.color} /> : st ? STATE_MARK[st] : ""}</span>
                  </div>
                  <div className="flow-card-body">
                    {n.kind === "router" ? (
                      routes(n).map((r) => (
                        <div key={r} className={chosen[n.id] !== undefined && chosen[n.id] !== r ? "route dim" : "route"}>
                          {chosen[n.id] === r ? `▶ ${r}` : r}
                        </div>
                      ))
                    ) : d ? (
                      <div className="flow-decision">
                        <div>{d.kind === "shell" ? "Run this command?" : d.note}</div>
                        {d.kind === "shell" && <pre>{firstParagraph(d.text)}</pre>}
                        <button onClick={() => decide(n.id, true)}>{d.kind === "shell" ? "ALLOW" : "CONTINUE"}</button>
                        <button onClick={() => decide(n.id, false)}>{d.kind === "shell" ? "DENY" : "STOP"}</button>
                      </div>
                    ) : (
                      <div className={`flow-preview${st === "failed" ? " error" : ""}`}>{(outputs[n.id] ?? "").trim() || summary(n)}</div>
                    )}
                  </div>
                  {n.kind !== "start" && <span className="port port-in" style={{ top: 58 - 6 }} />}
                  {outputPorts(n).map((p) => (
                    <span
                      key={p}
                      className="port port-out"
                      data-port={p}
                      title={p}
                      style={{ top: outputPos(n, p).y - n.y - 6 }}
                      onPointerDown={(e) => startWire(n, p, e)}
                    />
                  ))}
                </div>
              );
            })}
          </div>
          <div className="flows-status">
            {notice && <div role="alert" className="flows-notice">{notice}</div>}
            <div>{running ? <><Spinner /> {log.at(-1) ?? ""}</> : "idle · press ▶ RUN FLOW (Ctrl/Cmd+Enter)"}</div>
          </div>
        </div>
      </main>
      <aside className="flows-inspector">
        {sel ? (
          <Inspector node={sel} flow={flow} running={running} output={outputs[sel.id]} onSet={setSetting} onDelete={deleteNode} />
        ) : (
          <div>
            <div className="flows-head">┤ FLOW ├</div>
            <div>
              {flow.nodes.length} nodes · {flow.edges.length} wires
            </div>
            <div className="flows-head">┤ RUN LOG ├</div>
            <pre className="flows-log">{log.length ? log.join("\n") : "press ▶ RUN FLOW"}</pre>
            {record &&
              (record.status === "done" && record.result ? (
                <>
                  <div className="flows-head">┤ RESULT ├</div>
                  <pre className="flows-result">{record.result}</pre>
                </>
              ) : (
                <div>Run {record.status}: no result. Select a failed node to see why.</div>
              ))}
            {record?.save_error && <div role="alert">The run was not saved in the history: {record.save_error}</div>}
          </div>
        )}
      </aside>
      {history && (
        <div className="flows-sheet" role="dialog" aria-label="Run history">
          <div className="flows-head">
            ┤ RUN HISTORY ├ last {history.length}
            <button onClick={() => setHistory(null)}>CLOSE</button>
            <button
              disabled={history.length === 0}
              onClick={() => call("flow_history_clear").then(() => setHistory([]), (e) => setNotice(errorText(e)))}
            >
              CLEAR
            </button>
          </div>
          {history.length === 0 ? (
            <div>No runs yet.</div>
          ) : (
            history.map((r) => (
              <button key={r.id} className={`flows-history-row${picked === r.id ? " picked" : ""}`} onClick={() => setPicked(r.id)}>
                <span>{r.status === "done" ? "✓" : r.status === "failed" ? "✗" : "■"}</span> {r.flow_name} · {r.nodes.length} nodes
              </button>
            ))
          )}
          {(() => {
            const r = history.find((x) => x.id === picked);
            if (!r) return <div>Select a run.</div>;
            return (
              <div className="flows-history-detail">
                <div className="flows-head">
                  ┤ {r.flow_name} ├ {r.status}
                </div>
                {r.nodes.map((n) => (
                  <div key={n.id}>
                    {STATE_MARK[n.state]} {n.title} <small>{n.kind}</small>
                    {n.error ? <div className="flows-notice">{n.error}</div> : n.state === "done" && n.output ? <pre>{n.output.length > 600 ? `${n.output.slice(0, 600)}…` : n.output}</pre> : null}
                  </div>
                ))}
                {r.result && (
                  <>
                    <div className="flows-head">RESULT</div>
                    <pre>{r.result}</pre>
                  </>
                )}
                <div className="flows-head">LOG</div>
                <pre>{r.log.join("\n")}</pre>
              </div>
            );
          })()}
        </div>
      )}
      {templates && (
        <div className="flows-sheet" role="dialog" aria-label="Templates">
          <div className="flows-head">
            ┤ TEMPLATES ├<button onClick={() => setTemplates(null)}>CLOSE</button>
          </div>
          {templates.map((t, i) => {
            const mine = t.category === "MINE";
            const number = (mine ? 1001 + templates.filter((x, j) => j < i && x.category === "MINE").length : i + 1).toString().padStart(4, "0");
            return (
              <div key={t.id} className="flows-template">
                <div>{t.name}</div>
                <small>
                  {number} · {t.category} · {t.flow.nodes.length} nodes
                </small>
                <div className="flows-hint">{t.blurb}</div>
                <button disabled={running} onClick={() => openTemplate(t)}>
                  [ USE TEMPLATE ]
                </button>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

function lastName(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts.at(-1) ?? path;
}

function summary(n: FlowNode): string {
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

function Inspector({
  node,
  flow,
  running,
  output,
  onSet,
  onDelete,
}: {
  node: FlowNode;
  flow: Flow;
  running: boolean;
  output?: string;
  onSet: (id: string, key: string, value: string) => void;
  onDelete: (id: string) => void;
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
      {(node.kind === "prompt" || node.kind === "router" || node.kind === "idea" || node.kind === "agent") && field("model", "Model", 1, "auto")}
      {node.kind === "prompt" && field("template", "Prompt · {{input}} is replaced", 8)}
      {node.kind === "router" && field("routes", "Routes · comma separated", 1, "bug, feature, question")}
      {node.kind === "agent" && (
        <>
          {field("access", "Access", 1, "read_only")}
          {field("project", "Project", 1)}
          {field("template", "Objective · {{input}} is replaced", 7)}
        </>
      )}
      {node.kind === "skill" && field("skill", "Skill")}
      {node.kind === "idea" && field("seed", "Seed · hex, blank = random each run", 1, "random")}
      {node.kind === "gate" && field("note", "Question")}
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
          </div>
        ))}
      <div className="flows-head">┤ OUTPUT ├</div>
      <pre className="flows-output">{output ?? ""}</pre>
    </div>
  );
}

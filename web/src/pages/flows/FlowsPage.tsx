// The flows page: the node library, the toolbar, the canvas and the inspector or run panel, with
// the sheets for templates and run history. The page owns the open flow and its run; each panel
// draws its part.

import { useEffect, useRef, useState } from "react";
import { call, channel, errorText } from "../../client/index";
import type { Project } from "../../client/types";
import { placeNew, type View } from "./canvasMath";
import { DescribePanel, DraftNote, useDescribe } from "./DescribePanel";
import { FlowCanvas } from "./FlowCanvas";
import {
  KINDS,
  cloudProviders,
  defaults,
  existingStart,
  newId,
  openedCopy,
  pruneRouter,
  saveClashQuestion,
  snap,
  validate,
  type AutoPick,
  type DraftMeta,
  type EditorMeta,
  type Flow,
  type FlowDraft,
  type FlowNode,
  type ModelChoice,
  type NodeKind,
  type SavedFlow,
  type SkillEntry,
} from "./flowModel";
import { clearedRun, foldRunEvent, idleRun, startedRun, type FlowEvent, type RunRecord, type RunState } from "./flowRun";
import { FlowToolbar } from "./FlowToolbar";
import { Inspector } from "./Inspector";
import { pendingApprovals } from "./liveRun";
import { RunHistory, RunPanel } from "./RunPanel";
import { pinsOf, togglePin, type TemplateInfo } from "./templateSheet";
import { TemplateSheet } from "./TemplateSheetView";
import { typing } from "./typing";
import "./flows.css";

const newFlow = (): Flow => ({ name: "Untitled flow", nodes: [{ id: newId(), kind: "start", x: 60, y: 180, config: { text: "" } }], edges: [] });

export function FlowsPage() {
  const [flow, setFlow] = useState<Flow>({ name: "Untitled flow", nodes: [], edges: [] });
  const [loaded, setLoaded] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [selWire, setSelWire] = useState<string | null>(null);
  const [notice, setNotice] = useState("");
  const [live, setLive] = useState<RunState>(idleRun);
  const [history, setHistory] = useState<RunRecord[] | null>(null);
  const [picked, setPicked] = useState<string | null>(null);
  const [templates, setTemplates] = useState<TemplateInfo[] | null>(null);
  const [pins, setPins] = useState<string[]>([]);
  const [skills, setSkills] = useState<SkillEntry[]>([]);
  const [view, setView] = useState<View>({ pan: { x: 40, y: 40 }, zoom: 1 });
  const [fitCount, setFitCount] = useState(0);
  const minFit = useRef(0);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const [draftNote, setDraftNote] = useState<DraftMeta | null>(null);
  const [baseline, setBaseline] = useState("");
  const [file, setFile] = useState<string | null>(null);
  const [savedSay, setSavedSay] = useState("");
  const [projects, setProjects] = useState<Project[]>([]);
  const [choices, setChoices] = useState<ModelChoice[]>([]);
  const [mode, setMode] = useState("manual");
  const [picks, setPicks] = useState<{ chat: AutoPick | null; agent: AutoPick | null }>({ chat: null, agent: null });
  const canvasRef = useRef<HTMLDivElement>(null);
  const { running, runId, states, outputs, agents, decisions, log, record } = live;
  const { zoom } = view;

  const clearRun = () => {
    setSelected(null);
    setSelWire(null);
    setLive(clearedRun);
  };

  // Makes a flow the open one: a deep copy, agent and shell folders filled from the first saved
  // project unless told not to, a fresh baseline, and a fit.
  const openFlow = (f: Flow, opts: { fill?: boolean; minFit?: number; firstProject?: string } = {}) => {
    const copy = openedCopy(f, opts.fill !== false ? (opts.firstProject ?? projects[0]?.path) : undefined);
    setFlow(copy);
    setDraftNote(null);
    setFile(null);
    setBaseline(JSON.stringify(copy));
    clearRun();
    minFit.current = opts.minFit ?? 0;
    setFitCount((c) => c + 1);
    return copy;
  };

  useEffect(() => {
    document.title = "Flows · Morrowvane";
    (async () => {
      const [plist, models] = await Promise.all([
        call<Project[]>("list_projects").catch(() => [] as Project[]),
        call<ModelChoice[]>("list_all_models").catch(() => [] as ModelChoice[]),
      ]);
      setProjects(plist);
      setChoices(models);
      const listing = await call<{ skills: SkillEntry[] }>("skills_list").catch(() => null);
      setSkills(listing?.skills ?? []);
      const m = await call<unknown>("get_setting", { key: "autopilot_mode" }).catch(() => null);
      const am = typeof m === "string" && ["local", "economy", "best", "free"].includes(m) ? m : "manual";
      setMode(am);
      if (am !== "manual") {
        const [chat, agent] = await Promise.all(
          ["chat", "agent"].map((task) => call<AutoPick | null>("autopilot_pick", { task }).catch(() => null)),
        );
        setPicks({ chat: chat ?? null, agent: agent ?? null });
      }
      try {
        const saved = await call<Flow | null>("flow_autosave_get");
        if (saved && saved.nodes.length > 0) {
          const meta = ((await call<EditorMeta | null>("get_setting", { key: "flows_editor_meta" }).catch(() => null)) ?? {}) as EditorMeta;
          const opened = openFlow(saved, { fill: !meta.draft, firstProject: plist[0]?.path });
          setBaseline(typeof meta.baseline === "string" ? meta.baseline : JSON.stringify(opened));
          setDraftNote(meta.draft ?? null);
          setFile(meta.file ?? null);
        } else {
          const list = await call<TemplateInfo[]>("flow_templates");
          if (list[0]) openFlow(list[0].flow, { firstProject: plist[0]?.path });
        }
      } catch {
        // The editor starts empty.
      }
      setLoaded(true);
    })();
    // Once, on entry.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Autosave, 500 ms after the last change of the flow or its meta.
  useEffect(() => {
    if (!loaded) return;
    const t = setTimeout(() => {
      call("flow_autosave_set", { flow }).catch(() => undefined);
      call("set_setting", { key: "flows_editor_meta", value: { baseline, draft: draftNote, file } }).catch(() => undefined);
    }, 500);
    return () => clearTimeout(t);
  }, [flow, loaded, baseline, draftNote, file]);

  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(""), 6000);
    return () => clearTimeout(t);
  }, [notice]);

  useEffect(() => {
    if (!savedSay) return;
    const t = setTimeout(() => setSavedSay(""), 2500);
    return () => clearTimeout(t);
  }, [savedSay]);

  const setSetting = (id: string, key: string, value: string) => {
    setFlow((f) => {
      const next = { ...f, nodes: f.nodes.map((n) => (n.id === id ? { ...n, config: { ...n.config, [key]: value } } : n)) };
      return key === "routes" ? pruneRouter(next, id) : next;
    });
  };

  const addNodeAt = (kind: NodeKind, x: number, y: number) => {
    if (running) return;
    const start = existingStart(flow, kind);
    if (start) {
      // A second START would begin its own branch from empty text: point at the one there is.
      setSelected(start.id);
      setSelWire(null);
      setNotice("The flow has its START node already: its text kicks the flow off.");
      return;
    }
    const config = defaults(kind);
    const first = projects[0]?.path ?? "";
    if (kind === "agent") config.project = first;
    if (kind === "shell") config.cwd = first;
    const node: FlowNode = { id: newId(), kind, x: snap(x), y: snap(y), config };
    setFlow((f) => ({ ...f, nodes: [...f.nodes, node] }));
    setSelected(node.id);
    setSelWire(null);
  };
  const addNode = (kind: NodeKind) => {
    const w = size.w || 800;
    const h = size.h || 600;
    // What the canvas draws over itself, in its own pixels: a card placed under it would hide.
    const canvas = canvasRef.current;
    const origin = canvas?.getBoundingClientRect();
    const covered = canvas && origin
      ? [...canvas.querySelectorAll(".flows-zoom, .flows-map")].map((el) => {
          const r = el.getBoundingClientRect();
          return { left: r.left - origin.left, top: r.top - origin.top, right: r.right - origin.left, bottom: r.bottom - origin.top };
        })
      : [];
    const spot = placeNew(flow, view, w, h, covered);
    if (existingStart(flow, kind) === null && spot.pan) setView({ zoom, pan: spot.pan });
    addNodeAt(kind, spot.at.x, spot.at.y);
  };

  const deleteNode = (id: string) => {
    if (running) return;
    setFlow((f) => ({ ...f, nodes: f.nodes.filter((n) => n.id !== id), edges: f.edges.filter((e) => e.from !== id && e.to !== id) }));
    setSelected(null);
  };
  const deleteWire = (id: string) => {
    if (running) return;
    setFlow((f) => ({ ...f, edges: f.edges.filter((e) => e.id !== id) }));
    setSelWire(null);
  };

  const onEvent = (ev: FlowEvent) => setLive((s) => foldRunEvent(s, ev));

  const run = async () => {
    if (running) return;
    const problem = validate(flow);
    if (problem) {
      setNotice(problem);
      return;
    }
    setNotice("");
    setSelected(null);
    setSelWire(null);
    setLive((s) => startedRun(s, flow));
    const ch = channel<FlowEvent>(onEvent);
    try {
      const id = await call<string>("flow_run", { flow, onEvent: ch });
      setLive((s) => ({ ...s, runId: id }));
    } catch (e) {
      ch.close();
      setLive((s) => ({ ...s, running: false }));
      setNotice(errorText(e));
    }
  };

  const stop = () => {
    if (runId) call("flow_stop", { runId }).catch((e) => setNotice(errorText(e)));
  };
  const decide = (nodeId: string, allow: boolean) => {
    if (runId) call("flow_decide", { runId, nodeId, allow }).catch((e) => setNotice(errorText(e)));
  };
  const approve = (session: string, approvalId: string, allow: boolean) => {
    call("agent_approve", { id: session, approvalId, allow }).catch((e) => setNotice(errorText(e)));
  };
  const listTemplates = () => call<TemplateInfo[]>("flow_templates").catch(() => [] as TemplateInfo[]);
  const openTemplates = async () => {
    const [list, stored] = await Promise.all([listTemplates(), call<unknown>("get_setting", { key: "flows_template_pins" }).catch(() => null)]);
    setPins(pinsOf(stored));
    setTemplates(list);
  };
  // Saving and deleting a user template reload the list; a failure is thrown to the sheet's banner.
  const saveTemplate = async (name: string, blurb: string) => {
    await call("flow_template_save", { name, blurb, flow });
    setTemplates(await listTemplates());
  };
  const deleteTemplate = async (file: string) => {
    await call("flow_template_delete", { file });
    setTemplates(await listTemplates());
  };
  const openTemplate = (t: TemplateInfo) => {
    if (running) return;
    openFlow(t.flow);
    setTemplates(null);
  };
  const pin = (id: string) => {
    const next = togglePin(pins, id);
    setPins(next);
    call("set_setting", { key: "flows_template_pins", value: next }).catch((e) => setNotice(errorText(e)));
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


  const openSaved = async (s: SavedFlow) => {
    if (running) return;
    try {
      const f = await call<Flow>("flow_load", { file: s.file });
      openFlow(f);
      setFile(s.file);
    } catch (e) {
      setNotice(errorText(e));
    }
  };
  const save = async () => {
    try {
      const clash = await call<SavedFlow | null>("flow_save_check", { flow, openedFrom: file });
      if (clash && !window.confirm(saveClashQuestion(clash.name, clash.nodes))) {
        setNotice("Not saved. Rename this flow and save again to keep both.");
        return;
      }
      const saved = await call<SavedFlow>("flow_save", { flow, openedFrom: file, overwrite: !!clash });
      setFile(saved.file);
      setBaseline(JSON.stringify(flow));
      setDraftNote(null);
      setSavedSay(`saved "${flow.name}"`);
    } catch (e) {
      setNotice(errorText(e));
    }
  };


  const dirty = JSON.stringify(flow) !== baseline;
  const describe = useDescribe({
    running,
    dirty,
    load: (d: FlowDraft) => {
      openFlow(d.flow, { fill: false, minFit: 0.6 });
      setBaseline("");
      setDraftNote({ model: d.model, warnings: d.warnings, attempts: d.attempts });
    },
  });
  const { describing } = describe;

  // Page keys: Ctrl/Cmd+Enter runs; Delete or Backspace outside fields removes the selection.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (history || templates) return;
      if ((e.ctrlKey || e.metaKey) && e.key === "Enter") {
        if (describing && typing(e.target)) return;
        e.preventDefault();
        void run();
      } else if ((e.key === "Delete" || e.key === "Backspace") && !typing(e.target)) {
        if (selWire) deleteWire(selWire);
        else if (selected) deleteNode(selected);
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  });

  const sel = flow.nodes.find((n) => n.id === selected) ?? null;
  const clouds = cloudProviders(flow, choices);
  const asking = pendingApprovals(flow.nodes, agents);

  return (
    <div className="flows-page">
      <aside className="flows-palette">
        <div className="flows-head">── NODE LIBRARY ──</div>
        <div className="flows-hint">
          drag onto the canvas
          <br />
          or click to add
        </div>
        {KINDS.map((k) => (
          <button
            key={k.kind}
            className="flows-kind"
            disabled={running}
            draggable={!running}
            title={`Add a ${k.label} node`}
            onDragStart={(e) => {
              e.dataTransfer.setData("application/x-flow-kind", k.kind);
              e.dataTransfer.setData("text/plain", k.kind);
            }}
            onClick={() => addNode(k.kind)}
            style={{ color: k.color }}
          >
            <span className="glyph">{k.glyph}</span> {k.label}
            <small>{k.blurb}</small>
          </button>
        ))}
      </aside>
      <main className="flows-main">
        <FlowToolbar
          flow={flow}
          setFlow={setFlow}
          running={running}
          loaded={loaded}
          clouds={clouds}
          savedSay={savedSay}
          setNotice={setNotice}
          onDescribe={() => describe.setDescribing((v) => !v)}
          onTemplates={openTemplates}
          onOpenSaved={(s) => void openSaved(s)}
          onSave={save}
          onClear={() => openFlow(newFlow())}
          onHistory={openHistory}
          onRun={run}
          onStop={stop}
        />
        {describing && <DescribePanel describe={describe} choices={choices} running={running} />}
        {draftNote && <DraftNote note={draftNote} onDrop={() => setDraftNote(null)} />}
        <FlowCanvas
          flow={flow}
          setFlow={setFlow}
          running={running}
          live={live}
          view={view}
          setView={setView}
          size={size}
          setSize={setSize}
          fitCount={fitCount}
          setFitCount={setFitCount}
          minFit={minFit}
          canvasRef={canvasRef}
          selected={selected}
          setSelected={setSelected}
          selWire={selWire}
          setSelWire={setSelWire}
          notice={notice}
          setNotice={setNotice}
          asking={asking}
          addNodeAt={addNodeAt}
          decide={decide}
          approve={approve}
        />
      </main>
      <aside className="flows-inspector">
        {sel ? (
          <Inspector
            node={sel}
            flow={flow}
            running={running}
            output={outputs[sel.id]}
            failed={states[sel.id] === "failed"}
            choices={choices}
            mode={mode}
            pick={sel.kind === "agent" ? picks.agent : picks.chat}
            projects={projects}
            skills={skills}
            agent={agents[sel.id]}
            decision={decisions[sel.id]}
            onDecide={decide}
            onApprove={approve}
            onSet={setSetting}
            onDelete={deleteNode}
            onDeleteWire={deleteWire}
          />
        ) : (
          <RunPanel flow={flow} log={log} record={record} onHistory={openHistory} />
        )}
      </aside>
      {history && <RunHistory history={history} setHistory={setHistory} picked={picked} setPicked={setPicked} setNotice={setNotice} />}
      {templates && (
        <TemplateSheet
          list={templates}
          pins={pins}
          running={running}
          flow={flow}
          onPin={pin}
          onUse={openTemplate}
          onSave={saveTemplate}
          onDelete={deleteTemplate}
          onClose={() => setTemplates(null)}
        />
      )}
    </div>
  );
}

import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Link } from "react-router";
import { call, channel, errorText } from "../../client/index";
import { Spinner } from "../../ui/components";
import { ModelSelect } from "../../ui/ModelSelect";
import type { ModelEntry, Project } from "../../client/types";
import { MAP_H, MAP_W, advanceClock, centreOn, curvePoint, fitView, gridCell, minimap, zoomAround, type View } from "./canvasMath";
import {
  CARD_W,
  KINDS,
  STATE_MARK,
  cardHeight,
  autoEntry,
  cloudProviders,
  connect,
  defaults,
  draftName,
  inputPos,
  kindInfo,
  newId,
  outputPorts,
  outputPos,
  modelGroups,
  pickerHint,
  pruneRouter,
  saveClashQuestion,
  shapeSummary,
  skillOptions,
  snap,
  title,
  validate,
  existingStart,
  freeSpot,
  wirePath,
  wireLook,
  wireState,
  type AutoPick,
  type ModelChoice,
  type Flow,
  type FlowNode,
  type NodeKind,
  type NodeState,
  type SkillEntry,
} from "./flowModel";
import { bannerTitle, cardBody, firstLine, foldAgent, lastName, liveStateText, pendingApprovals, type Decision, type LiveAgent } from "./liveRun";
import {
  SHELVES,
  canSaveTemplate,
  detailNodes,
  diagram,
  emptyShelfText,
  pinsOf,
  pressDelete,
  randomTemplate,
  shelfCounts,
  shelfTemplates,
  templateNumbers,
  togglePin,
  type Shelf,
  type TemplateInfo,
} from "./templateSheet";
import "./flows.css";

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
type FlowEvent = { type: string; [key: string]: unknown };
interface FlowDraft {
  flow: Flow;
  warnings: string[];
  model: string;
  attempts: number;
}



interface SavedFlow {
  file: string;
  name: string;
  nodes: number;
}
interface DraftMeta {
  model: string;
  warnings: string[];
  attempts: number;
}
interface EditorMeta {
  baseline?: string;
  draft?: DraftMeta | null;
  file?: string | null;
}

const newFlow = (): Flow => ({ name: "Untitled flow", nodes: [{ id: newId(), kind: "start", x: 60, y: 180, config: { text: "" } }], edges: [] });

const typing = (t: EventTarget | null) => {
  const el = t as HTMLElement | null;
  return !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable);
};

export function FlowsPage() {
  const [flow, setFlow] = useState<Flow>({ name: "Untitled flow", nodes: [], edges: [] });
  const [loaded, setLoaded] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const [selWire, setSelWire] = useState<string | null>(null);
  const [notice, setNotice] = useState("");
  const [states, setStates] = useState<Record<string, NodeState>>({});
  const [outputs, setOutputs] = useState<Record<string, string>>({});
  const [chosen, setChosen] = useState<Record<string, string>>({});
  const [decisions, setDecisions] = useState<Record<string, Decision>>({});
  const [agents, setAgents] = useState<Record<string, LiveAgent>>({});
  const [log, setLog] = useState<string[]>([]);
  const [record, setRecord] = useState<RunRecord | null>(null);
  const [running, setRunning] = useState(false);
  const [runId, setRunId] = useState<string | null>(null);
  const [history, setHistory] = useState<RunRecord[] | null>(null);
  const [picked, setPicked] = useState<string | null>(null);
  const [templates, setTemplates] = useState<TemplateInfo[] | null>(null);
  const [pins, setPins] = useState<string[]>([]);
  const [skills, setSkills] = useState<SkillEntry[]>([]);
  const [view, setView] = useState<View>({ pan: { x: 40, y: 40 }, zoom: 1 });
  const [fitCount, setFitCount] = useState(0);
  const minFit = useRef(0);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const [clock, setClock] = useState(0);
  const [wiring, setWiring] = useState<{ from: string; port: string; x: number; y: number } | null>(null);
  const [describing, setDescribing] = useState(false);
  const [description, setDescription] = useState("");
  const [draftModel, setDraftModel] = useState("");
  const [draftPick, setDraftPick] = useState<AutoPick | null>(null);
  const [drafting, setDrafting] = useState(false);
  const [describeError, setDescribeError] = useState("");
  const [draftNote, setDraftNote] = useState<DraftMeta | null>(null);
  const [keptDraft, setKeptDraft] = useState<FlowDraft | null>(null);
  const [baseline, setBaseline] = useState("");
  const [file, setFile] = useState<string | null>(null);
  const [savedMenu, setSavedMenu] = useState<SavedFlow[] | null>(null);
  const [savedSay, setSavedSay] = useState("");
  const [projects, setProjects] = useState<Project[]>([]);
  const [choices, setChoices] = useState<ModelChoice[]>([]);
  const [mode, setMode] = useState("manual");
  const [picks, setPicks] = useState<{ chat: AutoPick | null; agent: AutoPick | null }>({ chat: null, agent: null });
  const canvasRef = useRef<HTMLDivElement>(null);
  const viewRef = useRef(view);
  viewRef.current = view;
  const { pan, zoom } = view;

  const clearRun = () => {
    setSelected(null);
    setSelWire(null);
    setStates({});
    setOutputs({});
    setChosen({});
    setDecisions({});
    setAgents({});
    setLog([]);
    setRecord(null);
  };

  // Makes a flow the open one: a deep copy, agent and shell folders filled from the first saved
  // project unless told not to, a fresh baseline, and a fit.
  const openFlow = (f: Flow, opts: { fill?: boolean; minFit?: number; firstProject?: string } = {}) => {
    const copy = JSON.parse(JSON.stringify(f)) as Flow;
    const first = opts.firstProject ?? projects[0]?.path;
    for (const n of copy.nodes) {
      n.config = n.config ?? {};
      if (opts.fill !== false && first) {
        if (n.kind === "agent" && !n.config.project) n.config.project = first;
        if (n.kind === "shell" && !n.config.cwd) n.config.cwd = first;
      }
    }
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

  // The history sheet closes with Escape as with CLOSE.
  const historyOpen = history !== null;
  useEffect(() => {
    if (!historyOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setHistory(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [historyOpen]);

  useEffect(() => {
    if (!savedSay) return;
    const t = setTimeout(() => setSavedSay(""), 2500);
    return () => clearTimeout(t);
  }, [savedSay]);

  // The canvas's size, for fitting, zooming around its centre and the minimap.
  useEffect(() => {
    const el = canvasRef.current;
    if (!el) return;
    const measure = () => setSize({ w: el.clientWidth, h: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Fit to view whenever asked, once the canvas has a width.
  useEffect(() => {
    const el = canvasRef.current;
    if (!el || el.clientWidth <= 50) return;
    const v = fitView(flow, el.clientWidth, el.clientHeight, minFit.current);
    if (v) setView(v);
    minFit.current = 0;
    // Only when a fit is asked for (or the canvas first gets a size).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fitCount, size.w > 50]);

  // Ctrl/Cmd + wheel zooms around the pointer; the plain wheel pans.
  useEffect(() => {
    const el = canvasRef.current;
    if (!el) return;
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      const v = viewRef.current;
      if (e.ctrlKey || e.metaKey) {
        const r = el.getBoundingClientRect();
        setView(zoomAround(v, v.zoom * Math.exp(-0.01 * e.deltaY), { x: e.clientX - r.left, y: e.clientY - r.top }));
      } else {
        setView({ zoom: v.zoom, pan: { x: v.pan.x - e.deltaX, y: v.pan.y - e.deltaY } });
      }
    };
    el.addEventListener("wheel", wheel, { passive: false });
    return () => el.removeEventListener("wheel", wheel);
  }, []);

  // The run clock: 0.6 a second on a frame loop of at most 30 frames a second, only while a run
  // is active and the page is shown.
  useEffect(() => {
    if (!running) return;
    let frame = 0;
    let last = performance.now();
    let drawn = 0;
    const tick = (now: number) => {
      frame = requestAnimationFrame(tick);
      if (document.hidden) {
        last = now;
        return;
      }
      if (now - drawn < 1000 / 30) return;
      drawn = now;
      const dt = (now - last) / 1000;
      last = now;
      setClock((c) => advanceClock(c, dt));
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [running]);

  const setZoom = (next: number) => setView((v) => zoomAround(v, next, { x: size.w / 2, y: size.h / 2 }));

  const update = useCallback((id: string, patch: Partial<FlowNode>) => {
    setFlow((f) => ({ ...f, nodes: f.nodes.map((n) => (n.id === id ? { ...n, ...patch } : n)) }));
  }, []);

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
    const spot = freeSpot(flow, (w / 2 - pan.x) / zoom - 120, (h / 2 - pan.y) / zoom - 50);
    addNodeAt(kind, spot.x, spot.y);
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

  // Dragging a card by its header: the snapped start plus the movement over the zoom.
  const startDrag = (n: FlowNode, ev: ReactPointerEvent) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    ev.stopPropagation();
    setSelected(n.id);
    setSelWire(null);
    const sx = ev.clientX;
    const sy = ev.clientY;
    const ox = snap(n.x);
    const oy = snap(n.y);
    const z = zoom;
    const move = (e: PointerEvent) => update(n.id, { x: snap(ox + (e.clientX - sx) / z), y: snap(oy + (e.clientY - sy) / z) });
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  // Dragging empty canvas pans; a press that hardly moved clears the selection.
  const startPan = (ev: ReactPointerEvent) => {
    if (ev.button !== 0) return;
    const sx = ev.clientX;
    const sy = ev.clientY;
    const start = viewRef.current.pan;
    const move = (e: PointerEvent) => setView((v) => ({ zoom: v.zoom, pan: { x: start.x + e.clientX - sx, y: start.y + e.clientY - sy } }));
    const up = (e: PointerEvent) => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      if (Math.abs(e.clientX - sx) + Math.abs(e.clientY - sy) <= 2) {
        setSelected(null);
        setSelWire(null);
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const toCanvas = (clientX: number, clientY: number) => {
    const r = canvasRef.current!.getBoundingClientRect();
    const v = viewRef.current;
    return { x: (clientX - r.left - v.pan.x) / v.zoom, y: (clientY - r.top - v.pan.y) / v.zoom };
  };

  // Drawing a wire from an output port; released near an input port (or over a card), wires it.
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
      const z = viewRef.current.zoom;
      setFlow((f) => {
        const others = f.nodes.filter((m) => m.id !== n.id && m.kind !== "start");
        const near = others.find((m) => Math.hypot(inputPos(m).x - q.x, inputPos(m).y - q.y) <= 30 / z);
        const inside = others.find((m) => q.x >= m.x && q.x <= m.x + CARD_W && q.y >= m.y && q.y <= m.y + cardHeight(m));
        const onStart = f.nodes.find((m) => m.id !== n.id && m.kind === "start" && q.x >= m.x && q.x <= m.x + CARD_W && q.y >= m.y && q.y <= m.y + cardHeight(m));
        const target = near ?? inside ?? onStart;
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
      case "agent": {
        const id = ev.node_id as string;
        setAgents((a) => ({ ...a, [id]: foldAgent(a[id], ev.session_id as string, (ev.event ?? {}) as FlowEvent) }));
        break;
      }
      case "finished": {
        const rec = ev.record as RunRecord;
        setRunning(false);
        setRecord(rec);
        setDecisions({});
        setAgents((a) => Object.fromEntries(Object.entries(a).map(([k, v]) => [k, { ...v, approvals: [] }])));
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
    clearRun();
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

  // The saved flows' menu.
  const loadSaved = async () => {
    try {
      setSavedMenu(await call<SavedFlow[]>("flow_saved_list"));
    } catch (e) {
      setSavedMenu([]);
      setNotice(errorText(e));
    }
  };
  const openSaved = async (s: SavedFlow) => {
    setSavedMenu(null);
    if (running) return;
    try {
      const f = await call<Flow>("flow_load", { file: s.file });
      openFlow(f);
      setFile(s.file);
    } catch (e) {
      setNotice(errorText(e));
    }
  };
  const deleteSaved = async (s: SavedFlow) => {
    try {
      await call("flow_delete_saved", { file: s.file });
    } catch (e) {
      setNotice(errorText(e));
    }
    await loadSaved();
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

  // The automatic entry of the drafting model.
  useEffect(() => {
    if (!describing) return;
    call<AutoPick | null>("autopilot_pick", { task: "draft" }).then(
      (p) => setDraftPick(p ?? null),
      () => setDraftPick(null),
    );
  }, [describing]);

  const dirty = JSON.stringify(flow) !== baseline;

  // Offers a drafted flow to the page: refused while a run is active or when the user keeps the
  // unsaved changes, in which case the panel keeps it.
  const offerDraft = (d: FlowDraft) => {
    if (running || (dirty && !window.confirm("Replace the open flow with this draft? Your unsaved changes will be lost."))) {
      setKeptDraft(d);
      return;
    }
    openFlow(d.flow, { fill: false, minFit: 0.6 });
    setBaseline("");
    setDraftNote({ model: d.model, warnings: d.warnings, attempts: d.attempts });
    setKeptDraft(null);
    setDescribing(false);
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
      offerDraft({ ...d, flow: { ...d.flow, name: draftName(d.flow.name, saved.map((x) => x.name)) } });
    } catch (e) {
      const t = errorText(e);
      setDescribeError(t === "Cancelled." ? "Drafting cancelled." : t);
    }
    setDrafting(false);
  };

  // Page keys: Ctrl/Cmd+Enter runs; Delete or Backspace outside fields removes the selection.
  // A click anywhere closes the saved flows' menu.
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
    const click = () => setSavedMenu(null);
    window.addEventListener("keydown", key);
    window.addEventListener("click", click);
    return () => {
      window.removeEventListener("keydown", key);
      window.removeEventListener("click", click);
    };
  });

  const sel = flow.nodes.find((n) => n.id === selected) ?? null;
  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
  const source = wiring ? byId.get(wiring.from) : undefined;
  const clouds = cloudProviders(flow, choices);
  const asking = pendingApprovals(flow.nodes, agents);
  const map = minimap(flow, view, size.w, size.h);
  const cell = gridCell(zoom);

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
        <div className="flows-toolbar">
          <span>&gt;</span>
          <input className="flows-name" aria-label="Flow name" placeholder="flow name" value={flow.name} onChange={(e) => setFlow((f) => ({ ...f, name: e.target.value }))} />
          <button disabled={running} onClick={() => setDescribing((v) => !v)}>
            ✦ DESCRIBE
          </button>
          <button onClick={openTemplates}>TEMPLATES</button>
          <span className="flows-open">
            <button
              onClick={(e) => {
                e.stopPropagation();
                if (savedMenu) setSavedMenu(null);
                else void loadSaved();
              }}
            >
              OPEN
            </button>
            {savedMenu && (
              <div className="flows-menu" role="menu" onClick={(e) => e.stopPropagation()}>
                {savedMenu.length === 0 ? (
                  <div className="flows-hint">no saved flows yet</div>
                ) : (
                  savedMenu.map((s) => (
                    <div key={s.file} className="flows-menu-row">
                      <button role="menuitem" onClick={() => void openSaved(s)}>
                        {s.name} <small>· {s.nodes} nodes</small>
                      </button>
                      <button aria-label={`Delete ${s.name}`} onClick={() => void deleteSaved(s)}>
                        ✕
                      </button>
                    </div>
                  ))
                )}
              </div>
            )}
          </span>
          <button onClick={save}>SAVE</button>
          {savedSay && <span className="flows-saved">{savedSay}</span>}
          <button disabled={running} onClick={() => openFlow(newFlow())}>
            CLEAR
          </button>
          <button onClick={openHistory}>HISTORY</button>
          {clouds.length > 0 && (
            <span className="flows-cloud" title="These nodes send their text to a cloud provider">
              ☁ sent to {clouds.join(", ")}
            </span>
          )}
          {running ? (
            <button onClick={stop}>■ STOP</button>
          ) : (
            <button onClick={run} disabled={!loaded || !flow.nodes.some((n) => n.kind === "start")}>
              [ ▶ RUN FLOW ]
            </button>
          )}
        </div>
        {describing && (
          <div
            className="flows-describe"
            role="dialog"
            aria-label="Describe the job"
            onKeyDown={(e) => {
              if (e.key === "Escape" && !drafting) setDescribing(false);
              if ((e.ctrlKey || e.metaKey) && e.key === "Enter") {
                e.preventDefault();
                e.stopPropagation();
                void draftIt();
              }
            }}
          >
            <div className="flows-head">✦ Describe the job</div>
            <textarea
              autoFocus
              rows={3}
              value={description}
              placeholder="every morning summarise the git log of ~/proj and if anything touches auth ask me before an agent writes a review"
              onChange={(e) => setDescription(e.target.value)}
            />
            <ModelSelect
              label="Drafting model"
              value={draftModel}
              choices={choices as ModelEntry[]}
              auto={draftPick ? `AUTO · ${draftPick.model.split("::").at(-1)} · ${draftPick.reason}` : "AUTO · no model found"}
              onpick={setDraftModel}
            />
            <button title="Draft the flow (Ctrl/Cmd+Enter)" disabled={drafting || !description.trim()} onClick={draftIt}>
              {drafting ? (
                <>
                  <Spinner /> DRAFTING…
                </>
              ) : (
                "[ DRAFT ]"
              )}
            </button>
            {drafting && <button onClick={() => call("flow_describe_cancel").catch(() => undefined)}>CANCEL</button>}
            {describeError && <div role="alert">{describeError}</div>}
            {keptDraft && (
              <div className="flows-kept">
                Draft kept — load it when the run finishes. ({keptDraft.flow.nodes.length} nodes)
                <button disabled={running} onClick={() => offerDraft(keptDraft)}>
                  LOAD
                </button>
                <button onClick={() => setKeptDraft(null)}>DISMISS</button>
              </div>
            )}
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
        <div
          className="flows-canvas"
          ref={canvasRef}
          style={{ backgroundSize: `${cell}px ${cell}px`, backgroundPosition: `${pan.x}px ${pan.y}px` }}
          onPointerDown={startPan}
          onDragOver={(e) => e.preventDefault()}
          onDrop={(e) => {
            e.preventDefault();
            const kind = (e.dataTransfer.getData("application/x-flow-kind") || e.dataTransfer.getData("text/plain")) as NodeKind;
            if (!KINDS.some((k) => k.kind === kind)) return;
            const p = toCanvas(e.clientX, e.clientY);
            addNodeAt(kind, p.x - 120, p.y - 30);
          }}
        >
          <div className="flows-world" style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})` }}>
            <svg className="flows-wires" width="1" height="1">
              {flow.edges.map((e) => {
                const a = byId.get(e.from);
                const b = byId.get(e.to);
                if (!a || !b) return null;
                const st = wireState(e, states, chosen);
                const from = outputPos(a, e.from_port);
                const to = inputPos(b);
                const d = wirePath(from, to);
                const look = wireLook(st, selWire === e.id, clock);
                const color = st === "pruned" ? "var(--red)" : st === "delivered" ? "var(--mint)" : kindInfo(a.kind).color;
                return (
                  <g key={e.id}>
                    {(st === "live" || st === "delivered") && <path className="wire-glow" d={d} stroke={color} strokeWidth={7} opacity={0.22} fill="none" />}
                    <path
                      data-wire={e.id}
                      className={`wire wire-${st}${selWire === e.id ? " selected" : ""}`}
                      d={d}
                      stroke={color}
                      strokeWidth={look.width}
                      opacity={look.opacity}
                      strokeDasharray={look.dash}
                      strokeDashoffset={look.offset}
                    />
                    {st === "live" &&
                      [0, 1, 2].map((i) => {
                        const p = curvePoint(from, to, (clock + i / 3) % 1);
                        return (
                          <g key={i} className="wire-dot">
                            <circle cx={p.x} cy={p.y} r={8} fill={color} opacity={0.3} />
                            <circle cx={p.x} cy={p.y} r={3.5} fill="var(--fg)" />
                          </g>
                        );
                      })}
                    <path
                      className="wire-hit"
                      data-wire-hit={e.id}
                      d={d}
                      onPointerDown={(ev) => {
                        if (ev.button !== 0) return;
                        ev.stopPropagation();
                        setSelWire(e.id);
                        setSelected(null);
                      }}
                    />
                  </g>
                );
              })}
              {wiring && source && (
                <>
                  <path className="wire-preview" d={wirePath(outputPos(source, wiring.port), { x: wiring.x, y: wiring.y })} />
                  <circle cx={wiring.x} cy={wiring.y} r={5} fill="var(--fg)" />
                </>
              )}
            </svg>
            {flow.nodes.map((n) => {
              const info = kindInfo(n.kind);
              const st = states[n.id];
              const body = cardBody(n, { chosen: chosen[n.id], decision: decisions[n.id], agent: agents[n.id], output: outputs[n.id], failed: st === "failed" });
              return (
                <div
                  key={n.id}
                  className={`flow-card${selected === n.id ? " selected" : ""}${st ? ` state-${st}` : ""}`}
                  data-node={n.id}
                  style={{ left: n.x, top: n.y, width: CARD_W, height: cardHeight(n), borderColor: info.color }}
                  onPointerDown={(e) => {
                    e.stopPropagation();
                    setSelected(n.id);
                    setSelWire(null);
                  }}
                >
                  <div className="flow-card-head" onPointerDown={(e) => startDrag(n, e)} style={{ color: info.color }}>
                    <span className="glyph">{info.glyph}</span> <span className="flow-card-title">{title(n)}</span>
                    <span className="flow-mark">{st === "running" ? <Spinner color={info.color} /> : st ? STATE_MARK[st] : ""}</span>
                  </div>
                  <div className="flow-card-body">
                    {body.kind === "routes" ? (
                      body.rows.map((r) => (
                        <div key={r.text} className={r.dim ? "route dim" : "route"}>
                          {r.text}
                        </div>
                      ))
                    ) : body.kind === "decision" ? (
                      <div className="flow-decision">
                        <div>{body.question}</div>
                        {body.detail !== null && <pre>{body.detail}</pre>}
                        <button onClick={() => decide(n.id, true)}>{body.yes}</button>
                        <button onClick={() => decide(n.id, false)}>{body.no}</button>
                      </div>
                    ) : body.kind === "approval" ? (
                      <div className="flow-decision">
                        <div>{body.question}</div>
                        <pre>{body.line}</pre>
                        <button onClick={() => approve(body.session, body.approval.id, true)}>ALLOW</button>
                        <button onClick={() => approve(body.session, body.approval.id, false)}>DENY</button>
                      </div>
                    ) : (
                      <div className={`flow-preview${body.error ? " error" : ""}`}>{body.text}</div>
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
          <div className="flows-zoom" onPointerDown={(e) => e.stopPropagation()}>
            <button aria-label="Zoom out" onClick={() => setZoom(zoom / 1.25)}>
              −
            </button>
            <button className="flows-zoom-level" title="Actual size" onClick={() => setZoom(1)}>
              {Math.round(zoom * 100)}%
            </button>
            <button aria-label="Zoom in" onClick={() => setZoom(zoom * 1.25)}>
              +
            </button>
            <button title="Fit every node in view" onClick={() => setFitCount((c) => c + 1)}>
              ⤢ FIT
            </button>
          </div>
          <div className="flows-map" onPointerDown={(e) => e.stopPropagation()}>
            <div className="flows-hint">┤ MAP ├</div>
            <svg
              width={MAP_W}
              height={MAP_H}
              aria-label="Minimap"
              onPointerDown={(e) => {
                const r = e.currentTarget.getBoundingClientRect();
                const p = map.toWorld(e.clientX - r.left, e.clientY - r.top);
                setView((v) => ({ zoom: v.zoom, pan: centreOn(p, v.zoom, size.w, size.h) }));
              }}
            >
              {flow.edges.map((e) => {
                const a = byId.get(e.from);
                const b = byId.get(e.to);
                if (!a || !b) return null;
                return (
                  <line key={e.id} x1={map.ox + (a.x + CARD_W) * map.k} y1={map.oy + (a.y + 58) * map.k} x2={map.ox + b.x * map.k} y2={map.oy + (b.y + 58) * map.k} stroke="var(--dim)" strokeWidth={1} />
                );
              })}
              {flow.nodes.map((n) => {
                const st = states[n.id];
                return (
                  <rect
                    key={n.id}
                    x={map.ox + n.x * map.k}
                    y={map.oy + n.y * map.k}
                    width={Math.max(3, CARD_W * map.k)}
                    height={Math.max(2, cardHeight(n) * map.k)}
                    fill={st === "failed" ? "var(--red)" : st === "skipped" ? "var(--dim)" : kindInfo(n.kind).color}
                    opacity={st === "done" || st === "running" ? 0.95 : 0.4}
                  />
                );
              })}
              <rect
                className="flows-map-view"
                x={map.ox + map.visible.left * map.k}
                y={map.oy + map.visible.top * map.k}
                width={(map.visible.right - map.visible.left) * map.k}
                height={(map.visible.bottom - map.visible.top) * map.k}
                fill="none"
                stroke="var(--cyan)"
              />
            </svg>
          </div>
          <div className="flows-status" onPointerDown={(e) => e.stopPropagation()}>
            {notice && (
              <div role="alert" className="flows-notice">
                {notice}
              </div>
            )}
            {asking.map(({ node, session, approval }) => (
              <div key={approval.id} className="flows-banner" role="alert" aria-label={bannerTitle(approval.tool)}>
                <strong>{bannerTitle(approval.tool)}</strong>
                <span className="flows-banner-line">{firstLine(approval.preview)}</span>
                <button
                  onClick={() => {
                    setSelected(node.id);
                    setSelWire(null);
                  }}
                >
                  SHOW
                </button>
                <button onClick={() => approve(session, approval.id, true)}>ALLOW</button>
                <button onClick={() => approve(session, approval.id, false)}>DENY</button>
              </div>
            ))}
            <div>
              {running ? (
                <>
                  <Spinner /> {log.at(-1) ?? ""}
                </>
              ) : (
                "idle · press ▶ RUN FLOW (Ctrl/Cmd+Enter)"
              )}
            </div>
          </div>
        </div>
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
          <div>
            <div className="flows-head">┤ FLOW ├</div>
            <div>
              {flow.nodes.length} nodes · {flow.edges.length} wires
            </div>
            <div className="flows-hint">
              Drag a node from the library or click it to add. Drag from an output port to an input to wire. Drag empty space to pan; Ctrl/Cmd + wheel zooms. Click a node to configure it;
              Delete removes it. A router's unchosen branches are skipped.
            </div>
            <div className="flows-head">
              ┤ RUN LOG ├
              <button className="link" onClick={openHistory}>
                history
              </button>
            </div>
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

function Inspector({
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

// The templates sheet: shelves with counts, the search, the cards with their pins, and one
// template's detail.
function TemplateSheet({
  list,
  pins,
  running,
  flow,
  onPin,
  onUse,
  onSave,
  onDelete,
  onClose,
}: {
  list: TemplateInfo[];
  pins: string[];
  running: boolean;
  flow: Flow;
  onPin: (id: string) => void;
  onUse: (t: TemplateInfo) => void;
  onSave: (name: string, blurb: string) => Promise<void>;
  onDelete: (file: string) => Promise<void>;
  onClose: () => void;
}) {
  const [shelf, onShelf] = useState<Shelf>("ALL");
  const [query, onQuery] = useState("");
  const [detail, onDetail] = useState<TemplateInfo | null>(null);
  const [name, setName] = useState("");
  const [blurb, setBlurb] = useState("");
  const [banner, setBanner] = useState<string | null>(null);
  const save = async () => {
    if (!canSaveTemplate(name, flow)) return;
    try {
      await onSave(name.trim(), blurb.trim());
      setName("");
      setBlurb("");
      setBanner(null);
    } catch (e) {
      setBanner(errorText(e));
    }
  };
  const remove = async (file: string) => {
    try {
      await onDelete(file);
      onDetail(null);
      setBanner(null);
    } catch (e) {
      setBanner(errorText(e));
    }
  };
  const searchRef = useRef<HTMLInputElement>(null);
  const numbers = templateNumbers(list);
  const counts = shelfCounts(list, pins);
  const results = shelfTemplates(list, shelf, query, pins);
  // Escape closes the detail, else the sheet; "/" goes to the search when not typing.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        if (detail) onDetail(null);
        else onClose();
      } else if (e.key === "/" && !typing(e.target)) {
        e.preventDefault();
        searchRef.current?.focus();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  });
  return (
    <div className="flows-sheet" role="dialog" aria-label="Templates">
      <div className="flows-head">
        ┤ TEMPLATES ├<button onClick={onClose}>CLOSE</button>
      </div>
      <div className="flows-shelves" role="tablist">
        {SHELVES.map((s) => (
          <button key={s} role="tab" aria-selected={shelf === s} className={shelf === s ? "picked" : ""} onClick={() => onShelf(s)}>
            {s} <small>{counts[s]}</small>
          </button>
        ))}
        <input
          ref={searchRef}
          className="flows-search"
          aria-label="Search templates"
          placeholder="search title, description, tags   ( / )"
          value={query}
          onChange={(e) => onQuery(e.target.value)}
        />
        <button
          onClick={() => {
            const t = randomTemplate(results, list);
            if (t) onDetail(t);
          }}
        >
          RANDOM
        </button>
      </div>
      {banner && (
        <div className="flows-notice" role="alert">
          {banner}
        </div>
      )}
      {detail ? (
        <TemplateDetail
          key={detail.id}
          t={detail}
          number={numbers.get(detail.id) ?? ""}
          running={running}
          onUse={onUse}
          onDelete={remove}
          onBack={() => onDetail(null)}
        />
      ) : results.length === 0 ? (
        <div className="flows-hint">{emptyShelfText(shelf, query)}</div>
      ) : (
        <div className="flows-templates">
          {results.map((t) => {
            const pinned = pins.includes(t.id);
            return (
              <div key={t.id} className="flows-template" data-template={t.id}>
                <FlowDiagram flow={t.flow} labels={false} />
                <button className="link flows-template-name" onClick={() => onDetail(t)}>
                  {t.name}
                </button>
                <button className="link" aria-label={`${pinned ? "Unpin" : "Pin"} ${t.name}`} onClick={() => onPin(t.id)}>
                  {pinned ? "★" : "☆"}
                </button>
                <small>
                  {numbers.get(t.id)} · {t.category} · {t.flow.nodes.length} nodes
                </small>
                <div className="flows-hint">{t.blurb}</div>
                <button disabled={running} onClick={() => onUse(t)}>
                  [ USE TEMPLATE ]
                </button>
              </div>
            );
          })}
        </div>
      )}
      <div className="flows-template-save">
        <div className="flows-head">SAVE CURRENT FLOW AS TEMPLATE</div>
        <div className="flows-hint flows-template-shape">{shapeSummary(flow)}</div>
        <input aria-label="Template name" placeholder="template name" value={name} onChange={(e) => setName(e.target.value)} />
        <input aria-label="Template description" placeholder="one-line description" value={blurb} onChange={(e) => setBlurb(e.target.value)} />
        <button disabled={!canSaveTemplate(name, flow)} onClick={() => void save()}>
          + SAVE TEMPLATE
        </button>
        <div className="flows-hint">Your templates are JSON files in the app's data folder (flows/templates), so you can share them.</div>
      </div>
    </div>
  );
}

// A flow drawn small and read-only: the template cards' picture, and with labels the detail's.
function FlowDiagram({ flow, labels }: { flow: Flow; labels: boolean }) {
  const d = diagram(flow, labels);
  if (!d) return null;
  return (
    <svg className={`flows-diagram${labels ? " labelled" : ""}`} viewBox={d.viewBox} preserveAspectRatio="xMidYMid meet" role="img" aria-label={`Diagram of ${flow.name}`}>
      {d.wires.map((w) => (
        <path key={w.id} d={w.d} fill="none" stroke={w.color} strokeWidth={d.wireWidth} opacity={0.7} />
      ))}
      {d.cards.map((c) => (
        <g key={c.id}>
          <rect x={c.x} y={c.y} width={c.w} height={c.h} rx={14} fill={c.color} fillOpacity={0.18} stroke={c.color} strokeWidth={3} />
          {c.label !== null && (
            <text x={c.x + c.w / 2} y={c.y + c.h / 2} textAnchor="middle" dominantBaseline="middle" fontSize={26} fill="var(--fg)">
              {c.label}
            </text>
          )}
        </g>
      ))}
    </svg>
  );
}

function TemplateDetail({
  t,
  number,
  running,
  onUse,
  onDelete,
  onBack,
}: {
  t: TemplateInfo;
  number: string;
  running: boolean;
  onUse: (t: TemplateInfo) => void;
  onDelete: (file: string) => void;
  onBack: () => void;
}) {
  const [asking, setAsking] = useState(false);
  const press = () => {
    const next = pressDelete(t, asking);
    setAsking(next.asking);
    if (next.remove) onDelete(next.remove);
  };
  return (
    <div className="flows-template-detail">
      <div className="flows-head">
        ┤ {number} · {t.name} ├<button onClick={onBack}>BACK</button>
      </div>
      <FlowDiagram flow={t.flow} labels />
      <div className="flows-hint">{t.blurb}</div>
      <div>
        NODES · {t.flow.nodes.length} WIRES · {t.flow.edges.length}
      </div>
      {detailNodes(t.flow).map((n) => (
        <div key={n.number}>
          {n.number} {n.glyph} {n.title}
          {n.label && <small> {n.label}</small>}
        </div>
      ))}
      <div className="flows-hint">{shapeSummary(t.flow)}</div>
      <button disabled={running} onClick={() => onUse(t)}>
        [ USE TEMPLATE ]
      </button>
      {t.file && (
        <div className="flows-template-delete">
          <button onClick={press}>{asking ? "REALLY DELETE" : "DELETE"}</button>
          {asking && <span className="flows-hint">This removes the template's JSON file. It can't be undone.</span>}
        </div>
      )}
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

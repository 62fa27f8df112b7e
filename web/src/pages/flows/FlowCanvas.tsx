// The flow canvas: cards and wires on a pannable, zoomable grid, the zoom buttons, the minimap and
// the status line. Cards are dragged by their header and wired from their output ports.

import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type Dispatch,
  type PointerEvent as ReactPointerEvent,
  type RefObject,
  type SetStateAction,
} from "react";
import { Spinner } from "../../ui/components";
import { MAP_H, MAP_W, advanceClock, centreOn, curvePoint, dropTarget, fitView, gridCell, minimap, zoomAround, type View } from "./canvasMath";
import {
  CARD_W,
  KINDS,
  STATE_MARK,
  cardHeight,
  connect,
  inputPos,
  kindInfo,
  outputPorts,
  outputPos,
  snap,
  title,
  wireLook,
  wirePath,
  wireState,
  type Flow,
  type FlowNode,
  type NodeKind,
} from "./flowModel";
import type { RunState } from "./flowRun";
import { bannerTitle, cardBody, firstLine, type AgentApproval } from "./liveRun";

export interface CanvasProps {
  flow: Flow;
  setFlow: Dispatch<SetStateAction<Flow>>;
  running: boolean;
  live: RunState;
  view: View;
  setView: Dispatch<SetStateAction<View>>;
  size: { w: number; h: number };
  setSize: (size: { w: number; h: number }) => void;
  /** Bumped to ask for a fit; `minFit` is the least zoom that fit may choose, used once. */
  fitCount: number;
  setFitCount: Dispatch<SetStateAction<number>>;
  minFit: RefObject<number>;
  canvasRef: RefObject<HTMLDivElement | null>;
  selected: string | null;
  setSelected: (id: string | null) => void;
  selWire: string | null;
  setSelWire: (id: string | null) => void;
  notice: string;
  setNotice: (text: string) => void;
  asking: { node: FlowNode; session: string; approval: AgentApproval }[];
  addNodeAt: (kind: NodeKind, x: number, y: number) => void;
  decide: (nodeId: string, allow: boolean) => void;
  approve: (session: string, approvalId: string, allow: boolean) => void;
}

export function FlowCanvas({
  flow,
  setFlow,
  running,
  live,
  view,
  setView,
  size,
  setSize,
  fitCount,
  setFitCount,
  minFit,
  canvasRef,
  selected,
  setSelected,
  selWire,
  setSelWire,
  notice,
  setNotice,
  asking,
  addNodeAt,
  decide,
  approve,
}: CanvasProps) {
  const { states, outputs, chosen, decisions, agents, log } = live;
  const [clock, setClock] = useState(0);
  const [wiring, setWiring] = useState<{ from: string; port: string; x: number; y: number } | null>(null);
  const viewRef = useRef(view);
  viewRef.current = view;
  const { pan, zoom } = view;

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
        const target = dropTarget(f, n.id, q, z);
        if (!target) return f;
        const r = connect(f, n.id, port, target.id);
        if (r.notice) setTimeout(() => setNotice(r.notice!), 0);
        return r.flow ?? f;
      });
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const byId = new Map(flow.nodes.map((n) => [n.id, n]));
  const source = wiring ? byId.get(wiring.from) : undefined;
  const map = minimap(flow, view, size.w, size.h);
  const cell = gridCell(zoom);

  return (
    <>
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
      </div>
      {/* Under the canvas, not over it: a notice or an approval never hides a card. */}
      <div className="flows-status">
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
    </>
  );
}

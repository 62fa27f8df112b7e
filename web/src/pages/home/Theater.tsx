// The home page's agent theater: the six most relevant runs as cards on a board, or as
// characters in a 3D workshop.

import { lazy, Suspense, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { agentSessions, approve, refreshAgents } from "../../client/agents";
import { call } from "../../client/index";
import { documentVisible } from "../../client/poll";
import { readStored, writeStored } from "../../client/storage";
import { useStore } from "../../client/store";
import { addUsageRefs, usageFeed } from "../../client/stores";
import { Panel } from "../../ui/components";
import { meterPips } from "../../ui/meter";
import { timelineOf } from "../agents/runModel";
import { folderName } from "../agents/harnesses";
import { chosenRuns, theaterEntry, timeText, type TheaterEntry } from "./theaterModel";

const Workshop = lazy(() => import("./Workshop"));

const TAB_KEY = "theater.tab";
const CARD_NAMES: Record<string, string> = {
  wren: "Morrowvane",
  claude: "Claude Code",
  codex: "Codex",
  gemini: "Gemini",
  cursor: "Cursor",
  opencode: "OpenCode",
  grok: "Grok",
  antigravity: "Antigravity",
};
const AVATAR: Record<string, [string, string]> = {
  claude: ["✺", "claude"],
  codex: ["◎", "codex"],
  cursor: ["◎", "codex"],
  gemini: ["✦", "gemini"],
  grok: ["✦", "gemini"],
  antigravity: ["✦", "gemini"],
};

function readTab(): "board" | "workshop" {
  return readStored(TAB_KEY) === "workshop" ? "workshop" : "board";
}

const reducedMotion = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

/** Whether the panel should run its clock and animation: in view, the window focused, the document shown. */
function usePaused(el: HTMLElement | null): boolean {
  const [hidden, setHidden] = useState(false);
  const [blurred, setBlurred] = useState(typeof document !== "undefined" && typeof document.hasFocus === "function" ? !document.hasFocus() : false);
  const [docHidden, setDocHidden] = useState(!documentVisible());
  useEffect(() => {
    const vis = () => setDocHidden(!documentVisible());
    const focus = () => setBlurred(false);
    const blur = () => setBlurred(true);
    document.addEventListener("visibilitychange", vis);
    window.addEventListener("focus", focus);
    window.addEventListener("blur", blur);
    return () => {
      document.removeEventListener("visibilitychange", vis);
      window.removeEventListener("focus", focus);
      window.removeEventListener("blur", blur);
    };
  }, []);
  useEffect(() => {
    if (!el || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver((list) => setHidden((list[0]?.intersectionRatio ?? 1) < 0.05), { threshold: [0, 0.05, 0.5, 1] });
    io.observe(el);
    return () => io.disconnect();
  }, [el]);
  return hidden || blurred || docHidden;
}

function Ring({ e }: { e: TheaterEntry }) {
  const r = 14;
  const len = 2 * Math.PI * r;
  return (
    <svg className="th-ring" width="36" height="36" viewBox="0 0 36 36" role="img" aria-label={`Reality Meter: ${e.stage}${e.stale ? " (stale)" : ""}`}>
      <title>{`Reality Meter: ${e.stage}${e.stale ? " (stale)" : ""}`}</title>
      <circle cx="18" cy="18" r={r} className="th-ring-bg" />
      <circle cx="18" cy="18" r={r} className="th-ring-fg" strokeDasharray={`${len * e.progress} ${len}`} transform="rotate(-90 18 18)" />
    </svg>
  );
}

function Card({ e, now, shot }: { e: TheaterEntry; now: number; shot: string | undefined }) {
  const [sending, setSending] = useState(false);
  const [glyph, look] = AVATAR[e.harness] ?? ["⬡", "wren"];
  const project = e.project ? folderName(e.project) : (CARD_NAMES[e.harness] ?? e.harness);
  const answer = (allow: boolean) => {
    if (!e.approval || sending) return;
    setSending(true);
    void approve(e.id, e.approval.id, allow).finally(() => setSending(false));
  };
  return (
    <article className={`th-card act-${e.activity}`} data-id={e.id} aria-label={e.title}>
      <div className="th-card-head">
        <span className={`th-avatar ${look}`} aria-hidden="true">
          {glyph}
        </span>
        <span className="th-project">{project}</span>
        <span className="hint">{CARD_NAMES[e.harness] ?? e.harness}</span>
        <span className={`chip ${e.chip.colour}`}>{e.chip.label}</span>
      </div>
      {shot && <img className="th-shot" src={shot} alt={`Latest preview of ${project}`} />}
      <Link className="th-title" to={`/agents?id=${encodeURIComponent(e.id)}`} aria-label={`Open run: ${e.title}`}>
        {e.title}
      </Link>
      <div className="th-now">
        <span className="eyebrow">Now</span> {e.now}
      </div>
      <div className="th-figures">
        <Ring e={e} />
        <span>
          <span className="eyebrow">STAGE</span> {meterPips(e.stage).map((p) => (p.filled ? "■" : "□")).join("")}
        </span>
        <span>
          <span className="eyebrow">TIME</span> {timeText(e.startedAt, e.endedAt ?? now)}
        </span>
        <span>
          <span className="eyebrow">STEPS</span> {e.steps}
        </span>
        <span>
          <span className="eyebrow">COST</span> {e.cost}
        </span>
      </div>
      {e.approval && (
        <div className="th-approval">
          <span className="amber">Wants to use {e.approval.tool}</span>
          <div className="ag-actions">
            <button type="button" className="btn" disabled={sending} onClick={() => answer(true)}>
              APPROVE
            </button>
            <button type="button" className="btn red" disabled={sending} onClick={() => answer(false)}>
              DENY
            </button>
            <Link className="btn ghost" to={`/agents?id=${encodeURIComponent(e.id)}`}>
              OPEN
            </Link>
          </div>
        </div>
      )}
    </article>
  );
}

/** Cards slide from their old places to their new ones when the order changes. */
function useReorderMotion(grid: HTMLElement | null, order: string): void {
  const places = useRef(new Map<string, DOMRect>());
  useLayoutEffect(() => {
    if (!grid) return;
    const cards = [...grid.querySelectorAll<HTMLElement>(".th-card")];
    const next = new Map<string, DOMRect>();
    for (const c of cards) next.set(c.dataset.id ?? "", c.getBoundingClientRect());
    if (!reducedMotion() && typeof cards[0]?.animate === "function") {
      for (const c of cards) {
        const was = places.current.get(c.dataset.id ?? "");
        const is = next.get(c.dataset.id ?? "");
        if (!was || !is) continue;
        const dx = was.left - is.left;
        const dy = was.top - is.top;
        if (dx || dy) c.animate([{ transform: `translate(${dx}px, ${dy}px)` }, { transform: "none" }], { duration: 320, easing: "ease-out" });
      }
    }
    places.current = next;
  }, [grid, order]);
}

export function Theater() {
  const state = useStore(agentSessions);
  const usage = useStore(usageFeed, (u) => u.refs);
  const [tab, setTab] = useState(readTab);
  const [panel, setPanel] = useState<HTMLDivElement | null>(null);
  const [grid, setGrid] = useState<HTMLDivElement | null>(null);
  const [now, setNow] = useState(Date.now());
  const [shots, setShots] = useState<Record<string, string>>({});
  const lastRead = useRef(new Map<string, number>());
  const shotsRef = useRef(shots);
  shotsRef.current = shots;
  const paused = usePaused(panel);

  const chosen = chosenRuns(state);
  const entries = chosen.map((s) => theaterEntry(s, timelineOf(s), usage, now));
  const active = Object.values(state.sessions).filter((s) => s.summary.state === "running" || s.summary.state === "waiting_approval").length;
  const ids = entries.map((e) => e.id).join(",");

  useEffect(() => {
    let stopped = false;
    const tick = async () => {
      if (!documentVisible()) return;
      await refreshAgents();
      if (stopped) return;
      const chosenIds = chosenRuns(agentSessions.get()).map((s) => s.summary.id);
      await addUsageRefs(chosenIds);
      const t = Date.now();
      for (const id of chosenIds) {
        const s = agentSessions.get().sessions[id];
        const activeRun = !!s && (s.summary.state === "running" || s.summary.state === "waiting_approval");
        const last = lastRead.current.get(id);
        const has = shotsRef.current[id] !== undefined;
        if (last !== undefined && has && !activeRun) continue;
        if (last !== undefined && t - last < (activeRun ? 10_000 : 30_000)) continue;
        lastRead.current.set(id, t);
        call<{ path?: string; url?: string } | null>("preview_latest_screenshot", { runId: id }).then(
          (r) => {
            const src = r?.url ?? r?.path;
            if (!stopped && src) setShots((m) => ({ ...m, [id]: src }));
          },
          () => {},
        );
      }
    };
    void tick();
    const timer = setInterval(() => void tick(), 2000);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, []);
  useEffect(() => {
    if (paused) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [paused]);

  useReorderMotion(grid, ids);

  const pick = (t: "board" | "workshop") => {
    setTab(t);
    writeStored(TAB_KEY, t);
  };

  return (
    <Panel title="AGENT THEATER" accent="var(--violet)" className="home-theater">
      <div ref={setPanel} className="th-body">
        <div className="th-head">
          <div
            className="seg"
            role="tablist"
            aria-label="Theater view"
            onKeyDown={(e) => {
              if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
                e.preventDefault();
                pick(tab === "board" ? "workshop" : "board");
              }
            }}
          >
            {(["board", "workshop"] as const).map((t) => (
              <button key={t} type="button" role="tab" aria-selected={tab === t} className={`seg-opt${tab === t ? " on" : ""}`} onClick={() => pick(t)}>
                {t.toUpperCase()}
              </button>
            ))}
          </div>
          <span className="hint">
            {active} active · {entries.length} shown
          </span>
        </div>
        {tab === "board" ? (
          entries.length === 0 ? (
            <div className="th-empty">
              <p>Nothing is running right now.</p>
              <p className="hint">Give an agent a job and it shows up here, live.</p>
              <Link className="btn violet" to="/agents">
                LAUNCH AN AGENT
              </Link>
            </div>
          ) : (
            <div className="th-grid" ref={setGrid}>
              {entries.map((e) => (
                <Card key={e.id} e={e} now={now} shot={shots[e.id]} />
              ))}
            </div>
          )
        ) : (
          <>
            <Suspense fallback={<p className="hint">Loading the workshop…</p>}>
              <Workshop entries={entries} paused={paused} />
            </Suspense>
            <ul className="sr-only" aria-label="Runs in the workshop">
              {entries.map((e) => (
                <li key={e.id}>
                  <Link to={`/agents?id=${encodeURIComponent(e.id)}`}>{`${e.title}: ${e.chip.label}. ${e.now}`}</Link>
                </li>
              ))}
            </ul>
          </>
        )}
      </div>
    </Panel>
  );
}

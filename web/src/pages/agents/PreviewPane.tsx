// The run's live preview: the page the agent built, framed from the preview's local server (or
// the project's own dev server), screenshots, and the dev server's dialog and console.

import { useEffect, useRef, useState } from "react";
import { call } from "../../client/index";
import { isActive, workingRoot, type AgentSession } from "../../client/agents";
import { poll } from "../../client/poll";
import { readStored, writeStored } from "../../client/storage";
import { ConfirmDialog } from "../../ui/Dialog";

export type PreviewInfo = { entry: string | null; url: string | null; signature: string; dev_script: string | null };
export type DevStatus = {
  running: boolean;
  command: string;
  url: string | null;
  lines: string[];
  next: number;
  exit_code: number | null;
  exited: boolean;
};
type DevPlan = { script: string; command: string; lines: string[]; npmrc: string[]; warnings: string[]; hash: string };
export type Screenshot = { path: string; data_url: string; taken_at: number; console: string[] };

const KEEP_LINES = 400;
// The dialog's body sits inside a paragraph: blocks of it are spans shown as blocks.
const BLOCK = { display: "block", margin: "6px 0" } as const;
const LINES = { display: "block", whiteSpace: "pre-wrap", margin: "6px 0" } as const;
const NO_FRAME = "This address can't be shown here (only local pages are framed, never the app itself).";
const NO_CHROME = "Screenshots need Google Chrome or Chromium installed";

// Only local pages over HTTP(S), never the window's own origin.
export function framable(url: string | null | undefined, own: string = window.location.origin): boolean {
  if (!url) return false;
  try {
    const u = new URL(url);
    if (u.protocol !== "http:" && u.protocol !== "https:") return false;
    if (u.hostname !== "127.0.0.1" && u.hostname !== "localhost") return false;
    return u.origin !== own;
  } catch {
    return false;
  }
}

const folderName = (path: string) => path.split("/").filter(Boolean).pop() ?? path;

// The pane's width: dragged between these bounds, kept across sessions once a drag ends.
export const WIDTH_KEY = "mv.preview.width";
export const MIN_WIDTH = 280;
export const MAX_WIDTH = 1400;
const DEFAULT_WIDTH = 400;
const KEY_STEP = 24;

const clampWidth = (w: number) => Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(w)));

/** The stored width when it is a whole number of pixels within the bounds, else the default. */
export function storedWidth(text: string | null): number {
  const n = text !== null && /^\d+$/.test(text.trim()) ? Number(text) : NaN;
  return n >= MIN_WIDTH && n <= MAX_WIDTH ? n : DEFAULT_WIDTH;
}

/** The width while the handle on the pane's left edge is dragged: leftwards widens it. */
export function draggedWidth(startWidth: number, startX: number, x: number): number {
  return clampWidth(startWidth + (startX - x));
}

// The frame's widths: the whole pane, a tablet's and a phone's.
const DEVICES = [
  ["DESKTOP", "100%"],
  ["TABLET", "768px"],
  ["PHONE", "390px"],
] as const;
type Device = (typeof DEVICES)[number][0];

/** Opens a framable preview address in the user's own browser; anything else is refused. */
export async function openInBrowser(url: string | null): Promise<void> {
  if (!url || !framable(url)) throw new Error(NO_FRAME);
  await call<null>("plugin:opener|open_url", { url });
}

export const LATEST_TRIES = 10;
export const LATEST_EVERY_MS = 1500;

/**
 * Asks for the run's latest screenshot at once and then every 1.5 s (ticks wait while the page is
 * hidden), at most ten times, until one arrives. Returns the stop function.
 */
export function pollLatestShot(fetch: () => Promise<Screenshot | null>, onShot: (s: Screenshot) => void): () => void {
  let tries = 0;
  let busy = false;
  let stopped = false;
  const stopPoll = poll(() => {
    if (stopped || busy) return;
    if (tries >= LATEST_TRIES) return stop();
    tries += 1;
    busy = true;
    fetch().then(
      (shot) => {
        busy = false;
        if (stopped || !shot) return;
        stop();
        onShot(shot);
      },
      () => {
        busy = false;
      },
    );
  }, LATEST_EVERY_MS);
  function stop() {
    stopped = true;
    stopPoll();
  }
  return stop;
}

/** Whether a browser for screenshots exists (null until the back end has said). */
export function useHasChrome(): boolean | null {
  const [chrome, setChrome] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    void call<boolean>("preview_has_chrome").then(
      (b) => live && setChrome(b === true),
      () => live && setChrome(false),
    );
    return () => {
      live = false;
    };
  }, []);
  return chrome;
}

/** The result card's screenshot: the one known, else the run's latest, polled while it may still come. */
export function useLatestShot(runId: string, wanted: boolean, known: Screenshot | null): Screenshot | null {
  const [found, setFound] = useState<{ id: string; shot: Screenshot } | null>(null);
  const have = known ?? (found?.id === runId ? found.shot : null);
  useEffect(() => {
    if (!wanted || have) return;
    return pollLatestShot(
      () => call<Screenshot | null>("preview_latest_screenshot", { runId }),
      (shot) => setFound({ id: runId, shot }),
    );
  }, [runId, wanted, have]);
  return have;
}

export function PreviewPane({
  s,
  open,
  onOpen,
  onClose,
  onInfo,
  onShot,
}: {
  s: AgentSession;
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  onInfo?: (info: PreviewInfo) => void;
  onShot?: (shot: Screenshot) => void;
}) {
  const id = s.summary.id;
  const root = workingRoot(s);
  const active = isActive(s.summary.state);
  const [info, setInfo] = useState<PreviewInfo | null>(null);
  const [dev, setDev] = useState<DevStatus | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const [plan, setPlan] = useState<DevPlan | null>(null);
  const [error, setError] = useState("");
  const chrome = useHasChrome() === true;
  const [shot, setShot] = useState<Screenshot | null>(null);
  const [shooting, setShooting] = useState(false);
  const [consoleOpen, setConsoleOpen] = useState(true);
  const [reloads, setReloads] = useState(0);
  const [width, setWidth] = useState(() => storedWidth(readStored(WIDTH_KEY)));
  const [device, setDevice] = useState<Device>("DESKTOP");
  const autoOpened = useRef(false);
  const next = useRef(0);
  const lastSignature = useRef<string | null>(null);
  const openRef = useRef(open);
  openRef.current = open;

  const readDev = async () => {
    const st = await call<DevStatus | null>("preview_dev_status", { projectPath: root, since: next.current }).catch(() => null);
    if (!st) return;
    next.current = st.next;
    setDev(st);
    if (st.lines.length) setLines((old) => [...old, ...st.lines].slice(-KEEP_LINES));
  };

  const poll = async (start: boolean) => {
    try {
      const r = await call<PreviewInfo>("preview_open", { projectPath: s.summary.project_path, start, runId: id });
      setInfo(r);
      onInfo?.(r);
      if (lastSignature.current !== null && lastSignature.current !== r.signature) setTimeout(() => setReloads((n) => n + 1), 400);
      lastSignature.current = r.signature;
      if (r.entry && active && !autoOpened.current && !openRef.current) {
        autoOpened.current = true;
        onOpen();
      }
    } catch (e) {
      setError(String(e));
    }
  };

  useEffect(() => {
    let stopped = false;
    const tick = async () => {
      if (stopped) return;
      if (dev?.running) await readDev();
      if (openRef.current || (active && !autoOpened.current)) await poll(openRef.current);
    };
    void poll(open);
    const timer = setInterval(() => void tick(), 1000);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, open, dev?.running]);

  useEffect(() => {
    return () => {
      if (openRef.current) void call<null>("preview_stop", { projectPath: root }).catch(() => {});
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  if (!open) return null;

  const devUrl = dev?.running && dev.url ? dev.url : null;
  const url = devUrl ?? info?.url ?? null;
  const showable = framable(url);
  const close = () => {
    void call<null>("preview_stop", { projectPath: root }).catch(() => {});
    onClose();
  };
  const takeShot = async () => {
    setShooting(true);
    try {
      const taken = await call<Screenshot>("preview_screenshot", devUrl ? { runId: id, devUrl } : { runId: id });
      setShot(taken);
      onShot?.(taken);
      setError("");
    } catch (e) {
      setError(String(e));
    } finally {
      setShooting(false);
    }
  };
  const askDev = async () => {
    try {
      setPlan(await call<DevPlan>("preview_dev_plan", { projectPath: root }));
    } catch (e) {
      setError(String(e));
    }
  };
  const runDev = async (p: DevPlan) => {
    setPlan(null);
    try {
      await call<DevStatus>("preview_dev_start", { projectPath: root, shownHash: p.hash });
      next.current = 0;
      setLines([]);
      await readDev();
    } catch (e) {
      setError(String(e));
    }
  };
  const startDrag = (e: React.PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const startX = e.clientX;
    const startWidth = width;
    let last = startWidth;
    const move = (ev: PointerEvent) => {
      last = draggedWidth(startWidth, startX, ev.clientX);
      setWidth(last);
    };
    const end = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      writeStored(WIDTH_KEY, String(last));
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
  };
  const keyResize = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const step = e.key === "ArrowLeft" ? KEY_STEP : e.key === "ArrowRight" ? -KEY_STEP : 0;
    if (!step) return;
    e.preventDefault();
    const w = clampWidth(width + step);
    setWidth(w);
    writeStored(WIDTH_KEY, String(w));
  };
  const toBrowser = () => void openInBrowser(url).catch((e: unknown) => setError(String(e instanceof Error ? e.message : e)));
  const stopDev = async () => {
    await call<null>("preview_dev_stop", { projectPath: root }).catch(() => {});
    await readDev();
  };

  return (
    <aside className="ag-preview panel" aria-label="Preview" style={{ width }}>
      <div
        className="ag-preview-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize the preview"
        aria-valuemin={MIN_WIDTH}
        aria-valuemax={MAX_WIDTH}
        aria-valuenow={width}
        tabIndex={0}
        onPointerDown={startDrag}
        onKeyDown={keyResize}
      />
      <header className="ag-preview-head">
        <h3 className="ag-preview-title">PREVIEW</h3>
        {(devUrl || info?.entry) && <span className="hint"> · {devUrl ? "dev server" : info?.entry}</span>}
        <span className="grow" />
        <button type="button" className="btn ghost" onClick={() => void poll(true).then(() => setReloads((n) => n + 1))}>
          ⟳ RELOAD
        </button>
        <button type="button" className="btn ghost" disabled={!showable} title="Open the page in your browser" onClick={toBrowser}>
          ↗ BROWSER
        </button>
        <button
          type="button"
          className="btn ghost"
          disabled={!url || !chrome || shooting}
          title={chrome ? "Save a screenshot of the page" : NO_CHROME}
          onClick={() => void takeShot()}
        >
          {shooting ? "… SHOT" : "◉ SHOT"}
        </button>
        <button type="button" className="btn ghost" onClick={close} aria-label="Close the preview">
          ✕
        </button>
      </header>
      {error && (
        <p className="error-line" role="alert">
          {error}
        </p>
      )}
      {shot && (
        <div className="ag-shot">
          <img src={shot.data_url} alt="Screenshot of the page" />
          <div className="hint">
            Saved a screenshot
            {shot.console.length > 0 && ` · ${shot.console.length} console ${shot.console.length === 1 ? "line" : "lines"}`}
          </div>
          <div className="hint">{shot.path}</div>
          {shot.console.slice(0, 4).map((l, i) => (
            <div key={i} className="hint">
              › {l}
            </div>
          ))}
          <button type="button" className="btn ghost" onClick={() => setShot(null)} aria-label="Dismiss the screenshot">
            ✕
          </button>
        </div>
      )}
      <div className="seg" role="radiogroup" aria-label="Preview width">
        {DEVICES.map(([d]) => (
          <button key={d} type="button" role="radio" aria-checked={device === d} className={`seg-opt${device === d ? " on" : ""}`} onClick={() => setDevice(d)}>
            {d}
          </button>
        ))}
      </div>
      {url && showable ? (
        <div className="ag-preview-stage">
          <iframe
            key={`${url}#${reloads}`}
            className="ag-preview-frame"
            title="Project preview"
            src={url}
            style={{ width: DEVICES.find(([d]) => d === device)?.[1] }}
            sandbox="allow-scripts allow-forms allow-pointer-lock allow-modals"
            referrerPolicy="no-referrer"
          />
        </div>
      ) : url ? (
        <p className="hint">{NO_FRAME}</p>
      ) : (
        <div className="ag-preview-empty">
          <p className="hint">The preview appears here as soon as the project has a page.</p>
        </div>
      )}
      {info?.dev_script && !dev?.running && (
        <button type="button" className="btn" onClick={() => void askDev()}>
          ▶ RUN DEV SERVER
        </button>
      )}
      {dev && (
        <div className="ag-console">
          <button type="button" className="btn ghost" onClick={() => setConsoleOpen(!consoleOpen)}>
            {consoleOpen ? "▾" : "▸"} CONSOLE · {dev.command}
          </button>
          {dev.running ? (
            <button type="button" className="btn red" onClick={() => void stopDev()}>
              ■ STOP
            </button>
          ) : (
            <span className="hint">stopped</span>
          )}
          {consoleOpen && (
            <pre className="ag-console-log" aria-label="Dev server output">
              {lines.join("\n")}
            </pre>
          )}
        </div>
      )}
      {plan && (
        <ConfirmDialog
          title={`Run ${plan.command || "the dev server"} in ${folderName(root)}?`}
          danger={false}
          body={
            <>
              <span style={BLOCK}>
                This starts the project's own program on your computer. It runs in the project folder <b>without</b> Morrowvane's safety
                limits, and it may download packages from the internet. STOP ends it; it also stops when you quit Morrowvane. This is exactly
                what will run:
              </span>
              <code style={LINES}>{plan.lines.join("\n")}</code>
              {plan.npmrc.length > 0 && (
                <>
                  <span style={BLOCK}>From this project's .npmrc:</span>
                  <code style={LINES}>{plan.npmrc.join("\n")}</code>
                </>
              )}
              {plan.warnings.map((w) => (
                <span key={w} className="hint amber" style={BLOCK}>
                  {w}
                </span>
              ))}
            </>
          }
          confirmLabel="Run it"
          cancelLabel="Cancel"
          onCancel={() => setPlan(null)}
          onConfirm={() => void runDev(plan)}
        />
      )}
    </aside>
  );
}

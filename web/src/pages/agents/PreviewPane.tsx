// The run's live preview: the page the agent built, framed from the preview's local server (or
// the project's own dev server), screenshots, and the dev server's dialog and console.

import { useEffect, useRef, useState } from "react";
import { call } from "../../client/index";
import { isActive, workingRoot, type AgentSession } from "../../client/agents";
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
type Screenshot = { path: string; data_url: string; taken_at: number; console: string[] };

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

export function PreviewPane({ s, open, onOpen, onClose }: { s: AgentSession; open: boolean; onOpen: () => void; onClose: () => void }) {
  const id = s.summary.id;
  const root = workingRoot(s);
  const active = isActive(s.summary.state);
  const [info, setInfo] = useState<PreviewInfo | null>(null);
  const [dev, setDev] = useState<DevStatus | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const [plan, setPlan] = useState<DevPlan | null>(null);
  const [error, setError] = useState("");
  const [chrome, setChrome] = useState(false);
  const [shot, setShot] = useState<Screenshot | null>(null);
  const [shooting, setShooting] = useState(false);
  const [consoleOpen, setConsoleOpen] = useState(true);
  const [reloads, setReloads] = useState(0);
  const autoOpened = useRef(false);
  const next = useRef(0);
  const lastSignature = useRef<string | null>(null);
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    void call<boolean>("preview_has_chrome").then((b) => setChrome(b === true), () => setChrome(false));
  }, []);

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
      setShot(await call<Screenshot>("preview_screenshot", devUrl ? { runId: id, devUrl } : { runId: id }));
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
  const stopDev = async () => {
    await call<null>("preview_dev_stop", { projectPath: root }).catch(() => {});
    await readDev();
  };

  return (
    <aside className="ag-preview panel" aria-label="Preview">
      <header className="ag-preview-head">
        <b>PREVIEW</b>
        {(devUrl || info?.entry) && <span className="hint"> · {devUrl ? "dev server" : info?.entry}</span>}
        <span className="grow" />
        <button type="button" className="btn ghost" onClick={() => void poll(true).then(() => setReloads((n) => n + 1))}>
          ⟳ RELOAD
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
      {url && showable ? (
        <iframe
          key={`${url}#${reloads}`}
          className="ag-preview-frame"
          title="Project preview"
          src={url}
          sandbox="allow-scripts allow-forms allow-pointer-lock allow-modals"
          referrerPolicy="no-referrer"
        />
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

// The first-time setup sheet: install Ollama (on Linux the user runs the official command
// themselves), start it, and download a first model picked for this machine's memory.

import { useEffect, useRef, useState } from "react";
import { call, channel, errorText } from "../../client/index";
import { cancelPull, getSetting, pullModel, setSetting } from "../../client/core";
import { appStatus, refreshModelStatus } from "../../client/stores";
import { BlockText, Spinner } from "../../ui/components";
import { useAlive } from "../../pages/useAlive";
import { Sheet } from "./Sheet";
import { bar, openExternal } from "./platform";

export interface SetupPick {
  id: string;
  size: string;
  why: string;
}
export interface SetupStatus {
  os: string;
  installed: boolean;
  install_path: string | null;
  running: boolean;
  version: string | null;
  endpoint: string;
  model_count: number;
  ram_gb: number;
  picks: SetupPick[];
  cloud_configured: boolean;
  setup_done: boolean;
  can_auto_install: boolean;
  install_command: string | null;
  download_page: string;
}

const START_POLL_MS = 2000;
const START_TRIES = 45;

/** Minutes a model download takes: max(1, ceil(size in GB / 1.5)), 4 when the size is unknown. */
export function downloadMinutes(size: string | undefined): number {
  const gb = size ? Number.parseFloat(size) : Number.NaN;
  return Number.isFinite(gb) ? Math.max(1, Math.ceil(gb / 1.5)) : 4;
}

export function machineWord(os: string | undefined): string {
  return os === "macos" ? "Mac" : os === "windows" ? "PC" : "computer";
}

export function SetupSheet({ onClose }: { onClose: () => void }) {
  const alive = useAlive();
  const [st, setSt] = useState<SetupStatus | null>(null);
  const [error, setError] = useState("");
  const [pick, setPick] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [startNote, setStartNote] = useState("");
  const [copied, setCopied] = useState(false);
  const [pull, setPull] = useState<{ status: string; done: number; total: number | null } | null>(null);
  const [pulled, setPulled] = useState(false);
  const open = useRef(true);
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );

  const read = async () => {
    try {
      const s = await call<SetupStatus>("setup_status");
      if (!alive.current) return null;
      setSt(s);
      setPick((p) => p ?? s.picks[0]?.id ?? null);
      if (s.running) void refreshModelStatus();
      return s;
    } catch (e) {
      if (alive.current) setError(errorText(e));
      return null;
    }
  };
  useEffect(() => {
    void read();
    // Only on open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const start = async () => {
    setError("");
    setStartNote("");
    setStarting(true);
    try {
      await call("setup_start_ollama");
      for (let i = 0; i < START_TRIES && open.current; i++) {
        await new Promise((r) => setTimeout(r, START_POLL_MS));
        const s = await read();
        if (s?.running) break;
        if (i === START_TRIES - 1 && open.current) setStartNote("Ollama didn't answer after 90 seconds. Open it yourself, then press CHECK AGAIN.");
      }
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
    if (alive.current) setStarting(false);
  };

  const download = async () => {
    if (!pick) return;
    setError("");
    setPull({ status: "starting download…", done: 0, total: null });
    appStatus.patch({ pulling: true });
    let failed = false;
    const ch = channel<{ type: string; status?: string; completed?: number; total?: number; message?: string }>((ev) => {
      if (!alive.current) return;
      if (ev.type === "progress") setPull({ status: ev.status ?? "", done: ev.completed ?? 0, total: ev.total ?? null });
      else if (ev.type === "error") {
        failed = true;
        setError(ev.message ?? "The download failed.");
      }
    });
    try {
      await pullModel(pick, ch);
      if (!failed && alive.current) setPulled(true);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      ch.close();
    }
    appStatus.patch({ pulling: false });
    if (!alive.current) return;
    setPull(null);
    await read();
    void refreshModelStatus();
  };

  const finish = async (ready: boolean) => {
    await setSetting("setup_done", true).catch(() => {});
    if (ready && pick) {
      const current = await getSetting<string>("default_model").catch(() => null);
      if (!current) await setSetting("default_model", pick).catch(() => {});
    }
    onClose();
  };
  const skip = () => void finish(false);

  const machine = machineWord(st?.os);
  const chosen = st?.picks.find((p) => p.id === pick);
  const m = downloadMinutes(chosen?.size);
  const done1 = !!st?.installed;
  const done2 = !!st?.running;
  const done3 = (pulled || (st?.model_count ?? 0) > 0) && !pull;
  const doneCount = [done1, done2, done3].filter(Boolean).length;
  const left = (done1 ? 0 : 1) + (done2 ? 0 : 1) + (done3 ? 0 : m);
  const ready = done2 && done3;
  const tag = (done: boolean, working: boolean, prevDone: boolean, time: string) =>
    done ? "done" : working ? "working…" : prevDone ? `next · ${time}` : time;
  const mark = (done: boolean, working: boolean, n: number) => (done ? "✓" : working ? <Spinner color="var(--amber)" /> : String(n));

  return (
    <Sheet title="First-time setup" onClose={skip}>
      <div className="sheet-head">
        <BlockText text="SETUP" size={7} />
        <span className="dim">&gt; first-time setup</span>
        <button type="button" className="btn ghost" onClick={skip}>
          SKIP FOR NOW
        </button>
      </div>
      <p>
        Morrowvane runs AI models on this {machine} with Ollama, a free model runner. Your prompts and files stay on your computer. You can also skip this and use a
        cloud provider from Settings.
      </p>
      <p className="hint">{doneCount === 3 ? "3 of 3 done · ready to go" : `${doneCount} of 3 done · about ${Math.max(1, left)} min left`}</p>
      {error && <p className="error-line">✗ {error}</p>}

      <section className="setup-step" aria-label="Install Ollama">
        <h3>
          {mark(done1, false, 1)} Install Ollama <span className="chip">{tag(done1, false, true, "about 1 min")}</span>
        </h3>
        {done1 ? (
          <p className="mint">✓ installed{st?.install_path ? ` · ${st.install_path}` : ""}</p>
        ) : st?.install_command ? (
          <>
            <p>Install Ollama with its official command, in a terminal:</p>
            <pre className="setup-command">{st.install_command}</pre>
            <div className="quick-row">
              <button
                type="button"
                className="btn ghost"
                onClick={() =>
                  void navigator.clipboard.writeText(st.install_command ?? "").then(
                    () => {
                      setCopied(true);
                      setTimeout(() => alive.current && setCopied(false), 2000);
                    },
                    () => {},
                  )
                }
              >
                {copied ? "COPIED" : "COPY"}
              </button>
              <button type="button" className="btn ghost" onClick={() => void read()}>
                CHECK AGAIN
              </button>
              <button type="button" className="btn ghost" onClick={() => void openExternal(st.download_page)}>
                OTHER WAYS ↗
              </button>
            </div>
            <p className="hint">Morrowvane never runs this for you: it is a script from the internet piped into a shell, so you start it yourself.</p>
          </>
        ) : (
          <div className="quick-row">
            <button type="button" className="btn ghost" onClick={() => void openExternal(st?.download_page ?? "https://ollama.com/download")}>
              GET IT YOURSELF ↗
            </button>
            <button type="button" className="btn ghost" onClick={() => void read()}>
              CHECK AGAIN
            </button>
          </div>
        )}
      </section>

      <section className="setup-step" aria-label="Start Ollama">
        <h3>
          {mark(done2, starting, 2)} Start Ollama <span className="chip">{tag(done2, starting, done1, "under 1 min")}</span>
        </h3>
        {done2 ? (
          <p className="mint">
            ✓ running at {st?.endpoint}
            {st?.version ? ` · Ollama ${st.version}` : ""}
          </p>
        ) : starting ? (
          <p>
            <Spinner color="var(--amber)" /> starting Ollama… (it may ask to install its command-line tool: say yes)
          </p>
        ) : (
          <div className="quick-row">
            <button type="button" className="btn" disabled={!done1} onClick={() => void start()}>
              START OLLAMA
            </button>
            <button type="button" className="btn ghost" onClick={() => void read()}>
              CHECK AGAIN
            </button>
          </div>
        )}
        {startNote && <p className="hint">{startNote}</p>}
      </section>

      <section className="setup-step" aria-label="Download a model">
        <h3>
          {mark(done3, !!pull, 3)} Download a model <span className="chip">{tag(done3, !!pull, done2, `about ${m} min`)}</span>
        </h3>
        {done3 ? (
          <p className="mint">
            {(st?.model_count ?? 0) > 0 ? `✓ ${st?.model_count} ${st?.model_count === 1 ? "model" : "models"} ready` : `✓ ${pick} ready`}
          </p>
        ) : (
          <>
            <p>
              picked for this {machine} ({Math.round(st?.ram_gb ?? 0)} GB memory):
            </p>
            <div role="radiogroup" aria-label="Model to download">
              {st?.picks.map((p) => (
                <button key={p.id} type="button" role="radio" aria-checked={pick === p.id} className="btn ghost setup-pick" disabled={!!pull} onClick={() => setPick(p.id)}>
                  {pick === p.id ? "(◉)" : "( )"} {p.id} <span className="dim">{p.size}</span> <span className="hint">{p.why}</span>
                </button>
              ))}
            </div>
            {pull ? (
              <p>
                <Spinner color="var(--amber)" /> {bar(pull.done, pull.total).cells} {bar(pull.done, pull.total).pct}% {pull.status}{" "}
                <button type="button" className="btn ghost" onClick={() => pick && void cancelPull(pick).catch(() => {})}>
                  CANCEL
                </button>
              </p>
            ) : (
              <>
                <button type="button" className="btn" disabled={!done2 || !pick} onClick={() => void download()}>
                  DOWNLOAD {pick ?? ""}
                </button>
                {!done2 && <p className="hint">Start Ollama first (step 2).</p>}
              </>
            )}
          </>
        )}
      </section>

      <footer className="sheet-foot">
        <span className="hint">
          {ready ? "all set. chat in CHAT, or point an agent at a folder in AGENTS." : "you can also do these steps yourself and press CHECK AGAIN."} Re-run this any
          time from Settings.
        </span>
        {ready ? (
          <button type="button" className="btn" onClick={() => void finish(true)}>
            START WRENING ▸
          </button>
        ) : (
          <button type="button" className="btn ghost" onClick={skip}>
            FINISH LATER
          </button>
        )}
      </footer>
    </Sheet>
  );
}

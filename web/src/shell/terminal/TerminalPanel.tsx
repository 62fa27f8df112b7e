// One docked terminal: an xterm view on a shell session of the back end.
import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { decodeBase64 } from "../../client/bridge";
import { call, channel, errorText, type Channel } from "../../client/index";
import { useStore } from "../../client/store";
import { useCssVars } from "../../ui/cssVars";
import { closeTerminal, setTerminalHeight, terminalDock, type DockItem } from "../terminalDock";
import { dimLine, InputQueue } from "./inputQueue";
import { cssVariable, terminalTheme } from "./theme";

type TerminalEvent = { type: "data"; data: string } | { type: "exit"; code: number };

interface Session {
  id: string;
  input: InputQueue;
  channel: Channel<TerminalEvent>;
}

const GRIP_STEP = 24;

function openLink(uri: string): void {
  if (!/^https?:\/\//i.test(uri)) return;
  void call("plugin:opener|open_url", { url: uri }).catch(() => {});
}

export function TerminalPanel({ itemKey, item, visible }: { itemKey: string; item: DockItem; visible: boolean }) {
  const host = useRef<HTMLDivElement | null>(null);
  const term = useRef<Terminal | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const session = useRef<Session | null>(null);
  const starting = useRef(false);
  const mounted = useRef(true);
  const [cwd, setCwd] = useState("");
  const [exited, setExited] = useState(false);
  const [problem, setProblem] = useState("");
  const height = useStore(terminalDock, (s) => s.terminalHeight);
  const panel = useCssVars<HTMLElement>({ "--term-height": `${height}px` });

  const refit = useCallback(() => {
    const el = host.current;
    if (!el || !fit.current || el.clientWidth < 20 || el.clientHeight < 20) return;
    try {
      fit.current.fit();
    } catch {
      // not laid out yet
    }
    el.dataset.cols = String(term.current?.cols ?? "");
    el.dataset.rows = String(term.current?.rows ?? "");
  }, []);

  const drop = useCallback(() => {
    const s = session.current;
    session.current = null;
    s?.input.stop();
    s?.channel.close();
  }, []);

  const start = useCallback(async () => {
    const t = term.current;
    if (!t || starting.current) return;
    starting.current = true;
    setProblem("");
    setExited(false);
    const ch = channel<TerminalEvent>((ev) => {
      if (ev.type === "data") {
        t.write(decodeBase64(ev.data));
        return;
      }
      drop();
      t.write(`\r\n\x1b[2m[shell exited with code ${ev.code}]\x1b[0m\r\n`);
      setExited(true);
    });
    try {
      const opened = await call<{ id: string; cwd: string }>("terminal_open", {
        runId: item.runId,
        projectPath: item.path,
        cols: t.cols,
        rows: t.rows,
        onEvent: ch,
      });
      if (!mounted.current) {
        ch.close();
        void call("terminal_close", { id: opened.id }).catch(() => {});
        return;
      }
      const input = new InputQueue(
        (data) => call("terminal_write", { id: opened.id, data }),
        (text) => t.write(dimLine(text)),
      );
      session.current = { id: opened.id, input, channel: ch };
      setCwd(opened.cwd);
      t.focus();
    } catch (e) {
      ch.close();
      setProblem(errorText(e));
    } finally {
      starting.current = false;
    }
  }, [drop, item.path, item.runId]);

  useEffect(() => {
    mounted.current = true;
    const t = new Terminal({
      fontFamily: cssVariable("--mono").trim() || "Menlo, monospace",
      fontSize: 12.5,
      cursorBlink: true,
      scrollback: 5000,
      macOptionIsMeta: true,
      theme: terminalTheme(cssVariable),
    });
    const f = new FitAddon();
    t.loadAddon(f);
    t.loadAddon(new WebLinksAddon((_event, uri) => openLink(uri)));
    term.current = t;
    fit.current = f;
    if (host.current) t.open(host.current);
    refit();
    const onData = t.onData((data) => session.current?.input.push(data));
    const onResize = t.onResize(({ cols, rows }) => {
      const s = session.current;
      if (s) void call("terminal_resize", { id: s.id, cols, rows }).catch(() => {});
    });
    const onSelect = t.onSelectionChange(() => {
      const text = t.getSelection();
      if (text) void navigator.clipboard?.writeText(text).catch(() => {});
    });
    const observer = new ResizeObserver(() => refit());
    if (host.current) observer.observe(host.current);
    void start();
    return () => {
      mounted.current = false;
      observer.disconnect();
      onData.dispose();
      onResize.dispose();
      onSelect.dispose();
      const s = session.current;
      drop();
      if (s) void call("terminal_close", { id: s.id }).catch(() => {});
      t.dispose();
      term.current = null;
      fit.current = null;
    };
    // One emulator and one first session per mounted panel.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!visible) return;
    refit();
    term.current?.focus();
  }, [visible, height, refit]);

  const drag = useRef<{ y: number; h: number } | null>(null);
  const onGripDown = (e: PointerEvent<HTMLDivElement>) => {
    drag.current = { y: e.clientY, h: terminalDock.get().terminalHeight };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onGripMove = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current) setTerminalHeight(drag.current.h + (drag.current.y - e.clientY));
  };
  const onGripUp = () => {
    drag.current = null;
  };
  const onGripKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowUp" && e.key !== "ArrowDown") return;
    e.preventDefault();
    setTerminalHeight(terminalDock.get().terminalHeight + (e.key === "ArrowUp" ? GRIP_STEP : -GRIP_STEP));
  };

  return (
    <section
      ref={panel}
      className="term-panel"
      hidden={!visible}
      aria-hidden={!visible}
      aria-label={item.label}
      data-key={itemKey}
    >
      <div
        className="term-grip"
        role="separator"
        aria-orientation="horizontal"
        aria-label="Resize terminal (drag, or ↑/↓)"
        title="Drag to resize"
        tabIndex={0}
        onPointerDown={onGripDown}
        onPointerMove={onGripMove}
        onPointerUp={onGripUp}
        onKeyDown={onGripKey}
      />
      <header className="term-head">
        <span className="term-label">┤ {item.label} ├</span>
        <span className="term-cwd">{cwd || item.path}</span>
        {exited && (
          <button type="button" className="term-btn" onClick={() => void start()}>
            ↻ RESTART
          </button>
        )}
        <button
          type="button"
          className="term-btn"
          title="End this shell and close the terminal"
          onClick={() => closeTerminal(itemKey)}
        >
          ✕ CLOSE
        </button>
      </header>
      {problem && (
        <div role="alert" className="term-problem">
          {problem}
        </div>
      )}
      <div className="term-host" ref={host} />
    </section>
  );
}

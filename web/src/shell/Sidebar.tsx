import { useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { Link, useLocation } from "react-router";
import { agentSessions } from "../client/agents";
import { useStore } from "../client/store";
import { appStatus, approvalsFeed, modelStatus, refreshModelStatus } from "../client/stores";
import { LogoMark, Spinner, StatusDot } from "../ui/components";
import { useCssVars } from "../ui/cssVars";
import { bar } from "../ui/text";
import { currentEntry, LOCKED, navEntry } from "./nav";
import { openFeedback } from "./overlays/platform";
import {
  changeSidebar,
  hide,
  hiddenPages,
  moveBy,
  moveTo,
  resetSidebar,
  setEditing,
  show,
  sidebar,
  visiblePages,
} from "./sidebarState";

const two = (n: number) => String(n).padStart(2, "0");

function Badges({ path }: { path: string }) {
  const app = useStore(appStatus);
  const approvals = useStore(approvalsFeed);
  useStore(agentSessions);
  if (path === "/agents") {
    const n = approvals.items.length;
    return (
      <>
        {n > 0 && (
          <span className="badge amber" title={`${n} waiting for approval`}>
            ✋{n}
          </span>
        )}
        {app.agentsActive > 0 && (
          <span className="badge violet">
            <Spinner color="var(--violet)" /> {app.agentsActive}
          </span>
        )}
      </>
    );
  }
  if (path === "/chat" && app.chatBusy) return <Spinner color="var(--cyan)" />;
  if (path === "/models" && app.pulling) return <Spinner color="var(--amber)" />;
  return null;
}

function RuntimeCard() {
  const app = useStore(appStatus);
  const models = useStore(modelStatus);
  const online = app.status?.connected === true;
  return (
    <div className="runtime-card">
      <div className="rc-head">
        <StatusDot online={online} color={app.stopped ? "var(--red)" : undefined} />
        {app.stopped ? (
          <span className="red">Morrowvane has stopped</span>
        ) : (
          <span className={online ? "mint" : "amber"}>{online ? "OLLAMA ONLINE" : "OLLAMA OFFLINE"}</span>
        )}
        {models.checking && <Spinner />}
      </div>
      <div className={`rc-bar ${online ? "mint" : "amber"}`} aria-hidden="true">
        {bar(online ? 1 : 0.15, 18)}
      </div>
      <div className="rc-line dim">
        {models.models.length} models · {models.toolModels === null ? "–" : models.toolModels} agent-ready
      </div>
      {!online && app.status?.error && (
        <div className="rc-error hint" title={app.status.error}>
          {app.status.error}
        </div>
      )}
      <div className="rc-actions">
        <button type="button" className="btn ghost sm" disabled={models.checking} onClick={() => void refreshModelStatus()}>
          ↻ REFRESH
        </button>
        <button type="button" className="btn ghost sm" title="Send feedback or a bug report" onClick={() => openFeedback()}>
          ✉ FEEDBACK
        </button>
      </div>
    </div>
  );
}

interface Drag {
  path: string;
  startY: number;
  dy: number;
  index: number;
}

function EditRows({ visible }: { visible: string[] }) {
  const list = useRef<HTMLOListElement | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useCssVars<HTMLLIElement>({ "--dy": drag ? `${drag.dy}px` : null });

  const dropIndex = (path: string, y: number): number => {
    const rows = [...(list.current?.querySelectorAll<HTMLElement>("li[data-path]") ?? [])].filter((r) => r.dataset.path !== path);
    const i = rows.findIndex((r) => {
      const b = r.getBoundingClientRect();
      return b.top + b.height / 2 > y;
    });
    return i < 0 ? rows.length : i;
  };

  const onDown = (path: string) => (e: PointerEvent<HTMLButtonElement>) => {
    if (e.button !== 0) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    setDrag({ path, startY: e.clientY, dy: 0, index: visible.indexOf(path) });
  };
  const onMove = (e: PointerEvent<HTMLButtonElement>) => {
    if (!drag) return;
    setDrag({ ...drag, dy: e.clientY - drag.startY, index: dropIndex(drag.path, e.clientY) });
  };
  const onUp = (e: PointerEvent<HTMLButtonElement>) => {
    if (!drag) return;
    const at = dropIndex(drag.path, e.clientY);
    setDrag(null);
    changeSidebar((s) => moveTo(s, drag.path, at));
  };
  const onGripKey = (path: string) => (e: KeyboardEvent<HTMLButtonElement>) => {
    if (!e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
    e.preventDefault();
    changeSidebar((s) => moveBy(s, path, e.key === "ArrowUp" ? -1 : 1));
  };

  const others = drag ? visible.filter((p) => p !== drag.path) : visible;
  const target = drag ? others[drag.index] : undefined;

  return (
    <ol ref={list} className="nav-list editing">
      {visible.map((path, i) => {
        const e = navEntry(path);
        const dragging = drag?.path === path;
        return (
          <li
            key={path}
            data-path={path}
            ref={dragging ? dragRef : undefined}
            className={`nav-row edit${dragging ? " dragging" : ""}${target === path ? " drop-target" : ""}`}
          >
            <button
              type="button"
              className="grip"
              title="Drag to reorder (Alt+↑/↓ to move)"
              aria-label={`Move ${e.name}`}
              onPointerDown={onDown(path)}
              onPointerMove={onMove}
              onPointerUp={onUp}
              onPointerCancel={() => setDrag(null)}
              onKeyDown={onGripKey(path)}
            >
              ⠿
            </button>
            <span className="pos dim num">{two(i + 1)}</span>
            <span className="nav-name">{e.name}</span>
            <span className="row-tools">
              <button type="button" className="icon" aria-label={`Move ${e.name} up`} disabled={i === 0} onClick={() => changeSidebar((s) => moveBy(s, path, -1))}>
                ▲
              </button>
              <button
                type="button"
                className="icon"
                aria-label={`Move ${e.name} down`}
                disabled={i === visible.length - 1}
                onClick={() => changeSidebar((s) => moveBy(s, path, 1))}
              >
                ▼
              </button>
              {LOCKED.has(path) ? (
                <span className="lock dim" title="Always shown">
                  ◆
                </span>
              ) : (
                <button type="button" className="icon red" title="Hide from sidebar" aria-label={`Hide ${e.name}`} onClick={() => changeSidebar((s) => hide(s, path))}>
                  ✕
                </button>
              )}
            </span>
          </li>
        );
      })}
    </ol>
  );
}

export function Sidebar() {
  const state = useStore(sidebar);
  const { pathname } = useLocation();
  const current = currentEntry(pathname).path;
  const visible = visiblePages(state);
  const hidden = hiddenPages(state);

  return (
    <nav className="sidebar" aria-label="Pages">
      <div className="brand">
        <LogoMark size={38} />
        <div className="brand-text">
          <div className="brand-name glow">MORROWVANE</div>
          <div className="brand-plate">VESK EDITION</div>
          <div className="brand-line dim">v0.1 // LOCAL AI WREN</div>
        </div>
      </div>
      <div className="rule-row">
        <span className="rule dim">── WORKSPACE ──</span>
        <button
          type="button"
          className="btn ghost sm"
          title={state.editing ? "Finish editing the sidebar" : "Reorder, hide or add sidebar pages"}
          onClick={() => setEditing(!state.editing)}
        >
          {state.editing ? "DONE ✓" : "EDIT ✎"}
        </button>
      </div>
      {state.editing ? (
        <>
          <EditRows visible={visible} />
          {hidden.length > 0 && (
            <>
              <div className="rule dim">── HIDDEN ──</div>
              <ul className="nav-list hidden-list">
                {hidden.map((path) => (
                  <li key={path} className="nav-row edit">
                    <span className="nav-name muted">{navEntry(path).name}</span>
                    <button type="button" className="btn ghost sm" title="Add back to sidebar" onClick={() => changeSidebar((s) => show(s, path))}>
                      ＋ ADD
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
          <button type="button" className="btn ghost sm muted reset" onClick={resetSidebar}>
            ↺ RESET TO DEFAULT
          </button>
        </>
      ) : (
        <ol
          className="nav-list"
          onContextMenu={(e) => {
            e.preventDefault();
            setEditing(true);
          }}
        >
          {visible.map((path, i) => {
            const e = navEntry(path);
            const here = path === current;
            const label = `${e.name} (Ctrl/Cmd+${i + 1})`;
            return (
              <li key={path}>
                <Link
                  to={path}
                  className={`nav-row${here ? " current" : ""}`}
                  title={label}
                  aria-label={e.name}
                  aria-current={here ? "page" : undefined}
                >
                  <span className="pos dim num">{two(i + 1)}</span>
                  <span className="caret">{here ? "▸" : " "}</span>
                  <span className="nav-name">{e.name}</span>
                  <span className="badges">
                    <Badges path={path} />
                  </span>
                </Link>
              </li>
            );
          })}
        </ol>
      )}
      <RuntimeCard />
    </nav>
  );
}

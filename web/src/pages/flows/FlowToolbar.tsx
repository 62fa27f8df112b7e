// The toolbar over the canvas: the flow's name, describe, templates, the saved flows' menu, save,
// clear, history, the cloud note and run or stop.

import { useEffect, useState } from "react";
import { call, errorText } from "../../client/index";
import type { Flow, SavedFlow } from "./flowModel";

export function FlowToolbar({
  flow,
  setFlow,
  running,
  loaded,
  clouds,
  savedSay,
  setNotice,
  onDescribe,
  onTemplates,
  onOpenSaved,
  onSave,
  onClear,
  onHistory,
  onRun,
  onStop,
}: {
  flow: Flow;
  setFlow: (change: (f: Flow) => Flow) => void;
  running: boolean;
  loaded: boolean;
  clouds: string[];
  savedSay: string;
  setNotice: (text: string) => void;
  onDescribe: () => void;
  onTemplates: () => void;
  onOpenSaved: (s: SavedFlow) => void;
  onSave: () => void;
  onClear: () => void;
  onHistory: () => void;
  onRun: () => void;
  onStop: () => void;
}) {
  const [savedMenu, setSavedMenu] = useState<SavedFlow[] | null>(null);

  // A click anywhere else closes the saved flows' menu.
  useEffect(() => {
    const click = () => setSavedMenu(null);
    window.addEventListener("click", click);
    return () => window.removeEventListener("click", click);
  }, []);

  const loadSaved = async () => {
    try {
      setSavedMenu(await call<SavedFlow[]>("flow_saved_list"));
    } catch (e) {
      setSavedMenu([]);
      setNotice(errorText(e));
    }
  };
  const open = (s: SavedFlow) => {
    setSavedMenu(null);
    onOpenSaved(s);
  };
  const deleteSaved = async (s: SavedFlow) => {
    try {
      await call("flow_delete_saved", { file: s.file });
    } catch (e) {
      setNotice(errorText(e));
    }
    await loadSaved();
  };

  return (
    <div className="flows-toolbar">
      <span>&gt;</span>
      <input className="flows-name" aria-label="Flow name" placeholder="flow name" value={flow.name} onChange={(e) => setFlow((f) => ({ ...f, name: e.target.value }))} />
      <button disabled={running} onClick={onDescribe}>
        ✦ DESCRIBE
      </button>
      <button onClick={onTemplates}>TEMPLATES</button>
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
                  <button role="menuitem" onClick={() => open(s)}>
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
      <button onClick={onSave}>SAVE</button>
      {savedSay && <span className="flows-saved">{savedSay}</span>}
      <button disabled={running} onClick={onClear}>
        CLEAR
      </button>
      <button onClick={onHistory}>HISTORY</button>
      {clouds.length > 0 && (
        <span className="flows-cloud" title="These nodes send their text to a cloud provider">
          ☁ sent to {clouds.join(", ")}
        </span>
      )}
      {running ? (
        <button onClick={onStop}>■ STOP</button>
      ) : (
        <button onClick={onRun} disabled={!loaded || !flow.nodes.some((n) => n.kind === "start")}>
          [ ▶ RUN FLOW ]
        </button>
      )}
    </div>
  );
}

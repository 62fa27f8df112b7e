// Stand-in for the agents page until it comes: a project choice and its TERMINAL button.
import { useEffect, useState } from "react";
import { listProjects } from "../client/core";
import { keepProjectTerminal, setTerminalSelection, toggleProjectTerminal, terminalDock } from "./terminalDock";
import { useStore } from "../client/store";

export function AgentsTerminalStub() {
  const [projects, setProjects] = useState<{ id: string; path: string; name?: string }[]>([]);
  const project = useStore(terminalDock, (s) => s.project);
  useEffect(() => {
    void listProjects()
      .then((list) => setProjects(list as { id: string; path: string; name?: string }[]))
      .catch(() => setProjects([]));
  }, []);
  return (
    <div>
      <p className="coming">The agents page is coming.</p>
      <label>
        PROJECT{" "}
        <select
          value={project}
          onChange={(e) => {
            setTerminalSelection({ project: e.target.value });
            keepProjectTerminal(e.target.value);
          }}
        >
          <option value="">—</option>
          {projects.map((p) => (
            <option key={p.id} value={p.path}>
              {p.name ?? p.path}
            </option>
          ))}
        </select>
      </label>{" "}
      <button type="button" onClick={() => toggleProjectTerminal(project)}>
        TERMINAL
      </button>
    </div>
  );
}

import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../client/index";
import { addProject, listProjects, removeProject } from "../../client/core";
import type { Project } from "../../client/types";
import { Panel } from "../../ui/components";
import { ConfirmDialog } from "../../ui/Dialog";
import { pickFolder } from "../../ui/picker";
import { ago } from "../../ui/text";
import { useAlive } from "../useAlive";
import { ErrorBanner } from "../../ui/ErrorBanner";

export function ProjectsPage() {
  const [projects, setProjects] = useState<Project[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadedOnce, setLoadedOnce] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [confirm, setConfirm] = useState<Project | null>(null);
  const alive = useAlive();

  // A reload after a failed change keeps that failure on screen; otherwise a good load clears it.
  const load = useCallback(async (keepError = false) => {
    try {
      const list = await listProjects();
      if (!alive.current) return;
      setProjects(list);
      if (!keepError) setError("");
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) {
        setLoading(false);
        setLoadedOnce(true);
      }
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const add = async () => {
    setError("");
    setNotice("");
    let path: string | null;
    try {
      path = await pickFolder("Choose a project folder");
    } catch (e) {
      setError(`Could not add the folder: ${errorText(e)}`);
      return;
    }
    if (path === null || path.trim() === "") return;
    let failed = false;
    const before = new Set(projects.map((p) => p.id));
    try {
      // The back end answers the saved entry for a folder it already has.
      const got = await addProject(path.trim());
      if (alive.current && got && before.has(got.id)) setNotice(`${got.name} is already in the list (${got.path}).`);
    } catch (e) {
      failed = true;
      if (alive.current) setError(`Could not add the folder: ${errorText(e)}`);
    }
    await load(failed);
  };

  // A saved folder that moved: the new place is added and the old entry forgotten.
  const locate = async (p: Project) => {
    setError("");
    setNotice("");
    let path: string | null;
    try {
      path = await pickFolder(`Where is ${p.name} now?`);
    } catch (e) {
      setError(`Could not locate the folder: ${errorText(e)}`);
      return;
    }
    if (path === null || path.trim() === "") return;
    let failed = false;
    try {
      await addProject(path.trim());
      await removeProject(p.id);
    } catch (e) {
      failed = true;
      if (alive.current) setError(`Could not locate the folder: ${errorText(e)}`);
    }
    await load(failed);
  };

  const remove = async (p: Project) => {
    setConfirm(null);
    let failed = false;
    try {
      await removeProject(p.id);
    } catch (e) {
      failed = true;
      if (alive.current) setError(errorText(e));
    }
    await load(failed);
  };

  return (
    <div className="pg projects">
      <Panel accent="var(--mint)" className="projects-panel" labelledBy="projects-title">
        <div className="panel-head">
          <h2 className="frame-title" id="projects-title">
            ┤ PROJECTS<span className="dim"> · {projects.length}</span> ├
          </h2>
          <button type="button" className="btn sm" onClick={() => void add()}>
            + Add folder
          </button>
        </div>
        <ErrorBanner text={error} />
        {notice && (
          <div className="banner amber" role="status">
            {notice}
          </div>
        )}
        {projects.length > 0 ? (
          <table className="table">
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">Path</th>
                <th scope="col">Added</th>
                <th scope="col">
                  <span className="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {projects.map((p) => (
                <tr key={p.id}>
                  <td className="mint">{p.name}</td>
                  <td className="muted path" title={p.path}>
                    {p.path}
                    {p.found === false && <span className="chip amber"> Folder not found</span>}
                  </td>
                  <td className="dim num" title={p.added_at}>
                    {ago(p.added_at)}
                  </td>
                  <td className="actions">
                    {p.found === false && (
                      <button type="button" className="btn sm ghost" aria-label={`Locate ${p.name}`} onClick={() => void locate(p)}>
                        Locate…
                      </button>
                    )}
                    <button type="button" className="btn sm ghost red" aria-label={`Remove ${p.name}`} onClick={() => setConfirm(p)}>
                      Remove
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : (
          loadedOnce &&
          !loading && (
            <div className="empty-box">
              <div className="empty-frame dim">┌──────────────────────┐{"\n"}│  no project folders  │{"\n"}└──────────────────────┘</div>
              <p className="muted">Agents can only read and change files inside a project folder you add here. Nothing outside it is ever touched.</p>
              <button type="button" className="btn" onClick={() => void add()}>
                + Add your first folder
              </button>
            </div>
          )
        )}
      </Panel>
      {confirm && (
        <ConfirmDialog
          title={`Remove ${confirm.name}?`}
          body="Morrowvane forgets this folder, so agents can no longer work in it. Your files are not deleted."
          cancelLabel="Keep it"
          confirmLabel={`Remove ${confirm.name}`}
          onCancel={() => setConfirm(null)}
          onConfirm={() => void remove(confirm)}
        />
      )}
    </div>
  );
}

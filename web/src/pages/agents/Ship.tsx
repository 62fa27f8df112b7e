// What the user does with a finished run's output: open its folder, undo, review hunk by hunk,
// ship through a plan they confirm, and remove its branch copy.

import { useEffect, useId, useState } from "react";
import { canResume, loadThread, resumeAgent, workingRoot, type AgentSession } from "../../client/agents";
import { errorText } from "../../client/bridge";
import { call, phoneViewNow } from "../../client/index";
import { platformReveal } from "../../client/core";
import { ConfirmDialog } from "../../ui/Dialog";
import { useAlive } from "../useAlive";
import { DiffLines } from "./rows";
import { baseObjective } from "./timeline";
import { UndoConfirm } from "./RunView";

interface ShipRecord {
  commit_sha: string;
  branch: string;
  pushed_sha: string | null;
  pr_url: string | null;
  pr_number: number | null;
  pr_draft: boolean;
}

function RecordsLine({ records }: { records: ShipRecord[] }) {
  const pr = records.find((r) => r.pr_number);
  if (pr) {
    return (
      <div className="ag-records">
        PR #{pr.pr_number} <span className={pr.pr_draft ? "amber" : "mint"}>{pr.pr_draft ? "draft" : "ready"}</span>{" "}
        {pr.pr_url && (
          <a href={pr.pr_url} target="_blank" rel="noreferrer">
            OPEN
          </a>
        )}
      </div>
    );
  }
  const last = records[records.length - 1];
  if (!last) return null;
  return (
    <div className="ag-records">
      Shipped {last.commit_sha.slice(0, 8)} on {last.branch}
      {last.pushed_sha ? " and pushed it" : ""}.
    </div>
  );
}

export function ResultActions({ s, onSelect, onReview }: { s: AgentSession; onSelect: (id: string) => void; onReview: () => void }) {
  const alive = useAlive();
  const id = s.summary.id;
  const [isRepo, setIsRepo] = useState(false);
  const [records, setRecords] = useState<ShipRecord[]>([]);
  const [message, setMessage] = useState("");
  const [dirty, setDirty] = useState(false);
  const [forceAsk, setForceAsk] = useState(false);
  const [undo, setUndo] = useState(false);
  const [ship, setShip] = useState(false);
  const copy = s.thread;
  const removed = !!copy?.removed;

  const readRecords = () =>
    call<ShipRecord[]>("ship_records", { runId: id }).then(
      (r) => alive.current && setRecords(Array.isArray(r) ? r : []),
      () => {},
    );
  useEffect(() => {
    void call<boolean>("ship_is_repo", { projectPath: s.summary.project_path, runId: id }).then(
      (r) => alive.current && setIsRepo(r === true),
      () => alive.current && setIsRepo(false),
    );
    void readRecords();
    setMessage("");
    setDirty(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  const remove = async (force: boolean) => {
    try {
      const r = await call<{ removed: boolean; dirty: boolean; message: string }>("thread_remove", { runId: id, force });
      if (!alive.current) return;
      setMessage(r.message);
      setDirty(r.dirty && !r.removed);
    } catch (e) {
      if (alive.current) setMessage(errorText(e));
    }
    await loadThread(id, true);
  };

  const phone = phoneViewNow();
  return (
    <div className="ag-result-actions">
      <div className="ag-actions">
        {!phone && (
          <button
            type="button"
            className="btn ghost"
            onClick={() => void platformReveal(workingRoot(s)).catch((e) => alive.current && setMessage(`Could not open the folder: ${errorText(e)}`))}
          >
            OPEN FOLDER
          </button>
        )}
        {s.changed.length > 0 && !phone && (
          <button type="button" className="btn ghost" onClick={() => setUndo(true)}>
            ⟲ UNDO ALL
          </button>
        )}
        {canResume(s) && (
          <button type="button" className="btn" onClick={() => void resumeAgent(id).then((n) => n && onSelect(n))}>
            ↻ RESUME
          </button>
        )}
        {isRepo && !removed && (
          <>
            <button type="button" className="btn ghost" onClick={onReview}>
              REVIEW CHANGES
            </button>
            <button type="button" className="btn violet" onClick={() => setShip(true)}>
              SHIP
            </button>
          </>
        )}
      </div>
      {copy && (
        <div className="ag-copy">
          <span className="chip" title={removed ? "This copy was removed; the branch is still in your repository." : `Working copy: ${copy.root}`}>
            ⎇ {String(copy.branch ?? "")}
            {removed ? " · copy removed" : ""}
          </span>
          <p className="hint">This run worked in its own copy on branch {String(copy.branch ?? "")}; your folder was not touched. Ship opens a pull request from it.</p>
          {!removed && (
            <button type="button" className="btn ghost" title="Delete the working copy. The branch stays in your repository." onClick={() => void remove(false)}>
              REMOVE COPY
            </button>
          )}
          {dirty && !removed && (
            <button type="button" className="btn red" onClick={() => setForceAsk(true)}>
              REMOVE ANYWAY
            </button>
          )}
        </div>
      )}
      {message && <p className="hint">{message}</p>}
      <RecordsLine records={records} />
      {undo && <UndoConfirm id={id} onClose={() => setUndo(false)} />}
      {forceAsk && (
        <ConfirmDialog
          title="Remove the copy anyway?"
          body="The copy has changes that were not shipped."
          confirmLabel="CONFIRM: DELETE THE COPY AND ITS UNSHIPPED CHANGES"
          cancelLabel="CANCEL"
          onCancel={() => setForceAsk(false)}
          onConfirm={() => {
            setForceAsk(false);
            void remove(true);
          }}
        />
      )}
      {ship && (
        <ShipDialog
          source={{ project_path: s.summary.project_path, run_id: id, hint_paths: [], task: baseObjective(s.summary.objective) }}
          onClose={() => {
            setShip(false);
            void readRecords();
          }}
          onShipped={() => void readRecords()}
        />
      )}
    </div>
  );
}

// ---- review -------------------------------------------------------------------------------------

interface Hunk {
  id: number;
  hash: string;
  header: string;
  new_start: number;
  lines: { kind: string; text: string }[];
}
interface ReviewFile {
  path: string;
  kind: string;
  binary: boolean;
  hunks: Hunk[];
}
interface ReviewList {
  files: ReviewFile[];
  in_place: boolean;
  note: string | null;
}

const KIND_TEXT: Record<string, string> = { untracked: "new", added: "new", modified: "changed", deleted: "deleted" };

const hunkText = (h: Hunk) => [h.header, ...h.lines.map((l) => `${l.kind}${l.text}`)].join("\n");

export function ReviewPanel({ s, onClose, onAsk }: { s: AgentSession; onClose: () => void; onAsk: (text: string) => void }) {
  const alive = useAlive();
  const id = s.summary.id;
  const [list, setList] = useState<ReviewList | null>(null);
  const [busy, setBusy] = useState(false);
  const [banner, setBanner] = useState("");
  const [said, setSaid] = useState("");
  const [confirm, setConfirm] = useState<{ file: string; hunk: Hunk } | null>(null);
  const [asking, setAsking] = useState<{ file: string; hunk: Hunk } | null>(null);
  const [note, setNote] = useState("");

  const read = async () => {
    try {
      const l = await call<ReviewList>("review_hunks", { runId: id });
      if (alive.current) setList(l);
    } catch (e) {
      if (alive.current) {
        setBanner(errorText(e));
        setList({ files: [], in_place: false, note: null });
      }
    }
  };
  useEffect(() => {
    void read();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  const undoHunk = async (file: string, hunk: Hunk, confirmDelete: boolean) => {
    if (busy) return;
    setBusy(true);
    setBanner("");
    try {
      const r = await call<{ path: string; deleted_file: boolean }>("review_undo_hunk", { runId: id, file, hunkId: hunk.id, hunkHash: hunk.hash, confirmDelete });
      if (alive.current) setSaid(r.deleted_file ? `Deleted ${r.path}.` : `Undid that hunk in ${r.path}.`);
      void loadThread(id, true);
    } catch (e) {
      const t = errorText(e);
      if (!alive.current) return;
      if (/Confirm to delete/i.test(t)) setConfirm({ file, hunk });
      else setBanner(t);
    }
    await read();
    if (alive.current) setBusy(false);
  };

  return (
    <div className="modal-back" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog panel ag-review" role="dialog" aria-modal="true" aria-label="REVIEW CHANGES">
        <div className="ag-dialog-head">
          <h2 className="dialog-title">REVIEW CHANGES</h2>
          <button type="button" className="btn ghost" onClick={onClose}>
            CLOSE
          </button>
        </div>
        <p className="hint">Each change is kept unless you undo it. UNDO HUNK reverses only that hunk in your working tree.</p>
        {banner && (
          <p className="error-line" role="alert">
            {banner}
          </p>
        )}
        {said && <p className="mint">{said}</p>}
        {list === null ? (
          <p className="hint">Reading the changes…</p>
        ) : list.files.length === 0 ? (
          <p className="hint">{list.note || "No changes to review."}</p>
        ) : (
          list.files.map((f) => (
            <div key={f.path} className="ag-rv-file" aria-label={f.path}>
              <div>
                <b>{f.path}</b> <span className="chip">{KIND_TEXT[f.kind] ?? f.kind}</span>
              </div>
              {list.in_place && <p className="hint">Changes in this file since your last commit (may include your own edits).</p>}
              {f.binary && <p className="hint">Binary or very large file: not shown as hunks.</p>}
              {f.hunks.map((h) => (
                <div key={h.id} className="ag-rv-hunk">
                  <DiffLines text={hunkText(h)} />
                  <div className="ag-actions">
                    <button type="button" className="btn ghost" title="Kept by default: nothing happens">
                      ✓ KEEP
                    </button>
                    <button type="button" className="btn ghost red" disabled={busy} onClick={() => void undoHunk(f.path, h, false)}>
                      ✗ UNDO HUNK
                    </button>
                    <button
                      type="button"
                      className="btn ghost"
                      onClick={() => {
                        setAsking({ file: f.path, hunk: h });
                        setNote("");
                      }}
                    >
                      ASK FOR CHANGE
                    </button>
                  </div>
                  {asking?.hunk === h && (
                    <div className="ag-ask-change">
                      <textarea className="field" aria-label="What should change here?" placeholder="What should change here?" value={note} onChange={(e) => setNote(e.currentTarget.value)} />
                      <button
                        type="button"
                        className="btn"
                        disabled={!note.trim()}
                        onClick={() => onAsk(`In ${f.path} around line ${h.new_start}: ${note.trim()}\n\n\`\`\`diff\n${hunkText(h)}\n\`\`\``)}
                      >
                        ADD TO FOLLOW-UP
                      </button>
                      <p className="hint">This only fills the follow-up box. Nothing is sent until you press SEND.</p>
                    </div>
                  )}
                </div>
              ))}
            </div>
          ))
        )}
      </div>
      {confirm && (
        <ConfirmDialog
          title={`Delete ${confirm.file}?`}
          body="Undoing this file's only hunk deletes it from your working tree."
          confirmLabel="DELETE FILE"
          cancelLabel="CANCEL"
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const c = confirm;
            setConfirm(null);
            void undoHunk(c.file, c.hunk, true);
          }}
        />
      )}
    </div>
  );
}

// ---- ship ---------------------------------------------------------------------------------------

export interface ShipSource {
  project_path: string;
  run_id: string | null;
  hint_paths: string[];
  task: string | null;
}

interface ShipInfo {
  root: string;
  branch: string | null;
  default_branch: string;
  suggested_branch: string;
  remote: { display: string; url: string } | null;
  gh: { installed: boolean; authed: boolean; hint: string | null } | null;
  files: { path: string; kind: string; from_run: boolean; staged: boolean }[];
  recorded: boolean;
  bases: string[];
  amend: { sha: string; subject: string } | null;
  repo: string | null;
  text_model: string | null;
  text_model_cloud: boolean;
  existing_pr: { base: string; is_draft: boolean } | null;
  records: ShipRecord[];
}

interface Plan {
  summary: string;
  files: string[];
  force_with_lease: boolean;
  pr: string;
  hash: string;
  [k: string]: unknown;
}

interface ShipResult {
  steps: { name: string; state: string; detail: string }[];
  error: string | null;
  pr: { number: number; url: string; is_draft: boolean } | null;
}

type Action = "commit" | "push" | "pr";

const STEP_NAME: Record<string, string> = { commit: "Committed", push: "Pushed", pr: "Pull request" };

export interface ShipForm {
  info: ShipInfo | null;
  ticked: string[];
  amend: boolean;
  message: string;
  branch: string;
  base: string;
  prTitle: string;
}

/** Why a ship button is off, by the first rule that fails; empty when it may be pressed. */
export function shipBlocker(f: ShipForm, action: Action): string {
  const i = f.info;
  if (!i) return "Still reading the repository.";
  if (f.ticked.length === 0 && !f.amend) return "Tick at least one file.";
  if (!f.message.trim()) return "Write a commit message.";
  if (!f.branch.trim()) return "Pick a branch.";
  if (action === "commit") return "";
  if (!i.remote) return "This repository has no remote named origin, so it cannot be pushed.";
  if (action === "push") return "";
  if (!i.repo) return "Origin is not a GitHub-style address (https://github.com/owner/repo), so pull requests are off. COMMIT and COMMIT + PUSH still work.";
  if (!i.gh?.installed) return `GitHub CLI (gh) is not installed. Run: ${i.gh?.hint || "sudo apt install gh"}`;
  if (!i.gh.authed) return `GitHub CLI is not signed in. Run: ${i.gh.hint || "gh auth login"}`;
  if (!f.prTitle.trim()) return "Write a PR title.";
  if (!f.base.trim()) return "Pick a base branch.";
  if (f.base.trim() === f.branch.trim()) return "The base is the same as the branch.";
  return "";
}

export function ShipDialog({ source, onClose, onShipped }: { source: ShipSource; onClose: () => void; onShipped: () => void }) {
  const alive = useAlive();
  const ids = useId();
  const [info, setInfo] = useState<ShipInfo | null>(null);
  const [banner, setBanner] = useState("");
  const [ticked, setTicked] = useState<string[]>([]);
  const [branch, setBranch] = useState("");
  const [base, setBase] = useState("");
  const [draft, setDraft] = useState(false);
  const [amend, setAmend] = useState(false);
  const [message, setMessage] = useState("");
  const [prTitle, setPrTitle] = useState("");
  const [prBody, setPrBody] = useState("");
  const [plan, setPlan] = useState<{ plan: Plan; action: Action } | null>(null);
  const [working, setWorking] = useState(false);
  const [result, setResult] = useState<ShipResult | null>(null);
  const [diffs, setDiffs] = useState<Record<string, string | null>>({});
  const [writing, setWriting] = useState(false);

  const redraft = async (files: string[], useModel: boolean) => {
    try {
      const d = await call<{ commit_message: string; pr_title: string; pr_body: string }>("ship_draft", { source, files, useModel });
      if (!alive.current) return;
      setMessage(d.commit_message);
      setPrTitle(d.pr_title);
      setPrBody(d.pr_body);
    } catch (e) {
      if (alive.current) setBanner(`Could not write the text: ${errorText(e)}`);
    }
  };

  const readInfo = async (withBranch: string | null, keep: string[] | null, keepAll = false) => {
    try {
      const i = await call<ShipInfo>("ship_info", { source: withBranch ? { ...source, branch: withBranch } : source });
      if (!alive.current) return;
      setInfo(i);
      if (keep) {
        setTicked(keepAll ? keep : keep.filter((p) => i.files.some((f) => f.path === p)));
      } else {
        const t = i.recorded ? i.files.filter((f) => f.from_run && f.kind !== "conflict").map((f) => f.path) : [];
        setTicked(t);
        setBranch(i.suggested_branch);
        await redraft(t, false);
      }
      setBase(i.existing_pr?.base ?? (keep ? base : i.default_branch));
      setDraft(i.existing_pr?.is_draft ?? (keep ? draft : false));
    } catch (e) {
      if (alive.current) setBanner(errorText(e));
    }
  };
  useEffect(() => {
    void readInfo(null, null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !working && !plan) onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [working, plan, onClose]);

  const form: ShipForm = { info, ticked, amend, message, branch, base, prTitle };
  const request = (action: Action) => ({
    project_path: source.project_path,
    run_id: source.run_id,
    files: ticked,
    branch: branch.trim(),
    base: base.trim(),
    message,
    pr_title: prTitle,
    pr_body: prBody,
    draft,
    action,
    amend,
  });

  const askPlan = async (action: Action) => {
    setWorking(true);
    setBanner("");
    try {
      const p = await call<Plan>("ship_plan", { req: request(action) });
      if (alive.current) setPlan({ plan: p, action });
    } catch (e) {
      if (alive.current) setBanner(errorText(e));
    } finally {
      if (alive.current) setWorking(false);
    }
  };

  const execute = async () => {
    if (!plan) return;
    setWorking(true);
    setBanner("");
    try {
      const r = await call<ShipResult>("ship_execute", { req: request(plan.action), plan: plan.plan, shownHash: plan.plan.hash });
      if (!alive.current) return;
      setResult(r);
      setPlan(null);
      if (!r.error) onShipped();
      // After a partial ship the same request carries on, so its files stay ticked even when
      // the commit took them out of the changed list.
      await readInfo(branch.trim(), ticked, !!r.error);
    } catch (e) {
      if (alive.current) setBanner(errorText(e));
    } finally {
      if (alive.current) setWorking(false);
    }
  };

  const showDiff = async (path: string) => {
    if (path in diffs) {
      setDiffs((d) => {
        const n = { ...d };
        delete n[path];
        return n;
      });
      return;
    }
    setDiffs((d) => ({ ...d, [path]: null }));
    try {
      const t = await call<string>("ship_diff", { projectPath: source.project_path, path, runId: source.run_id });
      if (alive.current) setDiffs((d) => ({ ...d, [path]: String(t).split("\n").slice(0, 800).join("\n") }));
    } catch (e) {
      if (alive.current) setDiffs((d) => ({ ...d, [path]: errorText(e) }));
    }
  };

  const fromRun = info?.files.filter((f) => f.from_run || !info.recorded) ?? [];
  const others = info?.recorded ? info.files.filter((f) => !f.from_run) : [];
  const hasPr = !!info?.existing_pr;
  const labels: Record<Action, string> = { commit: "COMMIT", push: "COMMIT + PUSH", pr: hasPr ? "COMMIT + PUSH + UPDATE PR" : "COMMIT + PUSH + OPEN PR" };
  const gh = info?.gh;

  const fileRow = (f: ShipInfo["files"][number]) => (
    <li key={f.path}>
      <label className="check">
        <input
          type="checkbox"
          disabled={f.kind === "conflict"}
          checked={ticked.includes(f.path)}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            setTicked((t) => (on ? [...t, f.path] : t.filter((p) => p !== f.path)));
          }}
        />
        {f.path}
      </label>{" "}
      <span className="chip">{KIND_TEXT[f.kind] ?? f.kind}</span> {f.staged && <span className="chip">staged</span>}
      <button type="button" className="btn ghost" onClick={() => void showDiff(f.path)}>
        {f.path in diffs ? "▾ HIDE DIFF" : "▸ DIFF"}
      </button>
      {diffs[f.path] !== undefined && diffs[f.path] !== null && <DiffLines text={diffs[f.path] as string} />}
    </li>
  );

  return (
    <div className="modal-back" onMouseDown={(e) => e.target === e.currentTarget && !working && !plan && onClose()}>
      <div className="dialog panel ag-ship" role="dialog" aria-modal="true" aria-label="SHIP">
        <div className="ag-dialog-head">
          <h2 className="dialog-title">SHIP</h2>
          <span className="hint">REVIEW</span>
          <button type="button" className="btn ghost" disabled={working} onClick={onClose}>
            CLOSE
          </button>
        </div>
        {banner && (
          <p className="error-line" role="alert">
            {banner}
          </p>
        )}
        {!info ? (
          <p className="hint">Reading the repository…</p>
        ) : (
          <>
            <p className="hint ag-facts">
              Repo {info.root} · Branch {info.branch ?? "detached HEAD"} · Remote {info.remote?.display ?? "none"}
            </p>
            {info.remote && gh && (!gh.installed || !gh.authed) && (
              <p className="hint amber">
                {gh.installed ? "GitHub CLI is not signed in." : "GitHub CLI (gh) is not installed."} To open pull requests, run{" "}
                {gh.hint || (gh.installed ? "gh auth login" : "sudo apt install gh")} in a terminal. COMMIT and COMMIT + PUSH still work.
              </p>
            )}
            <div className="eyebrow">FILES THIS RUN CHANGED</div>
            {!info.recorded && <p className="hint">The run did not record which files it changed, so nothing is ticked. Tick what you want to ship.</p>}
            {info.files.length === 0 && <p className="hint">No changed files found in this run.</p>}
            <ul className="ag-ship-files">{fromRun.map(fileRow)}</ul>
            {others.length > 0 && (
              <>
                <div className="eyebrow">NOT FROM THIS RUN</div>
                <ul className="ag-ship-files">{others.map(fileRow)}</ul>
              </>
            )}
            <label className="label" htmlFor={`${ids}-msg`}>
              COMMIT MESSAGE
            </label>
            <textarea id={`${ids}-msg`} className="field" rows={3} value={message} onChange={(e) => setMessage(e.currentTarget.value)} />
            <label className="label" htmlFor={`${ids}-t`}>
              PR TITLE
            </label>
            <input id={`${ids}-t`} className="field" value={prTitle} onChange={(e) => setPrTitle(e.currentTarget.value)} />
            <label className="label" htmlFor={`${ids}-b`}>
              PR BODY
            </label>
            <textarea id={`${ids}-b`} className="field" rows={3} value={prBody} onChange={(e) => setPrBody(e.currentTarget.value)} />
            <div className="ag-actions">
              <button type="button" className="btn ghost" disabled={writing} onClick={() => void redraft(ticked, false)}>
                ↻ TEMPLATE
              </button>
              {phoneViewNow() ? (
                <span className="hint">Nothing is sent to a model from the phone. Use WRITE WITH AI on the computer for model-written text.</span>
              ) : (
                <>
                  <button
                    type="button"
                    className="btn ghost"
                    disabled={writing || !info.text_model || ticked.length === 0}
                    title={info.text_model ? `Sends the diff (up to 6 KB, without keys or .env files) to ${info.text_model}` : "No model is set up"}
                    onClick={() => {
                      setWriting(true);
                      void redraft(ticked, true).finally(() => alive.current && setWriting(false));
                    }}
                  >
                    {writing ? "WRITING…" : "WRITE WITH AI"}
                  </button>
                  <span className="hint">
                    {info.text_model
                      ? `Sends the diff to ${info.text_model} (${info.text_model_cloud ? "a cloud provider" : "on this computer"}). Keys and .env files are left out.`
                      : "No model is set up, so the template is all there is."}
                  </span>
                </>
              )}
            </div>
            <label className="label" htmlFor={`${ids}-br`}>
              BRANCH
            </label>
            <input id={`${ids}-br`} className="field" value={branch} onChange={(e) => setBranch(e.currentTarget.value)} />
            {branch.trim() && branch.trim() !== info.branch && <p className="hint">A new branch. Your changes come with you to it.</p>}
            <label className="label" htmlFor={`${ids}-base`}>
              PR BASE
            </label>
            <input id={`${ids}-base`} className="field" list={`${ids}-bases`} value={base} onChange={(e) => setBase(e.currentTarget.value)} />
            <datalist id={`${ids}-bases`}>
              {(info.bases ?? []).map((b) => (
                <option key={b} value={b} />
              ))}
            </datalist>
            <label className="check">
              <input type="checkbox" checked={draft} onChange={(e) => setDraft(e.currentTarget.checked)} /> Open it as a draft
            </label>
            {info.amend && branch.trim() === info.branch && (
              <label className="check">
                <input type="checkbox" checked={amend} onChange={(e) => setAmend(e.currentTarget.checked)} /> Amend the last commit ({info.amend.sha}: {info.amend.subject}). Pushing then replaces it on GitHub.
              </label>
            )}
            {info.records?.length > 0 && (
              <p className="hint">
                Earlier ships from this run:{" "}
                {info.records.map((r) => `${r.commit_sha.slice(0, 8)} on ${r.branch}${r.pr_number ? ` (PR #${r.pr_number})` : r.pushed_sha ? " (pushed)" : ""}`).join(" · ")}
              </p>
            )}
            <div className="ag-actions">
              {(["commit", "push", "pr"] as const).map((a) => {
                const why = shipBlocker(form, a);
                return (
                  <button key={a} type="button" className="btn" disabled={!!why || working} title={why || undefined} onClick={() => void askPlan(a)}>
                    {labels[a]}
                  </button>
                );
              })}
            </div>
            {result && (
              <div className="ag-ship-result" aria-label="Ship steps">
                {result.steps.map((st, i) => (
                  <div key={i} className={st.state === "failed" ? "red" : "mint"}>
                    {st.state === "failed" ? "✗" : "✓"} {STEP_NAME[st.name] ?? st.name}
                    {st.state === "skipped" ? " (already done)" : ""} {st.state === "failed" ? <pre>{st.detail}</pre> : <span className="dim">{st.detail}</span>}
                  </div>
                ))}
                {result.error && <p className="hint amber">What worked is kept. Fix the problem above, then press the same button again: it carries on without committing twice.</p>}
                {result.pr && (
                  <div>
                    PR #{result.pr.number} {result.pr.is_draft ? "draft" : "ready"}{" "}
                    <a href={result.pr.url} target="_blank" rel="noreferrer">
                      OPEN
                    </a>
                  </div>
                )}
              </div>
            )}
          </>
        )}
      </div>
      {plan && (
        <div className="modal-back">
          <div className="dialog panel" role="alertdialog" aria-modal="true" aria-label="Confirm ship">
            <h2 className="dialog-title">
              {plan.action === "commit"
                ? "Commit this?"
                : plan.action === "push"
                  ? "Commit and push this?"
                  : plan.plan.pr === "update"
                    ? "Commit, push and update the PR?"
                    : "Commit, push and open a PR?"}
            </h2>
            <p className="dialog-body">{plan.plan.summary}</p>
            {plan.plan.force_with_lease && (
              <p className="hint amber">This is a force push: it replaces the commit on GitHub. It only goes through if the remote branch is still exactly the one you saw.</p>
            )}
            <ul className="ag-files">{plan.plan.files.map((f) => <li key={f}>{f}</li>)}</ul>
            <div className="dialog-actions">
              <button type="button" className="btn ghost muted" disabled={working} onClick={() => setPlan(null)}>
                CANCEL
              </button>
              <button type="button" className="btn" disabled={working} onClick={() => void execute()}>
                {working ? "WORKING…" : plan.action === "commit" ? "COMMIT" : plan.action === "push" ? "COMMIT + PUSH" : plan.plan.pr === "update" ? "UPDATE PR" : "OPEN PR"}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

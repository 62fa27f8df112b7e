// Shipping a run's changes: pick the files, write the texts, and commit, push or open a pull
// request through a plan the user confirms.

import { useEffect, useId, useState } from "react";
import { errorText } from "../../client/bridge";
import { call, phoneViewNow } from "../../client/index";
import { ModalBox } from "../../ui/Dialog";
import { useAlive } from "../useAlive";
import { DiffLines } from "./rows";
import { planWords, remoteName, shipBlocker, ticksAfterRead, STEP_NAME, KIND_TEXT, type ShipInfo, type Plan, type ShipResult, type Action, type ShipForm, type ShipSource, type UnpushedRecord } from "./shipModel";

type Request = ReturnType<typeof shipRequest>;

function shipRequest(source: ShipSource, f: { ticked: string[]; branch: string; base: string; message: string; prTitle: string; prBody: string; draft: boolean; amend: boolean }, action: Action) {
  return {
    project_path: source.project_path,
    run_id: source.run_id,
    files: f.ticked,
    branch: f.branch.trim(),
    base: f.base.trim(),
    message: f.message,
    pr_title: f.prTitle,
    pr_body: f.prBody,
    draft: f.draft,
    action,
    amend: f.amend,
  };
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
  const [plan, setPlan] = useState<{ plan: Plan; action: Action; req: Request } | null>(null);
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
      const t = ticksAfterRead(i, keep, keepAll);
      setTicked(t);
      if (!keep) {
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

  const form: ShipForm = { info, ticked, amend, message, branch, base, prTitle };
  const request = (action: Action) => shipRequest(source, { ticked, branch, base, message, prTitle, prBody, draft, amend }, action);
  // The commit a refused push left behind is pushed with its own files, branch and message, so
  // the plan keeps that commit instead of making another.
  const pushAgain = (u: UnpushedRecord) => shipRequest(source, { ticked: u.files, branch: u.branch, base, message: u.message, prTitle, prBody, draft, amend: false }, "push");

  const askPlan = async (action: Action, req: Request = request(action)) => {
    setWorking(true);
    setBanner("");
    try {
      const p = await call<Plan>("ship_plan", { req });
      if (alive.current) setPlan({ plan: p, action, req });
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
      const r = await call<ShipResult>("ship_execute", { req: plan.req, plan: plan.plan, shownHash: plan.plan.hash });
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
  const unpushed = info?.unpushed ?? null;
  // What stopped the last ship, at the top where it is seen: the kept refusal of a commit not yet
  // pushed, or the failed step of this dialog's own attempt.
  const stopped = unpushed?.push_error ?? (result?.error && !unpushed ? result.error : null);
  const words = (p: { plan: Plan; action: Action }) => planWords(p.action, p.plan.pr, p.plan.commit !== false);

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
      <ModalBox onCancel={() => !working && onClose()} className="dialog panel ag-ship" role="dialog" aria-modal="true" aria-label="SHIP">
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
            {unpushed && (
              <div className="ag-ship-unpushed" role="status" aria-label="Not pushed yet">
                <div>
                  <span className="mint">✓ Committed</span> {unpushed.commit_sha.slice(0, 8)} on {unpushed.branch} <span className="red">✗ Not pushed yet</span>
                </div>
                {stopped && <pre className="ag-ship-refusal">{stopped}</pre>}
                <div className="ag-actions">
                  <button type="button" className="btn" disabled={working || !info.remote} title={info.remote ? undefined : "This repository has no remote named origin, so it cannot be pushed."} onClick={() => void askPlan("push", pushAgain(unpushed))}>
                    PUSH
                  </button>
                  <span className="hint">Pushes that commit again; nothing is committed twice.</span>
                </div>
              </div>
            )}
            {!unpushed && stopped && <pre className="ag-ship-refusal" role="alert">{stopped}</pre>}
            <div className="eyebrow">FILES THIS RUN CHANGED</div>
            {info.files.length > 0 && !info.recorded && <p className="hint">The run did not record which files it changed, so nothing is ticked. Tick what you want to ship.</p>}
            {fromRun.length === 0 && (
              <p className="hint">
                {unpushed
                  ? `Nothing left to commit: this run's changes are in commit ${unpushed.commit_sha.slice(0, 8)}.`
                  : (result && !result.error) || (info.records?.length ?? 0) > 0
                    ? "Shipped: nothing of this run is left to commit."
                    : "No changed files found in this run."}
              </p>
            )}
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
                <input type="checkbox" checked={amend} onChange={(e) => setAmend(e.currentTarget.checked)} /> Amend the last commit ({info.amend.sha}: {info.amend.subject}).{info.remote ? ` Pushing then replaces it on ${remoteName(info)}.` : ""}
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
      </ModalBox>
      {plan && (
        <div className="modal-back">
          <ModalBox onCancel={() => !working && setPlan(null)} className="dialog panel" role="alertdialog" aria-modal="true" aria-label="Confirm ship">
            <h2 className="dialog-title">{words(plan).question}</h2>
            <p className="dialog-body">{plan.plan.summary}</p>
            {plan.plan.force_with_lease && (
              <p className="hint amber">This is a force push: it replaces the commit on {info ? remoteName(info) : "GitHub"}. It only goes through if the remote branch is still exactly the one you saw.</p>
            )}
            <ul className="ag-files">{plan.plan.files.map((f) => <li key={f}>{f}</li>)}</ul>
            <div className="dialog-actions">
              <button type="button" className="btn ghost muted" disabled={working} onClick={() => setPlan(null)}>
                CANCEL
              </button>
              <button type="button" className="btn" disabled={working} onClick={() => void execute()}>
                {working ? "WORKING…" : words(plan).button}
              </button>
            </div>
          </ModalBox>
        </div>
      )}
    </div>
  );
}

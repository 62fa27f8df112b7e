// The AGENTS mode of the arena: one objective for two or three agents, each in its own git
// worktree of the project; their diffs, verify results, time and cost side by side; one accepted
// into the project or all discarded.

import { useEffect, useMemo, useState } from "react";
import { call, errorText } from "../../client/index";
import { useStore } from "../../client/store";
import type { Project } from "../../client/types";
import { ConfirmDialog } from "../../ui/Dialog";
import { Panel } from "../../ui/components";
import { ModelSelect } from "../../ui/ModelSelect";
import { StagePips } from "../../ui/StagePips";
import { modelDisplayName } from "../../ui/text";
import { ShipDialog } from "../agents/Ship";
import { type LabModel, loadLabModels } from "../lab/labModels";
import { shortDate } from "../lab/labView";
import { useAlive } from "../useAlive";
import {
  type AgentArenaRecord,
  type AgentContender,
  agentArena,
  acceptContender,
  canAccept,
  canRun,
  costText,
  discardArena,
  durationText,
  HARNESS_NAMES,
  harnessName,
  loadDefaultArenaModel,
  patchLines,
  refreshArenas,
  runArena,
  stopArena,
} from "./agentArena";
import { countOf } from "../../client/format";

const STATUS_COLOUR: Record<string, string> = {
  waiting: "dim",
  running: "cyan",
  done: "mint",
  failed: "red",
  timeout: "amber",
  error: "red",
  stopped: "amber",
};

const stateColour = (s: string) => (s === "accepted" ? "mint" : s === "running" ? "cyan" : s === "discarded" ? "dim" : "amber");
const folderName = (p: string) => p.split("/").filter(Boolean).pop() ?? p;

export function AgentArena() {
  const alive = useAlive();
  const s = useStore(agentArena);
  const [projects, setProjects] = useState<Project[]>([]);
  const [models, setModels] = useState<LabModel[]>([]);
  const [installed, setInstalled] = useState<Record<string, boolean>>({});
  const [defaultModel, setDefaultModel] = useState("");
  const [asking, setAsking] = useState<{ kind: "accept"; n: number } | { kind: "discard" } | null>(null);
  const locals = models.filter((m) => !m.cloud);
  const choices = useMemo(() => models.map((m) => m.entry), [models]);

  useEffect(() => {
    void (async () => {
      const ps = await call<Project[]>("list_projects").catch(() => [] as Project[]);
      const ms = await loadLabModels().catch(() => [] as LabModel[]);
      const hs = await call<{ harness: string; installed: boolean }[]>("agent_harnesses").catch(() => []);
      const dflt = await loadDefaultArenaModel(ms);
      if (!alive.current) return;
      setProjects(ps);
      setModels(ms);
      setInstalled(Object.fromEntries(hs.map((h) => [h.harness, h.installed])));
      setDefaultModel(dflt);
      const st = agentArena.get();
      agentArena.patch({
        project: st.project || ps[0]?.path || "",
        rows: st.rows.map((r) => (r.harness === "wren" && !r.model ? { ...r, model: dflt } : r)),
      });
      await refreshArenas();
    })();
  }, [alive]);

  useEffect(() => {
    if (!s.active) return;
    const t = window.setInterval(() => void refreshArenas(), 3000);
    return () => window.clearInterval(t);
  }, [s.active]);

  const isInstalled = (h: string) => h === "wren" || installed[h] !== false;
  const busy = s.active !== "" || s.starting;
  const setRow = (i: number, patch: Partial<{ harness: string; model: string }>) =>
    agentArena.patch({
      rows: s.rows.map((r, k) => {
        if (k !== i) return r;
        const next = { ...r, ...patch };
        if (patch.harness && patch.harness !== "wren") next.model = patch.harness === "gemini" || next.model.includes("::") ? "" : next.model;
        if (patch.harness === "wren" && !next.model) next.model = locals[0]?.id ?? "";
        return next;
      }),
    });
  const isLocalRow = (r: { harness: string; model: string }) => (r.harness === "wren" ? !r.model.includes("::") : r.model !== "");
  const cloudNames = [
    ...new Set(
      s.rows.flatMap((r) => {
        if (r.harness !== "wren") return r.model === "" ? ["the signed-in account(s)"] : [];
        const m = models.find((x) => x.id === r.model);
        return m?.cloud ? [m.provider] : [];
      }),
    ),
  ];
  const viewed = s.list.find((a) => a.id === s.viewed);

  return (
    <>
      {s.error && <p className="banner">{s.error}</p>}
      <Panel title="AGENT ARENA" accent="var(--violet)">
        <label className="arena-field">
          Project (a git repository)
          <select aria-label="Project" value={s.project} disabled={busy} onChange={(e) => agentArena.patch({ project: e.target.value })}>
            {projects.length === 0 && <option value="">no projects (add one on the Projects page)</option>}
            {projects.map((p) => (
              <option key={p.id} value={p.path}>
                {p.name} — {p.path}
              </option>
            ))}
          </select>
        </label>
        <textarea
          className="field arena-prompt"
          aria-label="Objective"
          placeholder="One objective, given to every contender…"
          value={s.objective}
          disabled={busy}
          onChange={(e) => agentArena.patch({ objective: e.target.value })}
        />
        <div className="arena-picks">
          <span className="dim">Contenders · {s.rows.length} of 2–3</span>
          {s.rows.map((r, i) => (
            <div key={i} className="arena-pick">
              <select aria-label={`Harness ${i + 1}`} value={r.harness} disabled={busy} onChange={(e) => setRow(i, { harness: e.target.value })}>
                {Object.entries(HARNESS_NAMES).map(([id, name]) => (
                  <option key={id} value={id}>
                    {name}
                  </option>
                ))}
              </select>
              {r.harness === "wren" ? (
                <ModelSelect label={`Model ${i + 1}`} value={r.model} choices={choices} decorate={(m) => modelDisplayName(m.id)} disabled={busy} onpick={(id) => setRow(i, { model: id })} />
              ) : (
                <select aria-label={`Model ${i + 1}`} value={r.model} disabled={busy} onChange={(e) => setRow(i, { model: e.target.value })}>
                  <option value="">Signed-in account (cloud)</option>
                  {r.harness !== "gemini" &&
                    locals.map((m) => (
                      <option key={m.id} value={m.id}>
                        {m.label} (local)
                      </option>
                    ))}
                </select>
              )}
              {!isInstalled(r.harness) && <span className="red">{harnessName(r.harness)} is not installed.</span>}
              {s.rows.length > 2 && (
                <button type="button" className="btn sm ghost red" disabled={busy} aria-label={`Remove contender ${i + 1}`} onClick={() => agentArena.patch({ rows: s.rows.filter((_, k) => k !== i) })}>
                  −
                </button>
              )}
            </div>
          ))}
          {s.rows.length < 3 && (
            <button
              type="button"
              className="btn sm ghost"
              disabled={busy}
              onClick={() => agentArena.patch({ rows: [...s.rows, { harness: "wren", model: defaultModel || s.rows[s.rows.length - 1]?.model || "" }] })}
            >
              + CONTENDER
            </button>
          )}
        </div>
        <p className="hint">
          The same model twice is fine (a variance test). {s.rows.filter(isLocalRow).length > 1 ? "Local models run one after another; " : ""}
          cloud and signed-in contenders run at the same time.
        </p>
        {cloudNames.length > 0 && <p className="hint">☁ Your objective and the project's files go to {cloudNames.join(" and ")}.</p>}
        <label className="arena-field">
          Verify command (optional)
          <input className="field" aria-label="Verify command" placeholder="e.g. npm test" value={s.verify} disabled={busy} onChange={(e) => agentArena.patch({ verify: e.target.value })} />
          <span className="dim">runs in each worktree after the agent stops, offline (no network)</span>
        </label>
        <label className="arena-field">
          Time limit each{" "}
          <input
            type="number"
            min={5}
            max={60}
            aria-label="Time limit each"
            value={s.minutes}
            disabled={busy}
            onChange={(e) => agentArena.patch({ minutes: Math.min(60, Math.max(5, Number(e.target.value) || 20)) })}
          />{" "}
          min (5–60)
        </label>
        <p className="hint">
          Each contender works in its own git worktree under the app's data folder. Uncommitted changes to tracked files are copied; untracked files aren't. Every approval is granted automatically there. Nothing touches your
          project until you ACCEPT one.
        </p>
        <div className="arena-actions">
          {s.active ? (
            <button type="button" className="btn red" disabled={s.stopping} onClick={() => void stopArena()}>
              {s.stopping ? "■ STOPPING…" : "■ STOP"}
            </button>
          ) : (
            <button type="button" className="btn" disabled={!canRun(s, isInstalled)} onClick={() => void runArena()}>
              {s.starting ? "Starting…" : "▶ RUN"}
            </button>
          )}
          <span className="hint amber arena-auto-note">
          Contenders run with every approval granted, commands included, and a command can reach beyond its worktree. Run only objectives you would let an agent carry out unattended.
        </span>
        </div>
      </Panel>
      {viewed ? (
        <ViewedArena a={viewed} deciding={s.deciding} ask={setAsking} />
      ) : (
        <pre className="arena-rules">
          {"$ agent-arena --rules\n  one objective, two or three agents, each in its own worktree.\n  compare diffs, meter stage, verify, time and cost.\n  nothing is applied to your project until you accept one."}
        </pre>
      )}
      <Panel title={`PAST ARENAS · ${s.list.length}`} accent="var(--amber)">
        {s.list.length === 0 ? (
          <p className="dim">No arenas yet. Pick a project and an objective, then RUN.</p>
        ) : (
          <ul className="arena-log">
            {s.list.map((a) => {
              const took = a.accepted !== null ? a.contenders.find((c) => c.n === a.accepted) : undefined;
              return (
                <li key={a.id}>
                  <button type="button" className="btn sm ghost" onClick={() => agentArena.patch({ viewed: a.id })}>
                    {a.objective}
                  </button>
                  <span className="dim">
                    {shortDate(a.created_at)} · {folderName(a.project_root)} ·{" "}
                  </span>
                  <span className={stateColour(a.state)}>{a.state}</span>
                  {took && (
                    <span className="dim">
                      {" "}
                      · took #{took.n} ({harnessName(took.harness)} · {took.model || "signed-in account"})
                    </span>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </Panel>
      {asking && viewed && asking.kind === "accept" && (
        <ConfirmDialog
          title={`Apply contender #${asking.n}'s changes?`}
          body={`Its diff is applied to the working tree of ${viewed.project_root}. The other contenders are thrown away, along with every worktree. This is refused if the project changed since the arena started.`}
          confirmLabel="ACCEPT"
          cancelLabel="CANCEL"
          danger={false}
          onConfirm={() => {
            setAsking(null);
            void acceptContender(viewed.id, asking.n);
          }}
          onCancel={() => setAsking(null)}
        />
      )}
      {asking && viewed && asking.kind === "discard" && (
        <ConfirmDialog
          title="Discard every contender?"
          body="All worktrees are removed and nothing is applied to your project. The record stays in the list."
          confirmLabel="DISCARD ALL"
          cancelLabel="CANCEL"
          onConfirm={() => {
            setAsking(null);
            void discardArena(viewed.id);
          }}
          onCancel={() => setAsking(null)}
        />
      )}
    </>
  );
}

function ViewedArena({ a, deciding, ask }: { a: AgentArenaRecord; deciding: boolean; ask: (q: { kind: "accept"; n: number } | { kind: "discard" }) => void }) {
  const open = a.state === "done" || a.state === "stopped";
  const [shipping, setShipping] = useState(false);
  const took = a.contenders.find((c) => c.n === a.accepted);
  return (
    <Panel title={a.objective} accent="var(--cyan)">
      <p className="dim">
        {a.project_root} · {shortDate(a.created_at)} · {a.state}
        {a.dirty_at_start ? " · started from uncommitted changes" : ""}
        {a.verify ? ` · verify: ${a.verify}` : ""}
      </p>
      <div className="arena-cards">
        {a.contenders.map((c) => (
          <ContenderCard key={c.n} a={a} c={c} deciding={deciding} onAccept={() => ask({ kind: "accept", n: c.n })} />
        ))}
      </div>
      {a.state === "accepted" ? (
        <p className="mint">
          Contender #{a.accepted} was applied to {a.project_root}. The worktrees were removed.{" "}
          <button type="button" className="btn sm" onClick={() => setShipping(true)}>
            SHIP
          </button>
        </p>
      ) : a.state === "discarded" ? (
        <p className="dim">Discarded. The worktrees were removed; this record is kept.</p>
      ) : a.state === "running" ? (
        <p className="dim">Running. The worktrees stay until you accept one or discard.</p>
      ) : (
        <p className="dim">
          Undecided: the worktrees stay until you accept one or discard all.{" "}
          <button type="button" className="btn sm ghost red" disabled={!open || deciding} onClick={() => ask({ kind: "discard" })}>
            DISCARD ALL
          </button>
        </p>
      )}
      {a.cleanup_error && <p className="amber">A worktree could not be removed ({a.cleanup_error}). It is retried when the app starts.</p>}
      {shipping && (
        <ShipDialog
          source={{ project_path: a.project_root, run_id: `arena:${a.id}`, hint_paths: took ? took.diff_stats.per_file.map((f) => f.path) : [], task: a.objective }}
          onClose={() => setShipping(false)}
          onShipped={() => {}}
        />
      )}
    </Panel>
  );
}

function ContenderCard({ a, c, deciding, onAccept }: { a: AgentArenaRecord; c: AgentContender; deciding: boolean; onAccept: () => void }) {
  const [diff, setDiff] = useState<string | null>(null);
  const [shown, setShown] = useState(false);
  const [err, setErr] = useState("");
  const dimmed = a.state === "discarded" || (a.state === "accepted" && a.accepted !== c.n);
  const toggle = async () => {
    setShown(!shown);
    if (diff !== null || shown) return;
    try {
      setDiff(await call<string>("agent_arena_diff", { id: a.id, n: c.n }));
    } catch (e) {
      setErr(errorText(e));
    }
  };
  const d = c.diff_stats;
  const patch = diff !== null ? patchLines(diff) : null;
  return (
    <div className={`arena-card ${dimmed ? "dimmed" : ""}`} data-contender={c.n}>
      {a.state === "accepted" && a.accepted === c.n && <div className="arena-winner">ACCEPTED</div>}
      <div className="arena-model">
        {harnessName(c.harness)} · {c.model ? modelDisplayName(c.model) : "signed-in account"}
      </div>
      <div className="arena-status">
        <span className={STATUS_COLOUR[c.status] ?? "dim"}>{c.status}</span> <span className="dim">{c.local ? "local" : "cloud"}</span> <span className="dim">#{c.n}</span>
      </div>
      <div>
        DIFF · {d.files} {d.files === 1 ? "file" : "files"} <span className="mint">+{d.added}</span> <span className="red">−{d.removed}</span>
      </div>
      <ul className="arena-files">
        {d.per_file.map((f) => (
          <li key={f.path}>
            {f.path} <span className="mint">+{f.added}</span> <span className="red">−{f.removed}</span>
          </li>
        ))}
      </ul>
      <div className="dim">
        {durationText(c.duration_ms)} · {countOf(c.steps, "step")} · {countOf(c.input_tokens + c.output_tokens, "token")} · {costText(c)}
      </div>
      <div className="ag-meter arena-meter" aria-label="Reality meter" data-stage={c.stage}>
        <StagePips stage={c.stage} />
      </div>
      <div className="arena-verify">
        {!a.verify ? (
          "VERIFY · no command"
        ) : c.verify ? (
          <>
            VERIFY <span className={c.verify.ok ? "mint" : "red"}>{c.verify.ok ? "✓ passed" : "✗ failed"}</span>
            {c.verify.exit !== null ? ` (exit ${c.verify.exit})` : ""}
            <pre>{c.verify.output_tail || "(no output)"}</pre>
          </>
        ) : (
          `VERIFY · ${c.status === "waiting" || c.status === "running" ? "after it finishes" : "not run"}`
        )}
      </div>
      {c.nested_repos.length > 0 && <p className="amber">Contains a nested git repository at {c.nested_repos.join(", ")}, which a patch can't carry. Accept by hand from its worktree.</p>}
      {c.filtered_paths.length > 0 && (
        <p className="amber">Changed files use a git filter (such as LFS): {c.filtered_paths.join(", ")}. A patch would write the wrong content. Accept by hand from its worktree.</p>
      )}
      {c.patch_truncated && <p className="amber">The diff is over 2 MB and was cut short. This one can't be accepted from here.</p>}
      {c.error && <p className="red">{c.error}</p>}
      {err && <p className="red">{err}</p>}
      <div className="arena-actions">
        <button type="button" className="btn sm ghost" disabled={c.status === "waiting"} onClick={() => void toggle()}>
          {shown ? "▾" : "▸"} DIFF
        </button>
        {c.run_id && (
          <a className="btn sm ghost" href={`/agents?id=${encodeURIComponent(c.run_id)}`}>
            OPEN RUN
          </a>
        )}
        <button type="button" className="btn sm mint" disabled={!canAccept(a, c, deciding)} onClick={onAccept}>
          ACCEPT
        </button>
      </div>
      {shown && patch && (
        <pre className="arena-diff">
          {patch.lines.map((l, i) => (
            <div key={i} className={l.startsWith("diff ") ? "cyan" : l.startsWith("@@") ? "violet" : l.startsWith("+") ? "mint" : l.startsWith("-") ? "red" : ""}>
              {l}
            </div>
          ))}
          {patch.more > 0 && <div className="dim">… {patch.more} more lines (the full patch is saved with the arena)</div>}
        </pre>
      )}
    </div>
  );
}

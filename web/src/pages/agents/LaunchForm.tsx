// The launch form of the agents page: project, harness, model, access and options, then Launch.

import { useEffect, useId, useMemo, useState } from "react";
import { Link } from "react-router";
import { agentSessions, harnessProblems, startAgent } from "../../client/agents";
import { errorText } from "../../client/bridge";
import { call } from "../../client/index";
import { readStored, writeStored } from "../../client/storage";
import { Store, useStore } from "../../client/store";
import * as core from "../../client/core";
import { imageModels, type ImageModel } from "../../client/images";
import { libraryListCollections, type LibraryCollection } from "../../client/library";
import { mcpList, skillsList, type McpServerView, type Skill } from "../../client/mcp";
import type { ModelEntry, Project } from "../../client/types";
import { toggleProjectTerminal } from "../../shell/terminalDock";
import { activeMode } from "../autopilot/autopilotModel";
import { useAlive } from "../useAlive";
import { ACCESS_HINTS, ACCOUNT_ONLY, autoLabel, EXPERIMENTAL, HARNESSES, harnessName, launchFailure, OWN_MODEL_NAME, PREFERRED, WREN_ACCESS } from "./harnesses";
import { CLAUDE_SETUP_OFF, CLAUDE_SETUP_ON, imageNote, indexedCollections, launchConfig, libraryNote, NO_IMAGES } from "./launchOptions";
import { ImageModelOptions } from "../images/ImageModelOptions";
import { LibraryOption, McpOption, SkillsOption } from "./LaunchChoices";

/** A harness another part of the page asks the form to switch to (the run view's USE ANTIGRAVITY). */
export const launchHarness = new Store<string | null>(null);

export interface HarnessInfo {
  harness: string;
  installed: boolean;
}

interface Caps {
  tools: boolean;
  think: boolean;
}

export const WEB_WARN_URL = "A page could make the agent send project text to a website inside a URL.";
export const WEB_WARN_HIDDEN = "Web pages can contain hidden instructions. With auto-approved edits, an agent could act on them.";

export function webDisabledReason(harness: string, where: string): string {
  if (harness === "cursor") return "Cursor's own web search can't be turned off";
  if (harness === "antigravity") return "Antigravity's own web tools can't be turned off";
  if ((harness === "claude" || harness === "codex") && where !== "account") return "needs the signed-in account: a local model has no web tools";
  return "";
}

/** Whether a model can call tools; undefined when nothing says. */
export function toolCapable(m: ModelEntry | undefined, caps: Record<string, Caps>): boolean | undefined {
  if (!m) return undefined;
  if (m.source === "local") return caps[m.id]?.tools ?? undefined;
  return m.tools_hint === false ? false : m.tools_hint === true ? true : undefined;
}

export function defaultModel(
  models: ModelEntry[],
  caps: Record<string, Caps>,
  wanted: string | undefined,
): string {
  if (wanted && models.some((m) => m.id === wanted)) return wanted;
  const local = models.filter((m) => m.source === "local");
  const capable = local.filter((m) => caps[m.id]?.tools);
  for (const p of PREFERRED) if (capable.some((m) => m.id === p)) return p;
  for (const p of PREFERRED) if (local.some((m) => m.id === p)) return p;
  return capable[0]?.id ?? models[0]?.id ?? "";
}

/** Whether the branch-copy probe failed because git itself is missing (git's runner names the program). */
const gitMissing = (reason: string | null | undefined) => !!reason && /^git is not installed\b/.test(reason);

export function LaunchForm({
  onLaunched,
  onProject,
  harnessInfo,
  objectiveInit,
  shownRun = null,
}: {
  onLaunched: (id: string) => void;
  onProject: (path: string) => void;
  harnessInfo: HarnessInfo[];
  objectiveInit: string;
  /** The run the page shows: a failed launch's error belongs to no run, so it goes once another opens. */
  shownRun?: string | null;
}) {
  const alive = useAlive();
  const ids = useId();
  const [projects, setProjects] = useState<Project[] | null>(null);
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [caps, setCaps] = useState<Record<string, Caps>>({});
  const [project, setProject] = useState("");
  const [harness, setHarness] = useState("wren");
  const [where, setWhere] = useState<"local" | "account">("local");
  const [model, setModel] = useState("");
  const [harnessModel, setHarnessModel] = useState("");
  const [access, setAccess] = useState("ask");
  const [think, setThink] = useState(false);
  const [probe, setProbe] = useState<{ allowed: boolean; dirty: boolean; reason?: string | null } | null>(null);
  const [ownBranch, setOwnBranch] = useState(false);
  const [web, setWeb] = useState(false);
  const [objective, setObjective] = useState(objectiveInit);
  const [launching, setLaunching] = useState(false);
  const [error, setError] = useState("");
  const [signin, setSignin] = useState<string | null>(null);
  useEffect(() => setError(""), [shownRun]);
  const [checking, setChecking] = useState(false);
  const [pick, setPick] = useState<{ model: string; reason: string } | null>(null);
  const [images, setImages] = useState<ImageModel[]>([]);
  const [imageModel, setImageModel] = useState("");
  const [skills, setSkills] = useState<Skill[]>([]);
  const [pickedSkills, setPickedSkills] = useState<string[]>([]);
  const [claudeSetup, setClaudeSetup] = useState(false);
  const [servers, setServers] = useState<McpServerView[]>([]);
  const [mcp, setMcp] = useState(false);
  const [collections, setCollections] = useState<LibraryCollection[]>([]);
  const [library, setLibrary] = useState(false);
  const [pickedCollections, setPickedCollections] = useState<string[]>([]);

  // The options' lists: a failure leaves an option in its empty state.
  useEffect(() => {
    imageModels().then((m) => alive.current && setImages(m), () => {});
    skillsList().then(
      (l) => {
        if (!alive.current) return;
        setSkills(l.skills);
        setPickedSkills(l.skills.map((x) => x.name));
      },
      () => {},
    );
    mcpList().then((l) => alive.current && setServers(l), () => {});
    libraryListCollections().then((l) => alive.current && setCollections(l), () => {});
  }, [alive]);

  useEffect(() => {
    void (async () => {
      try {
        const [ps, ms] = await Promise.all([core.listProjects(), core.listAllModels()]);
        const defaults = ((await core.getSetting<Record<string, unknown>>("agent_defaults").catch(() => null)) ?? {}) as {
          project?: string;
          model?: string;
          access?: string;
          think?: boolean;
        };
        const capsOut: Record<string, Caps> = {};
        await Promise.all(
          ms
            .filter((m) => m.source === "local")
            .map(async (m) => {
              try {
                const d = await core.modelDetails(m.id);
                capsOut[m.id] = { tools: d.capabilities.includes("tools"), think: d.capabilities.includes("thinking") };
              } catch {
                // Unknown capabilities: the model is offered without a mark.
              }
            }),
        );
        if (!alive.current) return;
        setProjects(ps);
        setModels(ms);
        setCaps(capsOut);
        const p = ps.find((x) => x.path === defaults.project || x.id === defaults.project) ?? ps[0];
        if (p) setProject(p.path);
        let auto: { model: string; reason: string } | null = null;
        if (!(defaults.model && ms.some((m) => m.id === defaults.model)) && (await activeMode().catch(() => "manual")) !== "manual") {
          const p = await call<{ model: string; reason: string } | null>("autopilot_pick", { task: "agent" }).catch(() => null);
          if (p && ms.some((m) => m.id === p.model)) auto = p;
        }
        let best: string | null = null;
        if (!auto && !(defaults.model && ms.some((m) => m.id === defaults.model))) {
          const names = ms.filter((m) => m.source === "local" && capsOut[m.id]?.tools).map((m) => m.id);
          if (names.length > 0) best = await call<string | null>("lab_best_agent_model", { names, preferred: PREFERRED }).catch(() => null);
        }
        if (!alive.current) return;
        setPick(auto);
        if (!auto) setModel((cur) => cur || (best && ms.some((m) => m.id === best) ? best : defaultModel(ms, capsOut, defaults.model)));
        if (typeof defaults.access === "string" && ["read_only", "ask", "auto"].includes(defaults.access)) setAccess(defaults.access);
        if (typeof defaults.think === "boolean") setThink(defaults.think);
      } catch (e) {
        if (alive.current) {
          setProjects((p) => p ?? []);
          setError(errorText(e));
        }
      }
    })();
  }, [alive]);

  useEffect(() => {
    if (!project) return;
    onProject(project);
    setProbe(null);
    setWeb(readStored(`mv.web.${project}`) === "1");
    call<{ allowed: boolean; dirty: boolean; reason?: string | null }>("thread_probe", { projectPath: project }).then(
      (p) => {
        if (!alive.current) return;
        setProbe(p);
        const s = readStored(`mv.ownbranch.${project}`);
        setOwnBranch(s === "1" ? true : s === "0" ? false : !p.dirty);
      },
      () => alive.current && setProbe({ allowed: false, dirty: false }),
    );
  }, [project, alive, onProject]);

  const installed = (id: string) => id === "wren" || harnessInfo.some((h) => h.harness === id && h.installed);
  const account = ACCOUNT_ONLY.has(harness) || (harness !== "wren" && where === "account");
  const chosen = models.find((m) => m.id === model);
  const tools = toolCapable(chosen, caps);
  const canThink = chosen ? (caps[chosen.id]?.think ?? false) : false;
  const webReason = webDisabledReason(harness, account ? "account" : "local");
  const name = harnessName(harness);
  const choices = harness === "wren" ? models : models.filter((m) => m.source === "local");

  const chooseHarness = (id: string) => {
    setHarness(id);
    setSignin(null);
    if (ACCOUNT_ONLY.has(id)) setWhere("account");
    if (id !== "wren") {
      if (!model || model.includes("::")) {
        const local = models.filter((m) => m.source === "local");
        const picked = pick && local.some((m) => m.id === pick.model) ? pick.model : null;
        setModel(picked ?? (local.find((m) => caps[m.id]?.tools) ?? local[0])?.id ?? "");
      }
      if (access === "ask") setAccess("auto");
    }
  };

  const asked = useStore(launchHarness);
  // The sign-in marks are kept up to date as the sessions change: read them again then.
  const marks = useStore(agentSessions, () => JSON.stringify(harnessProblems()));
  const problems = useMemo(() => JSON.parse(marks) as Record<string, string>, [marks]);
  useEffect(() => {
    if (!asked) return;
    launchHarness.set(null);
    chooseHarness(asked);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [asked]);

  const blockers = useMemo(() => {
    if (!project) return "project";
    if (!account && !model && !pick) return "model";
    if (!objective.trim()) return "objective";
    if (launching) return "launching";
    if (!installed(harness)) return "installed";
    if (!account && tools === false && chosen?.source === "local") return "tools";
    return "";
  }, [project, account, model, pick, objective, launching, harness, tools, chosen, harnessInfo]); // eslint-disable-line react-hooks/exhaustive-deps

  const launch = async () => {
    if (blockers) return;
    const indexed = indexedCollections(collections).map((c) => c.id);
    const config = launchConfig({
      project,
      harness,
      account,
      model,
      harnessModel,
      objective,
      access,
      think,
      canThink,
      imageModel,
      skills: pickedSkills,
      claudeSetup,
      mcp,
      library,
      collections: pickedCollections.filter((id) => indexed.includes(id)),
      ownBranch,
      branchAllowed: !!probe?.allowed,
      web,
      webAllowed: !webReason,
    });
    setLaunching(true);
    setError("");
    try {
      const id = await startAgent(config);
      if (!alive.current) return;
      setObjective("");
      onLaunched(id);
    } catch (e) {
      if (alive.current) setError(launchFailure(errorText(e)));
    } finally {
      if (alive.current) setLaunching(false);
    }
  };

  const checkSignin = async () => {
    setChecking(true);
    try {
      const r = await call<{ detail: string }>("agent_check_signin", { harness });
      if (alive.current) setSignin(r.detail);
    } catch (e) {
      if (alive.current) setSignin(errorText(e));
    } finally {
      if (alive.current) setChecking(false);
    }
  };

  const imageHint = imageNote(
    images.find((m) => m.id === imageModel),
    access,
  );

  const accessChoices =
    harness === "wren"
      ? WREN_ACCESS
      : [
          { value: "read_only", label: "READ ONLY", hint: ACCESS_HINTS[harness]?.[0] ?? "" },
          { value: "auto", label: autoLabel(harness), hint: ACCESS_HINTS[harness]?.[1] ?? "" },
        ];

  return (
    <section className="ag-launch panel titled" aria-labelledby={`${ids}-h`}>
      <h2 className="frame-title" id={`${ids}-h`}>
        ┤ LAUNCH AGENT ├
      </h2>
      {projects !== null && projects.length === 0 ? (
        <p className="hint">
          No projects yet. <Link to="/projects">Add one on the Projects page</Link>
        </p>
      ) : (
        <div className="ag-row">
          <label className="label" htmlFor={`${ids}-p`}>
            Project
          </label>
          <select id={`${ids}-p`} className="field" value={project} onChange={(e) => setProject(e.currentTarget.value)}>
            {(projects ?? []).map((p) => (
              <option key={p.id} value={p.path}>
                {p.name} · {p.path}
                {p.found === false ? " · Folder not found" : ""}
              </option>
            ))}
          </select>
          <Link to="/projects" className="hint">
            + add another project
          </Link>
          <button type="button" className="btn ghost" disabled={!project} onClick={() => toggleProjectTerminal(project)}>
            TERMINAL
          </button>
        </div>
      )}
      {projects?.some((p) => p.path === project && p.found === false) && (
        <p className="hint amber" role="status">
          Folder not found: {project} was moved or deleted. <Link to="/projects">Locate it or remove it on the Projects page.</Link>
        </p>
      )}

      <div className="ag-harnesses" role="radiogroup" aria-label="Harness">
        {HARNESSES.map((h) => {
          const ok = installed(h.id);
          const problem = ok && h.id !== "wren" ? (problems[h.id] ?? null) : null;
          return (
            <button
              key={h.id}
              type="button"
              role="radio"
              aria-checked={harness === h.id}
              disabled={!ok}
              className={`ag-harness${harness === h.id ? " on" : ""}`}
              onClick={() => chooseHarness(h.id)}
            >
              <span className="ag-h-top">
                {harness === h.id ? "(◉)" : "( )"} {h.label}{" "}
                <span className={problem ? "amber" : ok ? "mint" : "red"}>{problem ? "! Sign-in problem" : ok ? "✓ ready" : "✗ not installed"}</span>
              </span>
              <span className="hint">{h.tagline}</span>
              {problem && h.id === "gemini" && (
                <span className="hint amber">
                  Google moved this account off the Gemini CLI, so its last run was refused.{" "}
                  {installed("antigravity") ? "Try Antigravity instead." : "Use Claude Code or Codex instead."}
                </span>
              )}
              {EXPERIMENTAL.has(h.id) && <span className="hint amber">EXPERIMENTAL · Not yet tested live on this computer — try a small task first.</span>}
              {!ok && <span className="hint">Install the {h.name} command-line tool and sign in once in a terminal, then reopen this page.</span>}
            </button>
          );
        })}
      </div>

      {harness !== "wren" &&
        (ACCOUNT_ONLY.has(harness) ? (
          <p className="hint">{name} only runs on its own signed-in account.</p>
        ) : (
          <div className="seg" role="radiogroup" aria-label="Where it runs">
            {(["local", "account"] as const).map((w) => (
              <button key={w} type="button" role="radio" aria-checked={where === w} className={`seg-opt${where === w ? " on" : ""}`} onClick={() => setWhere(w)}>
                {w === "local" ? "LOCAL · OLLAMA" : "CLOUD · ACCOUNT"}
              </button>
            ))}
          </div>
        ))}

      {account && (
        <div className="ag-note">
          <p className="hint">Uses the account you are signed in to in the {name} CLI.</p>
          <p className="hint amber">☁ Project content the agent reads may be sent to {HARNESSES.find((h) => h.id === harness)?.vendor} and use your plan's usage.</p>
          <button type="button" className="btn ghost" disabled={checking} onClick={() => void checkSignin()}>
            {checking ? "Checking…" : "Check sign-in"}
          </button>
          {signin !== null && <p className="hint">{signin}</p>}
        </div>
      )}

      {OWN_MODEL_NAME.has(harness) && (
        <div className="ag-row">
          <label className="label" htmlFor={`${ids}-hm`}>
            Model ({name}'s own name, optional)
          </label>
          <input
            id={`${ids}-hm`}
            className="field"
            value={harnessModel}
            placeholder={harness === "opencode" ? "provider/model, empty = its default" : "empty = its default"}
            onChange={(e) => setHarnessModel(e.currentTarget.value)}
          />
        </div>
      )}

      {!account && (
        <div className="ag-row">
          <label className="label" htmlFor={`${ids}-m`}>
            Model{harness !== "wren" ? " (local Ollama)" : ""}
          </label>
          <select id={`${ids}-m`} className="field" value={model} onChange={(e) => setModel(e.currentTarget.value)}>
            {!model && <option value="">{pick && harness === "wren" ? `AUTO · ${models.find((m) => m.id === pick.model)?.label ?? pick.model}` : "—"}</option>}
            {choices.map((m) => {
              const t = toolCapable(m, caps);
              const text = m.source === "local" ? (t ? `✓ ${m.label}` : `  ${m.label} (no tools)`) : `${t === true ? "✓ " : ""}${m.label}${t === false ? " (no tools)" : ""}`;
              return (
                <option key={m.id} value={m.id}>
                  {text}
                </option>
              );
            })}
          </select>
        </div>
      )}
      {!account && !model && pick && harness === "wren" && <p className="hint">{pick.reason}</p>}
      {!account && harness === "wren" && chosen?.source === "cloud" && (
        <>
          <p className="hint amber">☁ Cloud model — files the agent reads and its commands' output are sent to {chosen.provider_name}.</p>
          {tools === undefined && (
            <p className="hint">
              {chosen.provider_name} doesn't say whether this model supports tool calling. If the agent stalls or answers without acting, try another model.
            </p>
          )}
        </>
      )}
      {!account && chosen?.source === "local" && tools === false && (
        <p className="hint red">This model can't call tools, so it can't drive an agent. Pick one marked ✓.</p>
      )}

      <div className="ag-access" role="radiogroup" aria-label="Access">
        {accessChoices.map((a) => (
          <button key={a.value} type="button" role="radio" aria-checked={access === a.value} className={`ag-acc${access === a.value ? " on" : ""}`} onClick={() => setAccess(a.value)}>
            <span>{a.label}</span>
            <span className="hint">{a.hint}</span>
          </button>
        ))}
      </div>
      {harness !== "wren" && (
        <p className="hint">
          {name} cannot stop to ask, so there is no "ask before changes" here. Its edits are not checkpointed: use git to undo them.
        </p>
      )}

      {probe?.allowed && (
        <label className="check">
          <input
            type="checkbox"
            checked={ownBranch}
            onChange={(e) => {
              const v = e.currentTarget.checked;
              setOwnBranch(v);
              writeStored(`mv.ownbranch.${project}`, v ? "1" : "0");
            }}
          />
          OWN BRANCH <span className="hint">(works in a separate copy on a new git branch, so several agents can share this project)</span>
          {probe.dirty && <span className="hint"> Your uncommitted changes stay in your folder; the copy starts from your last commit.</span>}
        </label>
      )}
      {probe && !probe.allowed && gitMissing(probe.reason) && (
        <label className="check dim">
          <input type="checkbox" checked={false} disabled />
          OWN BRANCH <span className="hint">Needs git, which is not installed.</span>
        </label>
      )}
      <label className="check">
        <input
          type="checkbox"
          checked={web && !webReason}
          disabled={!!webReason}
          onChange={(e) => {
            const v = e.currentTarget.checked;
            setWeb(v);
            writeStored(`mv.web.${project}`, v ? "1" : "0");
          }}
        />
        WEB ACCESS <span className="hint">{webReason || "lets the agent read public web pages; off by default"}</span>
      </label>
      {web && !webReason && (
        <div className="ag-note">
          <p className="hint amber">{WEB_WARN_URL}</p>
          {access === "auto" && <p className="hint amber">{WEB_WARN_HIDDEN}</p>}
          {harness === "gemini" && access === "read_only" && (
            <p className="hint">Gemini in Read only can search the web but cannot open pages: its plan mode asks first, and a headless run cannot ask.</p>
          )}
          {harness === "wren" && access === "ask" && <p className="hint">The agent asks before it first fetches from each website.</p>}
        </div>
      )}
      {harness === "wren" && (
        <label className="check">
          <input type="checkbox" checked={think && canThink} disabled={!canThink} onChange={(e) => setThink(e.currentTarget.checked)} />
          Deep thinking <span className="hint">(slower; better for tricky tasks{canThink ? "" : "; this model has no thinking mode"})</span>
        </label>
      )}
      {harness === "wren" && <SkillsOption skills={skills} picked={pickedSkills} onPick={setPickedSkills} />}
      {harness === "claude" && (
        <label className="check">
          <input type="checkbox" checked={claudeSetup} onChange={(e) => setClaudeSetup(e.currentTarget.checked)} />
          Use my Claude setup: skills, plugins, CLAUDE.md <span className="hint">{claudeSetup ? CLAUDE_SETUP_ON : CLAUDE_SETUP_OFF}</span>
        </label>
      )}
      <McpOption harness={harness} access={access} servers={servers} on={mcp} onChange={setMcp} />
      {harness === "wren" && (
        <LibraryOption
          collections={indexedCollections(collections)}
          on={library}
          onChange={setLibrary}
          picked={pickedCollections}
          onPick={setPickedCollections}
          note={libraryNote(chosen)}
        />
      )}
      {harness === "wren" && images.length > 0 && (
        <div className="ag-row">
          <label className="label" htmlFor={`${ids}-img`}>
            Image tool
          </label>
          <select id={`${ids}-img`} className="field" value={imageModel} disabled={access === "read_only"} onChange={(e) => setImageModel(e.currentTarget.value)}>
            <option value="">{NO_IMAGES}</option>
            <ImageModelOptions models={images} />
          </select>
          {imageHint && <p className={`hint${imageHint.startsWith("☁") ? " amber" : ""}`}>{imageHint}</p>}
        </div>
      )}

      <label className="label" htmlFor={`${ids}-o`}>
        Objective
      </label>
      <textarea
        id={`${ids}-o`}
        className="field ag-objective"
        rows={4}
        value={objective}
        placeholder="What should the agent do?"
        onChange={(e) => setObjective(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void launch();
          }
        }}
      />
      <button type="button" className="btn" disabled={!!blockers} onClick={() => void launch()}>
        {launching ? "Launching…" : "▶ Launch"}
      </button>
      {error && (
        <p className="error-line" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

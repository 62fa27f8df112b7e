import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../client/index";
import { skillsCreate, skillsList, skillsOpenFolder, skillsRead, skillsReveal, type SkillFile, type SkillsListing } from "../../client/mcp";
import { Markdown, Panel, Seg } from "../../ui/components";
import { useAlive } from "../useAlive";
import { matches, shortenHome, withoutFrontMatter } from "./skillsModel";
import "../mcp/mcp.css";
import { ErrorBanner } from "../../ui/ErrorBanner";

type View = "raw" | "rendered";

export function SkillsPage() {
  const [listing, setListing] = useState<SkillsListing | null>(null);
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const [file, setFile] = useState<SkillFile | null>(null);
  const [fileError, setFileError] = useState("");
  const [view, setView] = useState<View>("raw");
  const [copied, setCopied] = useState(false);
  const alive = useAlive();
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;

  const load = useCallback(async (include: boolean | null = null, select: string | null = null) => {
    try {
      const l = await skillsList(include);
      if (!alive.current) return;
      setListing(l);
      setError("");
      setSelected((cur) => {
        const want = select && l.skills.some((s) => s.dir === select) ? l.skills.find((s) => s.dir === select)!.id : cur;
        if (want && l.skills.some((s) => s.id === want)) return want;
        return l.skills[0]?.id ?? null;
      });
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    setFile(null);
    setFileError("");
    if (!selected) return;
    const id = selected;
    skillsRead(id).then(
      (f) => alive.current && selectedRef.current === id && setFile(f),
      (e) => alive.current && selectedRef.current === id && setFileError(errorText(e)),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected]);

  const include = listing?.include_claude ?? true;
  const own = listing ? shortenHome(listing.wren_dir) : "~/.morrowvane/skills";
  const skills = listing?.skills ?? [];
  const shown = skills.filter((s) => matches(s, search));
  const current = skills.find((s) => s.id === selected) ?? null;

  const create = async () => {
    try {
      const path = await skillsCreate();
      if (!alive.current) return;
      setNote(`Created ${path}. Edit its SKILL.md, then Rescan.`);
      await load(null, path);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };
  const guarded = async (f: () => Promise<unknown>, onError: (t: string) => void) => {
    try {
      await f();
    } catch (e) {
      if (alive.current) onError(errorText(e));
    }
  };
  const copyName = async () => {
    if (!current) return;
    try {
      await navigator.clipboard?.writeText(current.name);
    } catch {
      // The clipboard may be refused; the name is on screen anyway.
    }
    setCopied(true);
    setTimeout(() => alive.current && setCopied(false), 1500);
  };

  return (
    <div className="pg skills">
      <Panel accent="var(--violet)" labelledBy="skills-title">
        <div className="panel-head">
          <h2 className="frame-title" id="skills-title">
            ┤ SKILLS<span className="dim"> · {skills.length}</span> ├
          </h2>
          <div className="row">
            <button type="button" role="switch" aria-checked={include} className={`toggle sm${include ? " on" : ""}`} onClick={() => void load(!include)}>
              INCLUDE MY CLAUDE CODE SKILLS [{include ? " ON " : " OFF"}]
            </button>
            <button type="button" className="btn sm" onClick={() => void create()}>
              + New skill
            </button>
            <button type="button" className="btn sm ghost" onClick={() => void guarded(skillsOpenFolder, setError)}>
              Folder
            </button>
            <button type="button" className="btn sm ghost" onClick={() => void load()}>
              Rescan
            </button>
          </div>
        </div>
        <div className="mcp-help muted">
          <div className="mint">$ cat HOW_SKILLS_WORK</div>
          <p>A skill is a folder with a SKILL.md: a name, a one-line description, then instructions.</p>
          <p>Agents see every selected skill's name and description, and load the full instructions with use_skill when one fits the task.</p>
          <p>Skills add know-how, not permissions: the access level you choose at launch still decides what an agent may do.</p>
          <p>
            sources: {own}
            {include && listing ? ` + ${shortenHome(listing.claude_dir)}` : ""}
          </p>
        </div>
        <ErrorBanner text={error} />
        {note && (
          <div className="banner amber" role="status">
            {note}
          </div>
        )}
        <div className="skills-cols">
          <div className="skills-list">
            <input
              className="field wide"
              aria-label="Search skills"
              placeholder={`Search ${skills.length} skills…`}
              value={search}
              onChange={(e) => setSearch(e.currentTarget.value)}
            />
            {shown.length === 0 ? (
              <p className="dim">
                {!listing
                  ? "Loading…"
                  : search.trim() !== ""
                    ? `No skill matches “${search}”.`
                    : `No skills yet. Press “+ New skill” to scaffold one in ${own}.`}
              </p>
            ) : (
              <ul className="mcp-list">
                {shown.map((s) => (
                  <li key={s.id}>
                    <button
                      type="button"
                      className={`skill-row${s.id === selected ? " on" : ""}`}
                      aria-current={s.id === selected ? "true" : undefined}
                      onClick={() => setSelected(s.id)}
                    >
                      <strong>{s.name}</strong> <span className="chip">{s.source === "Claude Code" ? "CLAUDE" : "WREN"}</span>
                      <div className="muted">{s.description || "(no description)"}</div>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
          <div className="skills-detail">
            {!current ? (
              <p className="dim">Select a skill to read its SKILL.md.</p>
            ) : (
              <>
                <div className="mcp-line">
                  <strong className="mint">{current.name}</strong>
                  <span className="dim">{current.source}</span>
                  <span className="spacer" />
                  <Seg<View>
                    label="View"
                    value={view}
                    onchange={setView}
                    options={[
                      { value: "raw", label: "RAW" },
                      { value: "rendered", label: "RENDERED" },
                    ]}
                  />
                  <button type="button" className="btn sm ghost" onClick={() => void guarded(() => skillsReveal(current.id), setFileError)}>
                    Reveal
                  </button>
                  <button type="button" className="btn sm ghost" onClick={() => void copyName()}>
                    {copied ? "Copied" : "Copy name"}
                  </button>
                </div>
                <div className="dim mcp-cmd" title={current.dir}>
                  {current.dir}
                </div>
                {fileError ? (
                  <div className="banner red" role="alert">
                    {fileError}
                  </div>
                ) : !file ? (
                  <p className="dim">Reading SKILL.md…</p>
                ) : (
                  <>
                    {view === "raw" ? <pre className="skill-raw">{file.text}</pre> : <Markdown text={withoutFrontMatter(file.text)} />}
                    {file.truncated && <p className="hint amber">Showing the first 200 KB. Open the file for the rest.</p>}
                    {file.files.length > 0 && (
                      <p className="muted">
                        Other files: <span className="dim">{file.files.join("  ·  ")}</span>
                      </p>
                    )}
                  </>
                )}
              </>
            )}
          </div>
        </div>
      </Panel>
    </div>
  );
}

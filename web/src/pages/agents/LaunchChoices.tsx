// The launch form's optional extras: skills, tool servers and the document library.

import type { ReactNode } from "react";
import { Link } from "react-router";
import type { LibraryCollection } from "../../client/library";
import type { McpServerView, Skill } from "../../client/mcp";
import { librarySummary, mcpNotes, SKILLS_NOTE, skillSource, skillsSummary, takesMcp, toggled } from "./launchOptions";
import { countOf } from "../../client/format";

/** "all", the empty pick and the page that manages the list. */
function PickLinks({ all, onPick, none, to, link }: { all: string[]; onPick: (names: string[]) => void; none: string; to: string; link: string }) {
  return (
    <div className="row">
      <button type="button" className="btn ghost sm" onClick={() => onPick(all)}>
        all
      </button>
      <button type="button" className="btn ghost sm" onClick={() => onPick([])}>
        {none}
      </button>
      <Link to={to} className="hint">
        {link}
      </Link>
    </div>
  );
}

interface Tick {
  key: string;
  /** What a tick adds to the pick. */
  value: string;
  label: ReactNode;
}

/**
 * A titled list of tick-boxes with "all", the empty pick and a link to the page that manages the
 * list. `head` stands above the list and shows even while it is closed; `foot` closes it.
 */
function TickList({
  legend,
  summary,
  ticks,
  picked,
  onPick,
  none,
  to,
  link,
  linksFirst = false,
  open = true,
  head,
  foot,
}: {
  legend: string;
  summary: string;
  ticks: Tick[];
  picked: string[];
  onPick: (values: string[]) => void;
  none: string;
  to: string;
  link: string;
  linksFirst?: boolean;
  open?: boolean;
  head?: ReactNode;
  foot?: ReactNode;
}) {
  const links = <PickLinks all={ticks.map((t) => t.value)} onPick={onPick} none={none} to={to} link={link} />;
  return (
    <fieldset className="ag-option">
      <legend className="label">
        {legend} <span className="hint">{summary}</span>
      </legend>
      {head}
      {open && (
        <>
          {linksFirst && links}
          {ticks.map((t) => (
            <label key={t.key} className="check">
              <input type="checkbox" checked={picked.includes(t.value)} onChange={(e) => onPick(toggled(picked, t.value, e.currentTarget.checked))} />
              {t.label}
            </label>
          ))}
          {!linksFirst && links}
          {foot}
        </>
      )}
    </fieldset>
  );
}

export function SkillsOption({ skills, picked, onPick }: { skills: Skill[]; picked: string[]; onPick: (names: string[]) => void }) {
  if (skills.length === 0)
    return (
      <p className="hint">
        ✦ Skills: No skills yet. <Link to="/skills">Skills page</Link>
      </p>
    );
  const ticks = skills.map((s) => ({
    key: s.id,
    value: s.name,
    label: (
      <>
        {s.name} <span className="chip">{skillSource(s)}</span> <span className="hint">{s.description}</span>
      </>
    ),
  }));
  return (
    <TickList
      legend="✦ Skills"
      summary={skillsSummary(picked, skills)}
      ticks={ticks}
      picked={picked}
      onPick={onPick}
      none="none"
      to="/skills"
      link="Skills page"
      linksFirst
      foot={<p className="hint">{SKILLS_NOTE}</p>}
    />
  );
}

export function McpOption({
  harness,
  access,
  servers,
  on,
  onChange,
}: {
  harness: string;
  access: string;
  servers: McpServerView[];
  on: boolean;
  onChange: (on: boolean) => void;
}) {
  const { note, warning } = mcpNotes(harness, access, servers);
  if (!takesMcp(harness)) return <p className="hint">{note}</p>;
  const readOnly = access === "read_only";
  return (
    <div className="ag-option">
      <label className="check">
        <input type="checkbox" checked={on && !readOnly} disabled={readOnly} onChange={(e) => onChange(e.currentTarget.checked)} />
        MCP tools <span className="hint">{note}</span>
      </label>
      {warning && <p className="hint amber">{warning}</p>}
    </div>
  );
}

export function LibraryOption({
  collections,
  on,
  onChange,
  picked,
  onPick,
  note,
}: {
  collections: LibraryCollection[];
  on: boolean;
  onChange: (on: boolean) => void;
  picked: string[];
  onPick: (ids: string[]) => void;
  note: string;
}) {
  if (collections.length === 0)
    return (
      <p className="hint">
        ▤ Library: No indexed collection yet. <Link to="/library">Index one on the Library page.</Link>
      </p>
    );
  const ticks = collections.map((c) => ({
    key: c.id,
    value: c.id,
    label: (
      <>
        {c.name} <span className="hint">{countOf(c.files, "file")}</span>
      </>
    ),
  }));
  return (
    <TickList
      legend="▤ Library"
      summary={librarySummary(on, picked, collections)}
      ticks={ticks}
      picked={picked}
      onPick={onPick}
      none="none (= search all)"
      to="/library"
      link="manage"
      open={on}
      head={
        <label className="check">
          <input type="checkbox" checked={on} onChange={(e) => onChange(e.currentTarget.checked)} />
          Let the agent search my documents <span className="hint">(search_docs, read-only)</span>
        </label>
      }
      foot={<p className={`hint${note.startsWith("☁") ? " amber" : ""}`}>{note}</p>}
    />
  );
}

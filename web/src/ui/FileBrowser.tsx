// The program's own folder and file picker, for pages without the system dialog (browser
// mode). It lists folders of the home folder through the shell's "plugin:dialog|browse" and
// keeps a path field for typing or pasting a path. With `saveName` it asks where to save: a
// folder of the listing and a file name (preset to saveName).

import { useEffect, useId, useRef, useState } from "react";
import { call, errorText } from "../client/index";
import { useModalKeys } from "./Dialog";

export interface BrowseEntry {
  name: string;
  path: string;
  directory: boolean;
}

export interface BrowseListing {
  path: string;
  parent: string | null;
  home: string;
  entries: BrowseEntry[];
  truncated: boolean;
}

export function browse(path: string | null, directory: boolean): Promise<BrowseListing> {
  return call<BrowseListing>("plugin:dialog|browse", path === null ? { directory } : { path, directory });
}

/** Why a typed file name cannot be saved under, or null when it can. */
export function badFileName(name: string): string | null {
  if (name === "" || name === "." || name === "..") return "Type a file name.";
  if (name.includes("/") || name.includes("\0")) return "A file name cannot contain / or NUL.";
  return null;
}

export function FileBrowser({
  title,
  directory: chooseFolder,
  saveName,
  onDone,
}: {
  title: string;
  /** true: choose a folder; false: choose a file. */
  directory: boolean;
  /** Choose where to save: a folder and this file name, which the user may change. */
  saveName?: string;
  onDone: (path: string | null) => void;
}) {
  const saving = saveName !== undefined;
  const directory = chooseFolder || saving;
  const id = useId();
  const [listing, setListing] = useState<BrowseListing | null>(null);
  const [typed, setTyped] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [name, setName] = useState(saveName ?? "");
  const done = useRef(onDone);
  done.current = onDone;
  const box = useModalKeys(() => done.current(null));

  // Only the latest listing asked for is shown, and it fills the path field only when nothing
  // was typed there since it was asked for: a slow answer never undoes a later choice.
  const asked = useRef(0);
  const edits = useRef(0);
  const open = async (path: string | null) => {
    const n = ++asked.current;
    const editsThen = edits.current;
    try {
      const l = await browse(path, directory);
      if (n !== asked.current) return;
      setListing(l);
      setError(null);
      if (edits.current === editsThen) setTyped(directory ? l.path : "");
    } catch (e) {
      if (n === asked.current) setError(errorText(e));
    }
  };

  useEffect(() => {
    void open(null);
  }, []);

  const entries = (listing?.entries ?? []).filter((e) => showHidden || !e.name.startsWith("."));
  const chosen = typed.trim();
  const folder = chosen.replace(/\/+$/, "");
  const nameError = saving ? badFileName(name.trim()) : null;
  const submit = () => {
    if (chosen === "") return;
    if (!saving) return onDone(chosen);
    if (nameError) return setError(nameError);
    onDone(`${folder}/${name.trim()}`);
  };

  return (
    <div className="modal-back" onMouseDown={(e) => e.target === e.currentTarget && onDone(null)}>
      <div ref={box} className="dialog panel accent" role="dialog" aria-modal="true" aria-labelledby={`${id}-t`}>
        <h2 className="dialog-title" id={`${id}-t`}>
          {title}
        </h2>
        <div className="picker-where">
          <button
            type="button"
            className="btn ghost"
            aria-label="Up one folder"
            disabled={!listing?.parent}
            onClick={() => listing?.parent && void open(listing.parent)}
          >
            ..
          </button>
          <span className="muted path" aria-label="Current folder">
            {listing?.path ?? ""}
          </span>
        </div>
        <ul className="picker-list" aria-label="Folder contents" style={{ maxHeight: "40vh", overflowY: "auto" }}>
          {entries.map((e) => (
            <li key={e.path}>
              <button
                type="button"
                className="btn ghost wide"
                onClick={() => (e.directory ? void open(e.path) : setTyped(e.path))}
                onDoubleClick={() => !e.directory && onDone(e.path)}
              >
                {e.directory ? `${e.name}/` : e.name}
              </button>
            </li>
          ))}
          {listing && entries.length === 0 && <li className="muted">(empty)</li>}
        </ul>
        {listing?.truncated && <p className="hint">Only the first entries are shown.</p>}
        <label className="hint">
          <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.currentTarget.checked)} /> Show
          hidden entries
        </label>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <label className="label" htmlFor={`${id}-p`}>
            {directory ? "FOLDER PATH" : "FILE PATH"}
          </label>
          <input
            id={`${id}-p`}
            className="field wide"
            value={typed}
            placeholder={directory ? "/home/you/projects/my-app" : "/home/you/notes.txt"}
            spellCheck={false}
            autoComplete="off"
            onChange={(e) => {
              edits.current++;
              setTyped(e.currentTarget.value);
            }}
          />
          <p className="hint">Choose above, or type or paste the full path.</p>
          {saving && (
            <>
              <label className="label" htmlFor={`${id}-n`}>
                FILE NAME
              </label>
              <input
                id={`${id}-n`}
                className="field wide"
                value={name}
                spellCheck={false}
                autoComplete="off"
                onChange={(e) => setName(e.currentTarget.value)}
              />
            </>
          )}
          {error && (
            <p className="error" role="alert">
              {error}
            </p>
          )}
          <div className="dialog-actions">
            <button type="button" className="btn ghost muted" onClick={() => onDone(null)}>
              Cancel
            </button>
            <button type="submit" className="btn" disabled={chosen === "" || (saving && nameError !== null)}>
              {saving ? "Save" : directory ? "Choose folder" : "Choose file"}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}

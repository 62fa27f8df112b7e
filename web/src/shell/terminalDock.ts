// The terminal dock: the terminals docked under the agents page, one for a run's copy or one for
// the selected project. The shell keeps it; the agents page and the run view switch terminals
// on and off through the operations below.

import { Store } from "../client/store";

export interface DockItem {
  runId: string | null;
  path: string;
  label: string;
}

export interface TerminalDockState {
  items: Record<string, DockItem>;
  on: Record<string, boolean>;
  projOn: boolean;
  runId: string;
  project: string;
  terminalHeight: number;
}

export const HEIGHT_KEY = "mv.term.height";
export const DEFAULT_HEIGHT = 240;
export const MIN_HEIGHT = 120;

export function storedHeight(): number {
  try {
    const raw = localStorage.getItem(HEIGHT_KEY);
    const n = raw === null ? NaN : Number(raw);
    return Number.isFinite(n) && n > 0 ? n : DEFAULT_HEIGHT;
  } catch {
    return DEFAULT_HEIGHT;
  }
}

export const terminalDock = new Store<TerminalDockState>({
  items: {},
  on: {},
  projOn: false,
  runId: "",
  project: "",
  terminalHeight: storedHeight(),
});

export const projectKey = (path: string) => `project:${path}`;

export function toggleRunTerminal(runId: string, path: string): void {
  terminalDock.update((s) => {
    const items = s.items[runId] ? s.items : { ...s.items, [runId]: { runId, path, label: "TERMINAL" } };
    return { ...s, items, projOn: false, on: { ...s.on, [runId]: !s.on[runId] } };
  });
}

export function toggleProjectTerminal(path: string): void {
  if (!path) return;
  const key = projectKey(path);
  terminalDock.update((s) => {
    const items = s.items[key] ? s.items : { ...s.items, [key]: { runId: null, path, label: "PROJECT TERMINAL" } };
    return { ...s, items, projOn: !s.projOn };
  });
}

function without(s: TerminalDockState, keys: string[]): TerminalDockState {
  if (keys.length === 0) return s;
  const items = { ...s.items };
  const on = { ...s.on };
  let projOn = s.projOn;
  for (const key of keys) {
    delete items[key];
    delete on[key];
    if (key === projectKey(s.project)) projOn = false;
  }
  return { ...s, items, on, projOn };
}

export function closeTerminal(key: string): void {
  terminalDock.update((s) => (s.items[key] ? without(s, [key]) : s));
}

/** Closes the project terminals of every other project. */
export function keepProjectTerminal(path: string): void {
  terminalDock.update((s) =>
    without(
      s,
      Object.entries(s.items)
        .filter(([key, item]) => item.runId === null && key !== projectKey(path))
        .map(([key]) => key),
    ),
  );
}

/** Closes the run terminals of runs that no longer exist. */
export function pruneRunTerminals(exists: (runId: string) => boolean): void {
  terminalDock.update((s) =>
    without(
      s,
      Object.entries(s.items)
        .filter(([, item]) => item.runId !== null && !exists(item.runId))
        .map(([key]) => key),
    ),
  );
}

/** The terminal shown: the selected project's when switched on, else the selected run's. */
export function currentTerminalKey(state: TerminalDockState = terminalDock.get()): string | null {
  const pk = projectKey(state.project);
  if (state.projOn && state.project && state.items[pk]) return pk;
  if (state.runId && state.on[state.runId] && state.items[state.runId]) return state.runId;
  return null;
}

export function clampHeight(px: number, windowHeight: number): number {
  return Math.round(Math.min(Math.max(px, MIN_HEIGHT), Math.max(MIN_HEIGHT, 0.6 * windowHeight)));
}

export function setTerminalHeight(px: number): void {
  const h = clampHeight(px, typeof window === "undefined" ? 1000 : window.innerHeight);
  try {
    localStorage.setItem(HEIGHT_KEY, String(h));
  } catch {
    // storage refused: the height still applies for this page
  }
  terminalDock.patch({ terminalHeight: h });
}

/** The agents page tells the dock which run and project it has selected. */
export function setTerminalSelection(sel: { runId?: string; project?: string }): void {
  const part: Partial<TerminalDockState> = {};
  if (sel.runId !== undefined) part.runId = sel.runId;
  if (sel.project !== undefined) part.project = sel.project;
  terminalDock.patch(part);
}

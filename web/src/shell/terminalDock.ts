// The shell's terminal dock: which terminals are open, for the project and for each run.
// The panel that draws them lives with the terminal; this is the state the pages toggle.

import { Store } from "../client/store";

export interface TerminalItem {
  runId: string | null;
  path: string;
  label: string;
}

export interface TerminalDock {
  items: Record<string, TerminalItem>;
  on: Record<string, boolean>;
  projOn: boolean;
  runId: string;
  project: string;
  terminalHeight: number;
}

export const terminalDock = new Store<TerminalDock>({ items: {}, on: {}, projOn: false, runId: "", project: "", terminalHeight: 260 });

const runKey = (runId: string) => `run:${runId}`;
const projectKey = (path: string) => `project:${path}`;

function toggle(key: string, item: TerminalItem): void {
  terminalDock.update((d) => ({ ...d, items: { ...d.items, [key]: item }, on: { ...d.on, [key]: !d.on[key] } }));
}

export function toggleRunTerminal(runId: string, path: string): void {
  toggle(runKey(runId), { runId, path, label: runId.slice(0, 8) });
}

export function toggleProjectTerminal(path: string): void {
  toggle(projectKey(path), { runId: null, path, label: path.split("/").filter(Boolean).pop() ?? path });
  terminalDock.update((d) => ({ ...d, projOn: !!d.on[projectKey(path)] }));
}

export function closeTerminal(key: string): void {
  terminalDock.update((d) => {
    const items = { ...d.items };
    const on = { ...d.on };
    delete items[key];
    delete on[key];
    return { ...d, items, on };
  });
}

export function keepProjectTerminal(path: string): void {
  terminalDock.update((d) => (d.project === path ? d : { ...d, project: path }));
}

export function pruneRunTerminals(exists: (runId: string) => boolean): void {
  for (const [key, item] of Object.entries(terminalDock.get().items)) {
    if (item.runId !== null && !exists(item.runId)) closeTerminal(key);
  }
}

export function currentTerminalKey(): string | null {
  const d = terminalDock.get();
  if (d.runId && d.on[runKey(d.runId)]) return runKey(d.runId);
  if (d.project && d.on[projectKey(d.project)]) return projectKey(d.project);
  return null;
}

export function setTerminalHeight(px: number): void {
  terminalDock.patch({ terminalHeight: px });
}

export function setTerminalSelection(sel: { runId?: string; project?: string }): void {
  terminalDock.update((d) => ({ ...d, runId: sel.runId ?? d.runId, project: sel.project ?? d.project }));
}

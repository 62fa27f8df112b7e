// The user's page list: order and hidden pages, kept in local storage and in the "sidebar"
// setting. The pure functions here do the list logic; the store saves after every change.

import { getSetting, setSetting } from "../client/core";
import { Store } from "../client/store";
import { LOCKED, PATHS } from "./nav";

export interface SidebarLists {
  order: string[];
  hidden: string[];
}

export interface SidebarState extends SidebarLists {
  editing: boolean;
}

export const SIDEBAR_KEY = "mv.sidebar";

export function defaults(): SidebarLists {
  return { order: PATHS.slice(), hidden: [] };
}

/** Cleans a stored value of any shape against the known page table. */
export function normalise(input: unknown): SidebarLists {
  const raw = input && typeof input === "object" ? (input as Record<string, unknown>) : {};
  const known = new Set(PATHS);
  const order: string[] = [];
  if (Array.isArray(raw.order)) {
    for (const p of raw.order) if (typeof p === "string" && known.has(p) && !order.includes(p)) order.push(p);
  }
  // A page missing from the stored order goes right after its nearest present predecessor.
  PATHS.forEach((p, i) => {
    if (order.includes(p)) return;
    let at = 0;
    for (let j = i - 1; j >= 0; j--) {
      const k = order.indexOf(PATHS[j] as string);
      if (k >= 0) {
        at = k + 1;
        break;
      }
    }
    order.splice(at, 0, p);
  });
  const hidden: string[] = [];
  if (Array.isArray(raw.hidden)) {
    for (const p of raw.hidden) {
      if (typeof p === "string" && known.has(p) && !LOCKED.has(p) && !hidden.includes(p)) hidden.push(p);
    }
  }
  return { order, hidden };
}

export function visiblePages(s: SidebarLists): string[] {
  return s.order.filter((p) => !s.hidden.includes(p));
}

export function hiddenPages(s: SidebarLists): string[] {
  return s.order.filter((p) => s.hidden.includes(p));
}

/** Moves a visible page to index i of the visible list; hidden pages follow the visible ones. */
export function moveTo(s: SidebarLists, path: string, index: number): SidebarLists {
  const visible = visiblePages(s);
  const from = visible.indexOf(path);
  if (from < 0) return s;
  const rest = visible.filter((p) => p !== path);
  const at = Math.min(Math.max(0, index), rest.length);
  if (at === from) return s;
  rest.splice(at, 0, path);
  return { order: [...rest, ...hiddenPages(s)], hidden: s.hidden };
}

export function moveBy(s: SidebarLists, path: string, delta: number): SidebarLists {
  const from = visiblePages(s).indexOf(path);
  if (from < 0) return s;
  return moveTo(s, path, from + delta);
}

export function hide(s: SidebarLists, path: string): SidebarLists {
  if (LOCKED.has(path) || s.hidden.includes(path) || !s.order.includes(path)) return s;
  return { order: s.order, hidden: [...s.hidden, path] };
}

export function show(s: SidebarLists, path: string): SidebarLists {
  if (!s.hidden.includes(path)) return s;
  const hidden = s.hidden.filter((p) => p !== path);
  const next = { order: s.order, hidden };
  const visible = visiblePages(next).filter((p) => p !== path);
  return { order: [...visible, path, ...hiddenPages(next)], hidden };
}

export const sidebar = new Store<SidebarState>({ ...defaults(), editing: false });

function readLocal(): SidebarLists {
  try {
    const text = localStorage.getItem(SIDEBAR_KEY);
    return text ? normalise(JSON.parse(text)) : defaults();
  } catch {
    return defaults();
  }
}

function writeLocal(s: SidebarLists): void {
  try {
    localStorage.setItem(SIDEBAR_KEY, JSON.stringify({ order: s.order, hidden: s.hidden }));
  } catch {
    // Ignored: the setting still holds it.
  }
}

let loadedSetting = false;

/** Start-up: local storage first, then (once per start) the setting, which wins. */
export async function loadSidebar(): Promise<void> {
  sidebar.set({ ...readLocal(), editing: sidebar.get().editing });
  if (loadedSetting) return;
  loadedSetting = true;
  try {
    const stored = await getSetting("sidebar");
    if (stored !== null && stored !== undefined) {
      const lists = normalise(stored);
      sidebar.set({ ...lists, editing: sidebar.get().editing });
      writeLocal(lists);
    }
  } catch {
    // Dropped silently: the local copy stands.
  }
}

export function changeSidebar(fn: (s: SidebarLists) => SidebarLists): void {
  const cur = sidebar.get();
  const next = fn(cur);
  if (next === cur || (next.order === cur.order && next.hidden === cur.hidden)) return;
  sidebar.set({ order: next.order, hidden: next.hidden, editing: cur.editing });
  writeLocal(next);
  setSetting("sidebar", { order: next.order, hidden: next.hidden }).catch(() => {});
}

export function resetSidebar(): void {
  const d = defaults();
  sidebar.set({ ...d, editing: sidebar.get().editing });
  writeLocal(d);
  setSetting("sidebar", d).catch(() => {});
}

export function setEditing(editing: boolean): void {
  sidebar.patch({ editing });
}

export function resetSidebarForTests(): void {
  loadedSetting = false;
  sidebar.set({ ...defaults(), editing: false });
}

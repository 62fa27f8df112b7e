// The platform overlays' state: the update check and install, the pending crash report, and
// which sheet (setup or feedback) is open. Pages reach them through the operations below.

import { call, channel, errorText } from "../../client/index";
import { getSetting } from "../../client/core";
import { Store } from "../../client/store";

export interface UpdateInfo {
  available: boolean;
  current: string;
  version: string | null;
  notes: string | null;
  pub_date: string | null;
  self_update: boolean;
  download_page: string;
}
export type InstallPhase = "idle" | "downloading" | "installing" | "ready" | "error";
export interface UpdateState {
  checking: boolean;
  info: UpdateInfo | null;
  checkError: string;
  dismissedVersion: string | null;
  phase: InstallPhase;
  done: number;
  total: number | null;
  error: string;
}
export const updates = new Store<UpdateState>({
  checking: false,
  info: null,
  checkError: "",
  dismissedVersion: null,
  phase: "idle",
  done: 0,
  total: null,
  error: "",
});

export async function checkForUpdates(): Promise<void> {
  if (updates.get().checking) return;
  updates.patch({ checking: true, checkError: "" });
  try {
    const info = await call<UpdateInfo>("update_check");
    const s = updates.get();
    const clear = info.available && info.version !== s.dismissedVersion;
    updates.patch({ checking: false, info, dismissedVersion: clear ? null : s.dismissedVersion });
  } catch (e) {
    updates.patch({ checking: false, checkError: errorText(e) });
  }
}

export async function installUpdate(): Promise<void> {
  const phase = updates.get().phase;
  if (phase === "downloading" || phase === "installing") return;
  updates.patch({ phase: "downloading", done: 0, total: null, error: "" });
  const ch = channel<{ type: string; downloaded?: number; total?: number | null }>((ev) => {
    if (ev.type === "progress") updates.patch({ done: ev.downloaded ?? 0, total: ev.total ?? null });
    else if (ev.type === "installing") updates.patch({ phase: "installing" });
    else if (ev.type === "done") updates.patch({ phase: "ready" });
  });
  try {
    await call("update_install", { onEvent: ch });
    updates.patch({ phase: "ready" });
  } catch (e) {
    updates.patch({ phase: "error", error: errorText(e) });
  } finally {
    ch.close();
  }
}

export const restartToUpdate = () => call("update_restart").catch(() => {});
export function dismissUpdate(): void {
  updates.patch({ dismissedVersion: updates.get().info?.version ?? null });
}

/** True unless the setting "check_updates_on_launch" is exactly false; a failed read counts as true. */
export async function checkUpdatesOnLaunch(): Promise<boolean> {
  try {
    return (await getSetting("check_updates_on_launch")) !== false;
  } catch {
    return true;
  }
}

export interface CrashReport {
  file: string;
  at: string;
  text: string;
}
export const crash = new Store<CrashReport | null>(null);
export async function loadCrash(): Promise<void> {
  try {
    crash.set(await call<CrashReport | null>("crash_pending"));
  } catch {
    crash.set(null);
  }
}
export async function dismissCrash(): Promise<void> {
  try {
    await call("crash_dismiss");
  } catch {
    /* dropped all the same */
  }
  crash.set(null);
}

export type SheetKind = "setup" | "feedback" | null;
export const sheet = new Store<{ kind: SheetKind; fromCrash: boolean }>({ kind: null, fromCrash: false });
export const openSetup = () => sheet.set({ kind: "setup", fromCrash: false });
export const openFeedback = (fromCrash = false) => sheet.set({ kind: "feedback", fromCrash });
export const closeSheet = () => sheet.set({ kind: null, fromCrash: false });

/** Shows an address in the default browser. */
export const openExternal = (url: string) => call("plugin:opener|open_url", { url }).catch(() => {});

/** "<pct>%" with a 20-cell bar, for a download of done of total bytes. */
export function bar(done: number, total: number | null): { cells: string; pct: number } {
  const pct = total && total > 0 ? Math.min(100, Math.floor((done / total) * 100)) : 0;
  const on = Math.round(pct / 5);
  return { cells: "█".repeat(on) + "░".repeat(20 - on), pct };
}

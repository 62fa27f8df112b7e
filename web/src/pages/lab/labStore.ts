// The lab's store: results and history as the back end keeps them, and the one run in progress.
// It lives as long as the page module, so leaving the page keeps a run's progress.

import { call, channel, errorText } from "../../client/index";
import { Store } from "../../client/store";

export interface LabResult {
  tool_call: string;
  tokens_per_second: number;
  first_token: number;
  context: number;
  tested: string;
  grade: string;
}

export interface HistoryEntry {
  model: string;
  result: LabResult;
}

export interface LabState {
  results: Record<string, LabResult>;
  history: HistoryEntry[];
  active: boolean;
  runId: string;
  current: string;
  index: number;
  total: number;
  stopping: boolean;
  failures: Record<string, string>;
  note: string;
}

type LabEvent =
  | { type: "started"; model: string; index: number; total: number }
  | { type: "result"; model: string; result: LabResult }
  | { type: "failed"; model: string; error: string }
  | { type: "finished"; cancelled: boolean };

export const lab = new Store<LabState>({
  results: {},
  history: [],
  active: false,
  runId: "",
  current: "",
  index: 0,
  total: 0,
  stopping: false,
  failures: {},
  note: "",
});

const stale = () => {
  if (typeof window !== "undefined") window.dispatchEvent(new Event("mv:meta-stale"));
};

function newId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`;
}

export async function loadLab(): Promise<void> {
  try {
    const snap = await call<{ results?: Record<string, LabResult>; history?: HistoryEntry[] }>("lab_snapshot");
    lab.set({ ...lab.get(), results: snap?.results ?? {}, history: snap?.history ?? [] });
  } catch (e) {
    lab.set({ ...lab.get(), note: errorText(e) });
  }
}

export async function runLab(models: string[]): Promise<void> {
  const s = lab.get();
  if (s.active || models.length === 0) return;
  const runId = newId();
  const failures = { ...s.failures };
  for (const m of models) delete failures[m];
  lab.set({ ...s, active: true, runId, current: "", index: 0, total: models.length, stopping: false, failures, note: "" });
  let cancelled = false;
  const ch = channel<LabEvent>((ev) => {
    const now = lab.get();
    if (ev.type === "started") lab.set({ ...now, current: ev.model, index: ev.index, total: ev.total });
    else if (ev.type === "result")
      lab.set({ ...now, results: { ...now.results, [ev.model]: ev.result }, history: [{ model: ev.model, result: ev.result }, ...now.history] });
    else if (ev.type === "failed") lab.set({ ...now, failures: { ...now.failures, [ev.model]: ev.error } });
    else if (ev.type === "finished") cancelled = ev.cancelled;
  });
  let note = "";
  try {
    await call("lab_run", { runId, models, onEvent: ch });
    stale();
    note = cancelled ? "Stopped. Results so far are saved." : "";
  } catch (e) {
    note = errorText(e);
  }
  lab.set({ ...lab.get(), active: false, current: "", stopping: false, note });
}

export async function cancelLab(): Promise<void> {
  const s = lab.get();
  if (!s.active) return;
  lab.set({ ...s, stopping: true });
  try {
    await call("lab_cancel", { runId: s.runId });
  } catch {
    // the run ends on its own
  }
}

export async function clearLab(): Promise<void> {
  try {
    await call("lab_clear");
    stale();
    lab.set({ ...lab.get(), results: {}, history: [], failures: {} });
  } catch (e) {
    lab.set({ ...lab.get(), note: errorText(e) });
  }
}

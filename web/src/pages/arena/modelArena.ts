// The model arena's state and rules: picks, the fight's contenders, the log and its tally. It
// lives as long as the page module, so a fight keeps going while another page is open.

import { call, channel, errorText } from "../../client/index";
import { Store } from "../../client/store";

export type ContenderState = "queued" | "running" | "done" | "error" | "skipped";

export interface Contender {
  model: string;
  text: string;
  state: ContenderState;
  seconds: number;
  tps: number;
  tokens: number;
  error: string;
}

export interface LogEntry {
  model: string;
  text: string;
  state: string;
  seconds: number;
  tokens_per_second: number;
}

export interface ArenaRecord {
  id: string;
  at: string;
  prompt: string;
  entries: LogEntry[];
  winner: string | null;
}

export interface ArenaState {
  picks: string[];
  prompt: string;
  contenders: Contender[];
  fighting: boolean;
  stopping: boolean;
  runId: string;
  recordId: string;
  startedAt: string;
  promptUsed: string;
  winner: string | null;
  log: ArenaRecord[];
  error: string;
}

export const arena = new Store<ArenaState>({
  picks: ["", ""],
  prompt: "",
  contenders: [],
  fighting: false,
  stopping: false,
  runId: "",
  recordId: "",
  startedAt: "",
  promptUsed: "",
  winner: null,
  log: [],
  error: "",
});

const newId = () => (typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`);

/** At least two non-empty picks, none twice. */
export function picksReady(picks: string[]): boolean {
  const set = picks.filter((p) => p.trim() !== "");
  return set.length >= 2 && new Set(set).size === set.length;
}
export const picksRepeat = (picks: string[]): boolean => {
  const set = picks.filter((p) => p.trim() !== "");
  return new Set(set).size !== set.length;
};

export interface Tally {
  model: string;
  wins: number;
  fights: number;
}

/** Wins and fights per model over done entries: most wins first, then fewest fights. */
export function tally(log: ArenaRecord[]): Tally[] {
  const by = new Map<string, Tally>();
  for (const r of log)
    for (const e of r.entries) {
      if (e.state !== "done") continue;
      const t = by.get(e.model) ?? { model: e.model, wins: 0, fights: 0 };
      t.fights += 1;
      if (r.winner === e.model) t.wins += 1;
      by.set(e.model, t);
    }
  return [...by.values()].sort((a, b) => b.wins - a.wins || a.fights - b.fights);
}

function record(s: ArenaState): ArenaRecord {
  return {
    id: s.recordId,
    at: s.startedAt,
    prompt: s.promptUsed,
    winner: s.winner,
    entries: s.contenders.map((c) => ({
      model: c.model,
      text: c.state === "error" ? c.error : c.text,
      state: c.state === "done" || c.state === "error" ? c.state : "skipped",
      seconds: c.seconds,
      tokens_per_second: c.tps,
    })),
  };
}

async function save(): Promise<void> {
  try {
    const log = await call<ArenaRecord[]>("arena_log_save", { record: record(arena.get()) });
    arena.patch({ log });
  } catch (e) {
    arena.patch({ error: errorText(e) });
  }
}

export async function loadLog(): Promise<void> {
  try {
    arena.patch({ log: await call<ArenaRecord[]>("arena_log") });
  } catch (e) {
    arena.patch({ error: errorText(e) });
  }
}

type FightEvent =
  | { type: "start"; index: number; model: string }
  | { type: "token"; index: number; text: string }
  | { type: "done"; index: number; seconds: number; tokens_per_second: number; tokens: number }
  | { type: "error"; index: number; message: string }
  | { type: "finished"; cancelled: boolean };

export async function fight(): Promise<void> {
  const s = arena.get();
  const picks = s.picks.filter((p) => p.trim() !== "");
  if (s.fighting || !picksReady(s.picks) || !s.prompt.trim()) return;
  const runId = newId();
  arena.patch({
    fighting: true,
    stopping: false,
    runId,
    recordId: newId(),
    startedAt: new Date().toISOString(),
    promptUsed: s.prompt.trim(),
    winner: null,
    error: "",
    contenders: picks.map((model) => ({ model, text: "", state: "queued", seconds: 0, tps: 0, tokens: 0, error: "" })),
  });
  const change = (i: number, f: (c: Contender) => Contender) =>
    arena.update((st) => ({ ...st, contenders: st.contenders.map((c, k) => (k === i ? f(c) : c)) }));
  const ch = channel<FightEvent>((ev) => {
    if (ev.type === "start") change(ev.index, (c) => ({ ...c, state: "running" }));
    else if (ev.type === "token") change(ev.index, (c) => ({ ...c, text: c.text + ev.text }));
    else if (ev.type === "done")
      change(ev.index, (c) => ({ ...c, state: "done", seconds: ev.seconds, tps: ev.tokens_per_second, tokens: ev.tokens }));
    else if (ev.type === "error") change(ev.index, (c) => ({ ...c, state: "error", error: ev.message }));
  });
  try {
    await call("arena_run", { runId, models: picks, prompt: arena.get().promptUsed, onEvent: ch });
  } catch (e) {
    arena.patch({ error: errorText(e) });
  }
  arena.update((st) => ({
    ...st,
    fighting: false,
    stopping: false,
    contenders: st.contenders.map((c) => (c.state === "queued" || c.state === "running" ? { ...c, state: "skipped" } : c)),
  }));
  if (arena.get().contenders.some((c) => c.state === "done")) await save();
}

export async function stopFight(): Promise<void> {
  const s = arena.get();
  if (!s.fighting) return;
  arena.patch({ stopping: true });
  try {
    await call("arena_cancel", { runId: s.runId });
  } catch {
    // the fight ends on its own
  }
}

/** Crowning the crowned model again takes the crown off; either way the record is saved again. */
export async function crown(model: string): Promise<void> {
  const s = arena.get();
  if (s.fighting) return;
  arena.patch({ winner: s.winner === model ? null : model });
  await save();
}

export async function deleteFight(id: string | null): Promise<void> {
  try {
    arena.patch({ log: await call<ArenaRecord[]>("arena_log_delete", { id }) });
  } catch (e) {
    arena.patch({ error: errorText(e) });
  }
}

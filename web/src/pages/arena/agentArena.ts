// The agent arena's form, the arena list and the viewed arena. Kept for the page module's
// lifetime, so leaving the page and coming back finds the same form and arena.

import { call, channel, errorText } from "../../client/index";
import { Store } from "../../client/store";
import { activeMode, type ModeId, pick } from "../autopilot/autopilotModel";

export interface FileStat {
  path: string;
  added: number;
  removed: number;
}

export interface AgentContender {
  n: number;
  harness: string;
  model: string;
  local: boolean;
  status: string;
  run_id: string | null;
  duration_ms: number;
  steps: number;
  input_tokens: number;
  output_tokens: number;
  cost: number | null;
  cost_partial: boolean;
  stage: string;
  verify: { ok: boolean; exit: number | null; output_tail: string } | null;
  diff_stats: { files: number; added: number; removed: number; per_file: FileStat[] };
  patch_truncated: boolean;
  nested_repos: string[];
  filtered_paths: string[];
  error: string | null;
}

export interface AgentArenaRecord {
  id: string;
  project_root: string;
  objective: string;
  verify: string | null;
  base_commit: string;
  head_at_start: string;
  dirty_at_start: boolean;
  created_at: string;
  state: string;
  accepted: number | null;
  cleanup_error: string | null;
  contenders: AgentContender[];
}

export interface ContenderRow {
  harness: string;
  model: string;
}

export interface AgentArenaState {
  project: string;
  objective: string;
  rows: ContenderRow[];
  verify: string;
  minutes: number;
  list: AgentArenaRecord[];
  viewed: string;
  active: string;
  starting: boolean;
  stopping: boolean;
  deciding: boolean;
  error: string;
}

export const agentArena = new Store<AgentArenaState>({
  project: "",
  objective: "",
  rows: [
    { harness: "wren", model: "" },
    { harness: "wren", model: "" },
  ],
  verify: "",
  minutes: 20,
  list: [],
  viewed: "",
  active: "",
  starting: false,
  stopping: false,
  deciding: false,
  error: "",
});

export const HARNESS_NAMES: Record<string, string> = {
  wren: "Morrowvane",
  claude: "Claude Code",
  codex: "Codex",
  gemini: "Gemini CLI",
};

export const harnessName = (h: string): string => HARNESS_NAMES[h] ?? h;

/** Puts a record in the list in place of its older self, or first. */
function placed(list: AgentArenaRecord[], a: AgentArenaRecord): AgentArenaRecord[] {
  return list.some((x) => x.id === a.id) ? list.map((x) => (x.id === a.id ? a : x)) : [a, ...list];
}

/** Reads the list: a running arena becomes active; the viewed one stays when it is listed. */
export async function refreshArenas(): Promise<void> {
  let list: AgentArenaRecord[];
  try {
    list = await call<AgentArenaRecord[]>("agent_arena_list");
  } catch (e) {
    agentArena.patch({ error: errorText(e) });
    return;
  }
  const s = agentArena.get();
  const running = list.find((a) => a.state === "running");
  let active = running ? running.id : s.active;
  let stopping = s.stopping;
  if (active && !list.some((a) => a.id === active && a.state === "running")) {
    active = "";
    stopping = false;
  }
  const viewed = list.some((a) => a.id === s.viewed) ? s.viewed : (running?.id ?? list[0]?.id ?? "");
  agentArena.patch({ list, active, stopping, viewed });
}

/** The local model the contenders start on when the autopilot offers none that is listed. */
export const FALLBACK_MODEL = "llama3.2:3b";

/**
 * The model a built-in contender starts on: the autopilot's pick for agents when the autopilot is
 * on and the pick is among the models; else the local FALLBACK_MODEL; else the first local model;
 * else the first model; "" when there are none.
 */
export function defaultArenaModel(models: readonly { id: string; cloud: boolean }[], mode: ModeId, autoPick: string | null): string {
  if (mode !== "manual" && autoPick && models.some((m) => m.id === autoPick)) return autoPick;
  return models.find((m) => !m.cloud && m.id === FALLBACK_MODEL)?.id ?? models.find((m) => !m.cloud)?.id ?? models[0]?.id ?? "";
}

/** Reads the autopilot (its mode, then its agent pick unless manual) and picks the start model. */
export async function loadDefaultArenaModel(models: readonly { id: string; cloud: boolean }[]): Promise<string> {
  const mode = await activeMode().catch((): ModeId => "manual");
  const auto = mode === "manual" ? null : await pick("agent").catch(() => null);
  return defaultArenaModel(models, mode, auto?.model ?? null);
}

export function canRun(s: AgentArenaState, installed: (h: string) => boolean): boolean {
  return (
    s.project !== "" &&
    s.objective.trim() !== "" &&
    s.rows.every((r) => installed(r.harness) && (r.harness !== "wren" || r.model !== "")) &&
    !s.active &&
    !s.starting
  );
}

export async function runArena(): Promise<void> {
  const s = agentArena.get();
  agentArena.patch({ starting: true, error: "" });
  const onEvent = channel<{ type: string; arena: AgentArenaRecord }>((ev) => {
    const cur = agentArena.get();
    if (ev.type === "update") agentArena.patch({ list: placed(cur.list, ev.arena), viewed: ev.arena.id, active: ev.arena.id });
    else agentArena.patch({ list: placed(cur.list, ev.arena), active: "", stopping: false });
  });
  try {
    const id = await call<string>("agent_arena_start", {
      req: {
        project_path: s.project,
        objective: s.objective.trim(),
        verify: s.verify.trim() === "" ? null : s.verify.trim(),
        timeout_min: s.minutes,
        contenders: s.rows.map((r) => ({ harness: r.harness, model: r.model })),
      },
      onEvent,
    });
    const rec = agentArena.get().list.find((a) => a.id === id);
    const done = rec !== undefined && rec.state !== "running";
    agentArena.patch(done ? { starting: false, viewed: id } : { starting: false, viewed: id, active: id });
  } catch (e) {
    agentArena.patch({ starting: false, error: errorText(e) });
  }
}

export async function stopArena(): Promise<void> {
  const { active } = agentArena.get();
  if (!active) return;
  agentArena.patch({ stopping: true });
  try {
    await call("agent_arena_stop", { id: active });
  } catch (e) {
    agentArena.patch({ stopping: false, error: errorText(e) });
  }
}

async function decide(cmd: string, args: Record<string, unknown>): Promise<void> {
  if (agentArena.get().deciding) return;
  agentArena.patch({ deciding: true, error: "" });
  try {
    const a = await call<AgentArenaRecord>(cmd, args);
    agentArena.patch({ deciding: false, list: placed(agentArena.get().list, a) });
  } catch (e) {
    agentArena.patch({ deciding: false, error: errorText(e) });
  }
}

export const acceptContender = (id: string, n: number) => decide("agent_arena_accept", { id, n });
export const discardArena = (id: string) => decide("agent_arena_discard", { id });

/** Whether ACCEPT may be offered for this contender of this arena. */
export function canAccept(a: AgentArenaRecord, c: AgentContender, deciding: boolean): boolean {
  return (
    (a.state === "done" || a.state === "stopped") &&
    !deciding &&
    !c.patch_truncated &&
    c.nested_repos.length === 0 &&
    c.filtered_paths.length === 0 &&
    c.diff_stats.files > 0 &&
    ["done", "failed", "timeout", "stopped"].includes(c.status)
  );
}

export function costText(c: AgentContender): string {
  if (c.cost === null) return "—";
  const v = c.cost === 0 ? "$0" : c.cost < 0.01 ? `$${c.cost.toFixed(4)}` : `$${c.cost.toFixed(2)}`;
  return (c.cost_partial ? "≈" : "") + v;
}

export function durationText(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, "0")}s`;
}

/** The first 3000 lines of a patch and how many more there are. */
export function patchLines(patch: string): { lines: string[]; more: number } {
  const all = patch.split("\n");
  if (all.length > 0 && all[all.length - 1] === "") all.pop();
  return { lines: all.slice(0, 3000), more: Math.max(0, all.length - 3000) };
}

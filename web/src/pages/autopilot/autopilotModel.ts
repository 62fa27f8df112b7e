// The autopilot's settings as the page reads and writes them, and the small helpers other pages
// use to read the active mode and to show a pick. The choice itself is the back end's
// (autopilot_pick).

import { call } from "../../client/index";
import { getSetting, setSetting } from "../../client/core";

export type ModeId = "local" | "economy" | "best" | "free" | "manual";
export type ConfigurableMode = Exclude<ModeId, "manual">;
export type TaskId = "chat" | "agent" | "draft";
export type Fallback = "local" | "manual" | "nothing";

export const MODES: { id: ModeId; label: string; blurb: string }[] = [
  { id: "local", label: "LOCAL", blurb: "Only models on this computer. Best Lab grade, then fastest." },
  {
    id: "economy",
    label: "ECONOMY",
    blurb: "Cheapest that can do the job: a qualifying local model is free, else the lowest-priced cloud model.",
  },
  { id: "best", label: "BEST", blurb: "Highest Evals pass rate. With no Evals yet, a configured cloud model ranks above local." },
  {
    id: "free",
    label: "FREE",
    blurb:
      "Free cloud models on OpenRouter first, then your local models. Free models are rate-limited, and their providers may log prompts.",
  },
  { id: "manual", label: "MANUAL", blurb: "Today's behavior: your saved default model, then the known-good lists. Nothing changes." },
];

export const TASKS: TaskId[] = ["chat", "agent", "draft"];

export const BUILTIN_FREE: Record<"agent" | "other", string[]> = {
  agent: ["nvidia/nemotron-3-ultra-550b-a55b:free", "nvidia/nemotron-3.5-super-vl:free"],
  other: ["nvidia/nemotron-3.5-lightning:free", "nvidia/nemotron-3.5-super-vl:free"],
};

export interface ModeConfig {
  prefer: string[];
  never: string[];
  min_context: number;
  require_tools_chat: boolean;
  fallback: Fallback;
  allow_remote: boolean;
  rank_by_speed: boolean;
  max_price: number | null;
  include_unpriced: boolean;
  local_providers_free: boolean;
  evals_first: boolean;
  allow_cloud: boolean;
  busy_local: boolean;
  allow_logging: boolean;
}

export interface Pick {
  model: string;
  reason: string;
  source: string;
}

export type TaskModes = Record<TaskId, string>;

const MODE_IDS = new Set<string>(MODES.map((m) => m.id));

export function isMode(v: unknown): v is ModeId {
  return typeof v === "string" && MODE_IDS.has(v);
}

export function modeLabel(id: ModeId): string {
  return MODES.find((m) => m.id === id)?.label ?? "MANUAL";
}

export function defaults(mode: ModeId): ModeConfig {
  return {
    prefer: [],
    never: [],
    min_context: 0,
    require_tools_chat: false,
    fallback: mode === "free" ? "local" : "nothing",
    allow_remote: false,
    rank_by_speed: false,
    max_price: null,
    include_unpriced: true,
    local_providers_free: true,
    evals_first: true,
    allow_cloud: true,
    busy_local: true,
    allow_logging: true,
  };
}

const BOOLEAN_KEYS = [
  "require_tools_chat",
  "allow_remote",
  "rank_by_speed",
  "include_unpriced",
  "local_providers_free",
  "evals_first",
  "allow_cloud",
  "busy_local",
  "allow_logging",
] as const;

function textList(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  return v.filter((e): e is string => typeof e === "string").map((e) => e.trim()).filter((e) => e !== "");
}

const finiteAtLeastZero = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;

/** One mode's stored settings with every value of the wrong form replaced by its default. */
export function normalise(mode: ModeId, raw: unknown): ModeConfig {
  const out = defaults(mode);
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return out;
  const r = raw as Record<string, unknown>;
  out.prefer = textList(r.prefer);
  out.never = textList(r.never);
  if (finiteAtLeastZero(r.min_context)) out.min_context = r.min_context;
  for (const k of BOOLEAN_KEYS) if (typeof r[k] === "boolean") out[k] = r[k] as boolean;
  if (r.fallback === "local" || r.fallback === "manual" || r.fallback === "nothing") out.fallback = r.fallback;
  if (finiteAtLeastZero(r.max_price)) out.max_price = r.max_price;
  return out;
}

/** MAX PRICE field text: a finite number of at least 0, else none. */
export function parseMaxPrice(text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

function objectOrEmpty(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

// ---- reading and writing ----------------------------------------------------------------

export async function activeMode(): Promise<ModeId> {
  const v = await getSetting("autopilot_mode").catch(() => null);
  return isMode(v) ? v : "manual";
}

export const setActiveMode = (mode: ModeId) => setSetting("autopilot_mode", mode);

async function storedConfigs(): Promise<Record<string, unknown>> {
  return objectOrEmpty(await getSetting("autopilot_mode_cfg").catch(() => null));
}

export async function modeSettings(mode: ModeId): Promise<ModeConfig> {
  return normalise(mode, (await storedConfigs())[mode]);
}

export async function saveModeSettings(mode: ModeId, cfg: ModeConfig): Promise<void> {
  const all = await storedConfigs();
  await setSetting("autopilot_mode_cfg", { ...all, [mode]: cfg });
}

export async function resetModeSettings(mode: ModeId): Promise<ModeConfig> {
  const all = await storedConfigs();
  delete all[mode];
  await setSetting("autopilot_mode_cfg", all);
  return defaults(mode);
}

export async function taskModes(): Promise<TaskModes> {
  const v = objectOrEmpty(await getSetting("autopilot_task_modes").catch(() => null));
  const read = (k: TaskId) => (typeof v[k] === "string" ? (v[k] as string) : "");
  return { chat: read("chat"), agent: read("agent"), draft: read("draft") };
}

export const setTaskModes = (modes: TaskModes) => setSetting("autopilot_task_modes", modes);

/** autopilot_pick; without a mode the mode that applies to the task. */
export function pick(task: TaskId, mode?: ModeId): Promise<Pick | null> {
  return call<Pick | null>("autopilot_pick", mode ? { task, mode } : { task });
}

// ---- texts --------------------------------------------------------------------------------

export function withoutProvider(id: string): string {
  const i = id.indexOf("::");
  return i > 0 && i + 2 < id.length ? id.slice(i + 2) : id;
}

export function pickLabel(p: Pick): string {
  return `AUTO · ${withoutProvider(p.model)} · ${p.reason}`;
}

/** A PREFER chip: no provider prefix, no ":free" ending. */
export function chipText(id: string): string {
  return withoutProvider(id).replace(/:free$/, "");
}

/** The built-in free list's names for the hint: last path part without ":free". */
export function freeName(id: string): string {
  const last = id.split("/").pop() ?? id;
  return last.replace(/:free$/, "");
}

export function freeHint(): string {
  const names = (list: string[]) => list.map(freeName).join(", ");
  return `Tried first, in this order. Empty uses the built-in list. Agent: ${names(BUILTIN_FREE.agent)}. Chat and draft: ${names(BUILTIN_FREE.other)}.`;
}

/** The built-in free models, agent entries first, each once. */
export function builtinFreeList(): string[] {
  return [...new Set([...BUILTIN_FREE.agent, ...BUILTIN_FREE.other])];
}

export const OPENROUTER_HOST = "openrouter.ai";

export interface ProviderInfo {
  id: string;
  name: string;
  preset: string;
  base_url: string;
  enabled: boolean;
}

export function isOpenRouter(p: ProviderInfo): boolean {
  if (p.preset === "openrouter") return true;
  try {
    const host = new URL(p.base_url.trim()).hostname.toLowerCase();
    return host === OPENROUTER_HOST || host.endsWith("." + OPENROUTER_HOST);
  } catch {
    return false;
  }
}

/** From list_providers' answer; a failure counts as having one. */
export function hasEnabledOpenRouter(listing: unknown): boolean {
  if (!Array.isArray(listing)) return true;
  return listing.some((row) => {
    const cfg = (row && typeof row === "object" && "config" in row ? (row as { config: unknown }).config : row) as ProviderInfo;
    return !!cfg && typeof cfg === "object" && cfg.enabled === true && isOpenRouter(cfg);
  });
}

/** The model shown on a picks line: "☁ <model>" for a cloud id. */
export function pickModelText(id: string): string {
  return id.includes("::") ? `☁ ${withoutProvider(id)}` : id;
}

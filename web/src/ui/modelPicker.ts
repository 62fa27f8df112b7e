// The shared model picker's data: the metadata it loads once per page, the facts of each row,
// and the grouping of the list.

import { call } from "../client/index";
import type { ModelEntry } from "../client/types";
import { modelDisplayName } from "./text";

export interface PickerMeta {
  pins: string[];
  recent: string[];
  prices: Record<string, { input: number; output: number }>;
  grades: Record<string, string>;
  openrouter: Set<string>;
}

export const emptyMeta = (): PickerMeta => ({ pins: [], recent: [], prices: {}, grades: {}, openrouter: new Set() });

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

function isOpenRouterHost(base: unknown): boolean {
  if (typeof base !== "string") return false;
  try {
    const host = new URL(base).hostname.toLowerCase();
    return host === "openrouter.ai" || host.endsWith(".openrouter.ai");
  } catch {
    return false;
  }
}

let loaded: Promise<PickerMeta> | null = null;

/** Loaded once per page; "mv:meta-stale" or a failed part makes the next use load again. */
export function loadMeta(): Promise<PickerMeta> {
  if (loaded) return loaded;
  let failed = false;
  const part = <T>(p: Promise<T>, fallback: T) =>
    p.catch(() => {
      failed = true;
      return fallback;
    });
  loaded = (async () => {
    const [pins, recent, prices, lab, providers] = await Promise.all([
      part(call("get_setting", { key: "model_pins" }), null),
      part(call("get_setting", { key: "model_recent" }), null),
      part(call<unknown[]>("usage_prices"), []),
      part(call<{ results?: Record<string, { grade?: string }> }>("lab_snapshot"), {}),
      part(call<{ id: string; preset?: string; base_url?: string }[]>("list_providers"), []),
    ]);
    const meta = emptyMeta();
    meta.pins = texts(pins);
    meta.recent = texts(recent);
    for (const row of Array.isArray(prices) ? prices : []) {
      const r = row as { model?: unknown; price?: { input?: unknown; output?: unknown } | null; list?: { input?: unknown; output?: unknown } | null };
      const p = r.price ?? r.list;
      if (typeof r.model === "string" && p && typeof p.input === "number" && typeof p.output === "number") {
        meta.prices[r.model] = { input: p.input, output: p.output };
      }
    }
    for (const [model, res] of Object.entries(lab?.results ?? {})) {
      if (res && typeof res.grade === "string") meta.grades[model] = res.grade;
    }
    for (const p of Array.isArray(providers) ? providers : []) {
      if (p.preset === "openrouter" || isOpenRouterHost(p.base_url)) meta.openrouter.add(p.id);
    }
    if (failed) loaded = null;
    return meta;
  })();
  return loaded;
}

if (typeof window !== "undefined") {
  window.addEventListener("mv:meta-stale", () => {
    loaded = null;
  });
}

export function forgetMetaForTests(): void {
  loaded = null;
}

const money2 = (n: number) => String(Math.round(n * 100) / 100);

export function contextChip(n: number | null | undefined): string | null {
  if (typeof n !== "number" || !(n > 0)) return null;
  if (n >= 1e6) return `${(n / 2 ** 20).toFixed(1)}M ctx`;
  return `${Math.round(n / 1024)}k ctx`;
}

export interface RowFacts {
  free: boolean;
  tools: boolean;
  chips: string[];
}

export function rowFacts(c: ModelEntry, meta: PickerMeta): RowFacts {
  const local = c.source === "local";
  const free = local || (meta.openrouter.has(c.provider_id) && (c.price_free === true || c.id.endsWith(":free")));
  const grade = meta.grades[c.id];
  const tools = typeof c.tools_hint === "boolean" ? c.tools_hint : local && (grade === "A" || grade === "B");
  const chips: string[] = [];
  if (free) chips.push("FREE");
  else {
    const p = meta.prices[c.id] ?? (typeof c.price_in === "number" && typeof c.price_out === "number" ? { input: c.price_in, output: c.price_out } : null);
    if (p) chips.push(`$${money2(p.input)}/$${money2(p.output)} per M`);
  }
  if (tools) chips.push("TOOLS");
  const ctx = contextChip(c.context_length);
  if (ctx) chips.push(ctx);
  if (grade) chips.push(grade);
  return { free, tools, chips };
}

export type Filter = "FREE" | "LOCAL" | "TOOLS";

export interface Group {
  key: string;
  title: string;
  rows: ModelEntry[];
  /** How many qualify in all, when the group is cut. */
  total: number;
}

export const GROUP_CUT = 8;

export function qualifies(c: ModelEntry, search: string, filters: Set<Filter>, meta: PickerMeta): boolean {
  const hay = `${c.id} ${c.label} ${c.provider_name ?? ""} ${c.provider_id ?? ""}`.toLowerCase();
  const words = search.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.every((w) => hay.includes(w))) return false;
  const f = rowFacts(c, meta);
  if (filters.has("FREE") && !f.free) return false;
  if (filters.has("LOCAL") && c.source !== "local") return false;
  if (filters.has("TOOLS") && !f.tools) return false;
  return true;
}

export function groups(choices: ModelEntry[], search: string, filters: Set<Filter>, meta: PickerMeta, expanded: Set<string>): Group[] {
  const ok = choices.filter((c) => qualifies(c, search, filters, meta));
  const byId = new Map(ok.map((c) => [c.id, c]));
  const used = new Set<string>();
  const out: Group[] = [];
  const pinned = meta.pins.map((id) => byId.get(id)).filter((c): c is ModelEntry => !!c);
  pinned.forEach((c) => used.add(c.id));
  if (pinned.length) out.push({ key: "pinned", title: "★ PINNED", rows: pinned, total: pinned.length });
  const recent = meta.recent
    .map((id) => byId.get(id))
    .filter((c): c is ModelEntry => !!c && !used.has(c.id))
    .slice(0, 5);
  recent.forEach((c) => used.add(c.id));
  if (recent.length) out.push({ key: "recent", title: "RECENT", rows: recent, total: recent.length });
  const cut = (key: string, title: string, rows: ModelEntry[]) => {
    if (!rows.length) return;
    const open = search.trim() !== "" || expanded.has(key);
    out.push({ key, title, rows: open ? rows : rows.slice(0, GROUP_CUT), total: rows.length });
  };
  cut("local", "LOCAL · OLLAMA", ok.filter((c) => c.source === "local" && !used.has(c.id)));
  const providers: string[] = [];
  for (const c of ok) {
    if (c.source !== "local" && !used.has(c.id) && !providers.includes(c.provider_name)) providers.push(c.provider_name);
  }
  for (const name of providers) {
    cut(`p:${name}`, `☁ ${name.toUpperCase()}`, ok.filter((c) => c.source !== "local" && !used.has(c.id) && c.provider_name === name));
  }
  return out;
}

/** The group a model id would show in, for opening the picker on it. */
export function groupOf(c: ModelEntry | undefined): string | null {
  if (!c) return null;
  return c.source === "local" ? "local" : `p:${c.provider_name}`;
}

export function triggerText(value: string, choices: ModelEntry[], auto?: string): string {
  if (!value) return auto ?? (choices.length === 0 ? "no models" : "Pick a model");
  const c = choices.find((x) => x.id === value);
  return c ? c.label : `${modelDisplayName(value)} (unavailable)`;
}

export function pushRecent(recent: string[], id: string): string[] {
  return [id, ...recent.filter((r) => r !== id)].slice(0, 5);
}

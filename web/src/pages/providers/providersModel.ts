// The providers panel's form and the records it sends, apart from the components.

import { presetOf, PRESETS, type KeyNeed } from "./presets";

export interface ProviderConfig {
  id: string;
  name: string;
  preset: string;
  base_url: string;
  enabled: boolean;
  extra_headers: Record<string, string> | null;
  manual_models: string[] | null;
}

export interface ProviderListing extends ProviderConfig {
  has_key: boolean;
}

export interface ProviderTest {
  ok: boolean;
  model_count: number;
  latency_ms: number;
  error: string | null;
}

export interface ProviderForm {
  id: string;
  isNew: boolean;
  name: string;
  preset: string;
  baseUrl: string;
  enabled: boolean;
  hasKey: boolean;
  key: string;
  replacingKey: boolean;
  manualModels: string;
  headers: string;
}

/** An id made from the name that no listed provider holds yet. */
export function proposeId(name: string, taken: string[]): string {
  const base = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "") || "provider";
  let id = base;
  for (let n = 2; taken.includes(id); n += 1) id = `${base}-${n}`;
  return id;
}

/** "Name: value" lines; a line without a colon after its first character or without a value is dropped. */
export function parseHeaders(text: string): Record<string, string> | null {
  const out: Record<string, string> = {};
  let any = false;
  for (const line of text.split(/\r?\n/)) {
    const at = line.indexOf(":");
    if (at < 1) continue;
    const name = line.slice(0, at).trim();
    const value = line.slice(at + 1).trim();
    if (name === "" || value === "") continue;
    out[name] = value;
    any = true;
  }
  return any ? out : null;
}

export function headersText(h: Record<string, string> | null | undefined): string {
  return h ? Object.entries(h).map(([k, v]) => `${k}: ${v}`).join("\n") : "";
}

export function parseManualModels(text: string): string[] | null {
  const list = text.split(/[\r\n,]+/).map((s) => s.trim()).filter((s) => s !== "");
  return list.length > 0 ? list : null;
}

export function newForm(): ProviderForm {
  const p = PRESETS[0]!;
  return {
    id: "",
    isNew: true,
    name: p.name,
    preset: p.id,
    baseUrl: p.baseUrl,
    enabled: true,
    hasKey: false,
    key: "",
    replacingKey: true,
    manualModels: "",
    headers: "",
  };
}

export function choosePreset(f: ProviderForm, presetId: string): ProviderForm {
  const p = presetOf(presetId);
  if (!p) return f;
  return { ...f, preset: p.id, name: p.name, baseUrl: p.baseUrl };
}

export function editForm(p: ProviderListing): ProviderForm {
  return {
    id: p.id,
    isNew: false,
    name: p.name,
    preset: p.preset,
    baseUrl: p.base_url,
    enabled: p.enabled,
    hasKey: p.has_key,
    key: "",
    replacingKey: !p.has_key,
    manualModels: (p.manual_models ?? []).join("\n"),
    headers: headersText(p.extra_headers),
  };
}

/** The `save_provider` arguments for a form: the key only when one is typed to replace the old. */
export function saveArgs(f: ProviderForm, takenIds: string[]): { config: ProviderConfig; apiKey: string | null } {
  const key = f.key.trim();
  return {
    config: {
      id: f.isNew ? proposeId(f.name.trim(), takenIds) : f.id,
      name: f.name.trim(),
      preset: f.preset,
      base_url: f.baseUrl.trim(),
      enabled: f.enabled,
      extra_headers: parseHeaders(f.headers),
      manual_models: parseManualModels(f.manualModels),
    },
    apiKey: f.replacingKey && key !== "" ? key : null,
  };
}

export function canSave(f: ProviderForm): boolean {
  return f.name.trim() !== "" && f.baseUrl.trim() !== "";
}

export function configOf(p: ProviderListing): ProviderConfig {
  return {
    id: p.id,
    name: p.name,
    preset: p.preset,
    base_url: p.base_url,
    enabled: p.enabled,
    extra_headers: p.extra_headers ?? null,
    manual_models: p.manual_models ?? null,
  };
}

export function keyNeed(preset: string): KeyNeed {
  return presetOf(preset)?.key ?? "optional";
}

export function keyChip(p: { preset: string; has_key: boolean }): { text: string; colour: "mint" | "dim" | "amber" } {
  const need = keyNeed(p.preset);
  if (presetOf(p.preset)?.local) return { text: "images only · no key", colour: "dim" };
  if (p.has_key) return { text: "key saved ✓", colour: "mint" };
  return { text: "no key", colour: need === "optional" ? "dim" : "amber" };
}

export type TestOutcome = { busy: true } | { busy: false; result: ProviderTest };

export function testChip(preset: string, r: ProviderTest): { text: string; colour: "mint" | "red" } {
  const local = presetOf(preset)?.local === true;
  if (r.ok) {
    const noun = local ? " image model" : " model";
    const plural = r.model_count === 1 ? "" : "s";
    return { text: `test ok · ${r.model_count}${noun}${plural} · ${Math.round(r.latency_ms)} ms`, colour: "mint" };
  }
  return { text: local ? "not running" : "test failed", colour: "red" };
}

// The tool-server page's pure parts: the card's status text, the editor's parsing and checks,
// the import note and the Try box's first arguments.

import type { McpImportResult, McpServerView, ServerInput } from "../../client/mcp";

/** Stands for a stored environment value; sent back unchanged, it keeps that value. */
export const MASK = "••••";

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function statusText(s: McpServerView, busy: boolean): string {
  if (busy || s.status === "connecting") return "connecting…";
  if (s.status === "ok") return `connected${s.info ? ` · ${s.info}` : ""} · ${plural(s.tools.length, "tool")}`;
  if (s.status === "failed") return `✗ ${s.error || "failed"}`;
  return s.enabled ? "not connected" : "disabled";
}

export function commandLine(s: McpServerView): string {
  let line = `$ ${s.command}`;
  if (s.args.length > 0) line += ` (+${plural(s.args.length, "arg")})`;
  if (s.env_keys.length > 0) line += `   env: ${s.env_keys.map((k) => `${k}=${MASK}`).join(" ")}`;
  return line;
}

export type Draft = { name: string; command: string; args: string; env: string };

export function draftOf(s: McpServerView | null): Draft {
  if (!s) return { name: "", command: "", args: "", env: "" };
  return { name: s.name, command: s.command, args: s.args.join("\n"), env: s.env_keys.map((k) => `${k}=${MASK}`).join("\n") };
}

/** The first failing check of the editor, or "". */
export function validate(d: Draft, others: string[]): string {
  const name = d.name.trim();
  if (name === "") return "Name is required.";
  if (!/^[A-Za-z0-9_-]+$/.test(name)) return "Name may only use letters, digits, - and _.";
  if (others.includes(name)) return "A server with that name already exists.";
  if (d.command.trim() === "") return "Command is required.";
  return "";
}

/** KEY=VALUE lines: a line whose first "=" comes after at least one character; others are ignored. */
export function parseEnv(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const line of text.split("\n")) {
    const at = line.indexOf("=");
    if (at < 1) continue;
    const key = line.slice(0, at).trim();
    if (key === "") continue;
    env[key] = line.slice(at + 1);
  }
  return env;
}

export function inputOf(d: Draft): ServerInput {
  return {
    name: d.name.trim(),
    command: d.command.trim(),
    args: d.args.split("\n").map((a) => a.trim()).filter((a) => a !== ""),
    env: parseEnv(d.env),
  };
}

export function importNote(r: McpImportResult): string {
  if (r.error) return `${r.label}: ${r.error}`;
  let note = `${r.label}: imported ${plural(r.added.length, "stdio server")}`;
  if (r.added.length > 0) note += ` (${r.added.join(", ")})`;
  note += ". Imported servers start untrusted.";
  if (r.existing.length > 0) note += `\nalready configured, left alone: ${r.existing.join(", ")}`;
  if (r.skipped.length > 0) note += `\nskipped: ${r.skipped.join("; ")}`;
  return note;
}

/** Every required property of the schema with an empty value of its type, as indented JSON. */
export function tryArguments(schema: Record<string, unknown>): string {
  const props = (schema.properties ?? {}) as Record<string, { type?: unknown }>;
  const required = Array.isArray(schema.required) ? (schema.required as unknown[]) : [];
  const out: Record<string, unknown> = {};
  for (const key of required) {
    if (typeof key !== "string") continue;
    let t = props[key]?.type;
    if (Array.isArray(t)) t = t[0];
    out[key] = t === "number" || t === "integer" ? 0 : t === "boolean" ? false : t === "array" ? [] : t === "object" ? {} : "";
  }
  return JSON.stringify(out, null, 2);
}

/** The Try box's text as the call's arguments, or the reason it cannot be. */
export function parseArguments(text: string): { args: Record<string, unknown> } | { error: string } {
  if (text.trim() === "") return { args: {} };
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { error: `Arguments are not valid JSON: ${(e as Error).message}` };
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return { error: "Arguments must be a JSON object." };
  return { args: v as Record<string, unknown> };
}

// The phone page's small rules: what its tabs show and send, apart from how they look.

import type { AgentSessionSummary } from "../../client/agents";
import { isFinished } from "../../client/agents";
import type { ModelEntry } from "../../client/types";
import { EXPERIMENTAL, harnessName } from "../agents/harnesses";

export const KEY = {
  model: "mv.remote.model",
  project: "mv.remote.project",
  agentModel: "mv.remote.agent_model",
  harness: "mv.remote.harness",
  ownBranch: "mv.remote.own_branch",
} as const;

/** Today's cost: "≈" when part of it is estimated; "$0", four decimals below a cent, else two. */
export function costText(cost: unknown, estimated: unknown): string {
  const c = typeof cost === "number" && Number.isFinite(cost) ? cost : 0;
  const sign = typeof estimated === "number" && estimated > 0 ? "≈" : "";
  if (c === 0) return `${sign}$0`;
  return `${sign}$${c < 0.01 ? c.toFixed(4) : c.toFixed(2)}`;
}

export function approvalsBanner(n: number): string {
  return `✋ ${n} ${n === 1 ? "APPROVAL" : "APPROVALS"} WAITING · REVIEW →`;
}

export interface ApprovalItem {
  id: string;
  kind: string;
  source: string;
  tool?: string;
  detail?: string;
  since?: string;
}

export function approvalTitle(a: ApprovalItem): string {
  if (a.kind === "agent") return a.tool || "agent";
  return a.kind === "gate" ? "HUMAN GATE" : "SHELL";
}

/** The first 2000 characters (not UTF-16 halves), then "…". */
export function cutDetail(text: string, n = 2000): string {
  const chars = Array.from(text);
  return chars.length <= n ? text : `${chars.slice(0, n).join("")}…`;
}

export function clearQuestion(n: number): string {
  return `Delete ${n} finished run${n === 1 ? "" : "s"}? Running ones stay. Project files aren't touched.`;
}

export function clearResult(r: { deleted: number; skipped: number }): string {
  return `Deleted ${r.deleted}.${r.skipped > 0 ? ` Kept ${r.skipped} (have working copies).` : ""}`;
}

export function finishedIds(list: AgentSessionSummary[]): string[] {
  return list.filter((s) => isFinished(s.state)).map((s) => s.id);
}

/** The state as a chip shows it: its first underscore as a blank. */
export function stateText(state: string): string {
  return state.replace("_", " ");
}

/** A remembered choice when it is still offered, else the first one offered. */
export function keepOrFirst(stored: string | null, offered: string[]): string {
  return stored !== null && offered.includes(stored) ? stored : (offered[0] ?? "");
}

export interface HarnessEntry {
  harness: string;
  name?: string;
  installed: boolean;
  experimental?: boolean;
}

/** The stored harness when it can run here: the built-in one always, another only when installed. */
export function keptHarness(stored: string | null, known: HarnessEntry[]): string {
  if (!stored || stored === "wren") return "wren";
  return known.some((h) => h.harness === stored && h.installed) ? stored : "wren";
}

/** The HARNESS list: the installed ones by name, experimental ones marked; built-in first. */
export function harnessOptions(known: HarnessEntry[]): { id: string; label: string }[] {
  const installed = known.filter((h) => h.installed || h.harness === "wren");
  if (!installed.some((h) => h.harness === "wren")) installed.unshift({ harness: "wren", installed: true });
  return installed.map((h) => {
    const experimental = h.experimental ?? EXPERIMENTAL.has(h.harness);
    return { id: h.harness, label: `${harnessName(h.harness)}${experimental ? " (experimental)" : ""}` };
  });
}

export type ModelField = "all" | "none" | "text" | "local";

export function modelField(harness: string): ModelField {
  if (harness === "wren") return "all";
  if (harness === "gemini") return "none";
  if (EXPERIMENTAL.has(harness)) return "text";
  return "local";
}

/** The model the start sends: the picked one for the built-in agent, none for Gemini, else the field. */
export function startModelFor(harness: string, picked: string, typed: string): string {
  const f = modelField(harness);
  if (f === "all") return picked;
  if (f === "none") return "";
  return f === "text" ? typed.trim() : picked;
}

export function canStart(p: { project: string; objective: string; harness: string; model: string; starting: boolean }): boolean {
  if (p.starting || !p.project || !p.objective.trim()) return false;
  return p.harness !== "wren" || p.model !== "";
}

export function isCloud(id: string, models: ModelEntry[]): boolean {
  const m = models.find((x) => x.id === id);
  return m?.source === "cloud" || id.includes("::");
}

/** The cloud provider's name; "the provider" when unknown or when only the id says cloud. */
export function providerOf(id: string, models: ModelEntry[]): string {
  const m = models.find((x) => x.id === id);
  return m?.source === "cloud" && m.provider_name ? m.provider_name : "the provider";
}

export interface PhoneMessage {
  role: "user" | "assistant";
  content: string;
  error: boolean;
}

/** What a send carries: every earlier message that did not fail, then the new one. */
export function history(messages: PhoneMessage[], text: string): { role: string; content: string }[] {
  return [...messages.filter((m) => !m.error).map((m) => ({ role: m.role, content: m.content })), { role: "user", content: text }];
}

/** One chat event folded into the answer being written. */
export function foldChat(answer: PhoneMessage, ev: { type?: unknown; text?: unknown; message?: unknown }): PhoneMessage {
  if (ev.type === "token" && typeof ev.text === "string") return { ...answer, content: answer.content + ev.text };
  if (ev.type === "error") {
    const msg = typeof ev.message === "string" ? ev.message : "";
    return { ...answer, content: answer.content === "" ? msg : answer.content, error: true };
  }
  return answer;
}

/**
 * Whether the phone may let a follow-up change files: the computer's saved access must allow it
 * without the phone widening anything ("auto", or "ask" with the built-in agent, which asks).
 */
export function phoneMayChange(agentAccess: string, nextHarness: string): boolean {
  return agentAccess === "auto" || (agentAccess === "ask" && nextHarness === "wren");
}

export function phoneNoChangeNote(agentAccess: string, nextHarness: string): string {
  const saved = agentAccess === "ask" ? "Ask before changes" : "Read only";
  const harness = agentAccess === "ask" && nextHarness !== "wren" ? ", and this harness cannot ask first" : "";
  return `The phone cannot let it change files: Settings → Agent defaults on the computer is ${saved}${harness}. Change that on the computer, or ask for something that only looks.`;
}

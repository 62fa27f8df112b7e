// Shared stores that several pages read at once, and the counted feeds that fill them.

import { errorText } from "./bridge";
import * as core from "./core";
import { documentVisible, sharedPoll } from "./poll";
import { Store } from "./store";
import type { HardwareSnapshot, ModelEntry, OllamaModel, OllamaStatus } from "./types";

export { documentVisible };

export interface AppStatus {
  status: OllamaStatus | null;
  /** Browser mode: the program itself no longer answers (its page outlived it). */
  stopped: boolean;
  chatBusy: boolean;
  agentsActive: number;
  pulling: boolean;
}

export const appStatus = new Store<AppStatus>({ status: null, stopped: false, chatBusy: false, agentsActive: 0, pulling: false });

/** The browser-mode bridge's answer to every call once the program has gone. */
export const PROGRAM_GONE = "Morrowvane is not answering. Is the program still running?";

function sameStatus(a: OllamaStatus | null, b: OllamaStatus): boolean {
  return !!a && a.connected === b.connected && a.version === b.version && a.endpoint === b.endpoint && a.error === b.error;
}

/** The runtime's status into the shared store (unchanged values leave it alone). */
function setStatus(status: OllamaStatus, stopped: boolean): void {
  const cur = appStatus.get();
  if (cur.stopped === stopped && sameStatus(cur.status, status)) return;
  appStatus.patch({ status, stopped });
}

function failedStatus(e: unknown): { status: OllamaStatus; stopped: boolean } {
  const error = errorText(e);
  return {
    status: { connected: false, version: null, endpoint: appStatus.get().status?.endpoint ?? "", error },
    stopped: error === PROGRAM_GONE,
  };
}

export function isBusy(s: AppStatus = appStatus.get()): boolean {
  return s.chatBusy || s.agentsActive > 0;
}

export interface ModelStatus {
  models: OllamaModel[];
  checking: boolean;
  toolModels: number | null;
  choices: ModelEntry[];
}

export const modelStatus = new Store<ModelStatus>({ models: [], checking: false, toolModels: null, choices: [] });

export interface HardwareFeed {
  snap: HardwareSnapshot | null;
  cpu: number[];
  ram: number[];
  gpu: number[];
  down: number[];
  up: number[];
}

export const HISTORY = 60;

export const hardwareFeed = new Store<HardwareFeed>({ snap: null, cpu: [], ram: [], gpu: [], down: [], up: [] });

export interface ApprovalsFeed {
  items: unknown[];
  error: string;
}

export const approvalsFeed = new Store<ApprovalsFeed>({ items: [], error: "" });

export interface UsageFeed {
  summary: unknown;
  refs: Record<string, unknown>;
  error: string;
}

export const usageFeed = new Store<UsageFeed>({ summary: null, refs: {}, error: "" });

export const handoff = new Store<{ agentObjective: string }>({ agentObjective: "" });

function pushCapped(list: number[], v: number): number[] {
  const next = list.length >= HISTORY ? list.slice(list.length - HISTORY + 1) : list.slice();
  next.push(v);
  return next;
}

export function addSample(feed: HardwareFeed, snap: HardwareSnapshot): HardwareFeed {
  const num = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return {
    snap,
    cpu: pushCapped(feed.cpu, num(snap.cpu_total)),
    ram: pushCapped(feed.ram, snap.ram_total > 0 ? snap.ram_used / snap.ram_total : 0),
    gpu: typeof snap.gpu === "number" ? pushCapped(feed.gpu, snap.gpu) : feed.gpu,
    down: pushCapped(feed.down, num(snap.net_down_bps)),
    up: pushCapped(feed.up, num(snap.net_up_bps)),
  };
}

let hardwareInFlight = false;

export async function hardwareTick(): Promise<void> {
  if (!documentVisible() || hardwareInFlight) return;
  hardwareInFlight = true;
  try {
    const snap = await core.hardwareSnapshot();
    hardwareFeed.update((f) => addSample(f, snap));
  } catch {
    // The gauges keep their last values.
  } finally {
    hardwareInFlight = false;
  }
}

export const startHardwareFeed = sharedPoll(() => void hardwareTick(), 1500);

const capabilities = new Map<string, string[]>();
let modelStatusRunning = false;

export async function refreshModelStatus(): Promise<void> {
  if (modelStatusRunning) return;
  modelStatusRunning = true;
  modelStatus.patch({ checking: true });
  try {
    try {
      const status = await core.ollamaStatus();
      setStatus(status, false);
      if (status.connected) {
        try {
          modelStatus.patch({ models: await core.listModels() });
        } catch {
          // Keep the previous list.
        }
      } else {
        modelStatus.patch({ models: [] });
      }
    } catch (e) {
      const f = failedStatus(e);
      setStatus(f.status, f.stopped);
      modelStatus.patch({ models: [] });
    }
    modelStatus.patch({ checking: false });
    for (const m of modelStatus.get().models) {
      if (capabilities.has(m.name)) continue;
      try {
        const d = await core.modelDetails(m.name);
        capabilities.set(m.name, Array.isArray(d.capabilities) ? d.capabilities : []);
      } catch {
        capabilities.set(m.name, []);
      }
    }
    const models = modelStatus.get().models;
    if (models.length === 0 || models.every((m) => capabilities.has(m.name))) {
      const n = models.filter((m) => capabilities.get(m.name)?.includes("tools")).length;
      modelStatus.patch({ toolModels: n });
    }
  } finally {
    modelStatus.patch({ checking: false });
    modelStatusRunning = false;
  }
}

export function resetModelCacheForTests(): void {
  capabilities.clear();
  modelStatusRunning = false;
  statusInFlight = false;
}

export const startModelStatusFeed = sharedPoll(() => {
  if (documentVisible()) void refreshModelStatus();
}, 10_000);

let statusInFlight = false;

/**
 * A quick look at the runtime between the model feed's rounds, so the runtime card and the
 * pages agree within a second when the runtime stops or starts; a change reloads the models.
 */
export async function statusTick(): Promise<void> {
  if (statusInFlight || modelStatusRunning) return;
  statusInFlight = true;
  try {
    const wasOnline = appStatus.get().status?.connected === true;
    try {
      setStatus(await core.ollamaStatus(), false);
    } catch (e) {
      const f = failedStatus(e);
      setStatus(f.status, f.stopped);
    }
    if ((appStatus.get().status?.connected === true) !== wasOnline) void refreshModelStatus();
  } finally {
    statusInFlight = false;
  }
}

export const startStatusFeed = sharedPoll(() => void statusTick(), 1000, { now: false });

export async function loadModelChoices(): Promise<void> {
  try {
    modelStatus.patch({ choices: await core.listAllModels() });
  } catch {
    // Keep the previous choices.
  }
}

export async function refreshApprovals(): Promise<void> {
  try {
    const items = await core.approvalsList();
    approvalsFeed.set({ items: Array.isArray(items) ? items : [], error: "" });
  } catch (e) {
    approvalsFeed.patch({ error: errorText(e) });
  }
}

export const startApprovalsFeed = sharedPoll(() => {
  if (documentVisible()) void refreshApprovals();
}, 1500);

export async function resolveApproval(id: string, allow: boolean): Promise<void> {
  try {
    await core.approvalsResolve(id, allow);
    approvalsFeed.patch({ error: "" });
  } catch (e) {
    approvalsFeed.patch({ error: errorText(e) });
  }
  await refreshApprovals();
}

export async function refreshUsage(): Promise<void> {
  try {
    usageFeed.patch({ summary: await core.usageSummary(), error: "" });
  } catch (e) {
    usageFeed.patch({ error: errorText(e) });
  }
}

export async function addUsageRefs(refs: string[]): Promise<void> {
  if (refs.length === 0) return;
  try {
    const got = await core.usageByRef(refs);
    if (got && typeof got === "object") {
      usageFeed.update((u) => ({ ...u, refs: { ...u.refs, ...(got as Record<string, unknown>) } }));
    }
  } catch (e) {
    usageFeed.patch({ error: errorText(e) });
  }
}

// The performance page's reading of the machine: its status chip and its small texts.

export interface Chip {
  label: "NOMINAL" | "BUSY" | "DEGRADED";
  colour: "mint" | "cyan" | "amber" | "red";
  reason: string;
}

export interface ChipInput {
  runtimeKnown: boolean;
  runtimeConnected: boolean;
  cpu: number | null;
  memory: number | null; // share used, 0..1
  chatBusy: boolean;
  agentsActive: number;
}

/** The first that applies: runtime offline, saturation, work, else all good. */
export function statusChip(i: ChipInput): Chip {
  if (i.runtimeKnown && !i.runtimeConnected) return { label: "DEGRADED", colour: "amber", reason: "ollama offline" };
  if ((i.cpu ?? 0) > 0.92) return { label: "DEGRADED", colour: "red", reason: "cpu saturated" };
  if ((i.memory ?? 0) > 0.94) return { label: "DEGRADED", colour: "red", reason: "memory pressure" };
  if (i.chatBusy || i.agentsActive > 0) return { label: "BUSY", colour: "cyan", reason: "models working" };
  if ((i.cpu ?? 0) > 0.7) return { label: "BUSY", colour: "cyan", reason: "high load" };
  return { label: "NOMINAL", colour: "mint", reason: "all systems go" };
}

/** "SAT 26 DEC" */
export function dateText(d: Date): string {
  const day = d.toLocaleDateString("en-GB", { weekday: "short" });
  const month = d.toLocaleDateString("en-GB", { month: "short" });
  return `${day} ${String(d.getDate()).padStart(2, "0")} ${month}`.toUpperCase();
}

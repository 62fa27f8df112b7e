// Records the core commands answer with, as the back end writes them.

export interface ActivityEntry {
  id: number;
  at: string;
  level: string;
  source: string;
  text: string;
}

export interface Project {
  id: string;
  name: string;
  path: string;
  added_at: string;
  /** Whether the folder is still there (absent from answers that do not check). */
  found?: boolean;
}

export interface ChatSummary {
  id: string;
  title: string;
  model: string;
  message_count: number;
  updated_at: string;
}

export interface Chat {
  id: string;
  title: string;
  model: string;
  created_at: string;
  updated_at: string;
  messages: unknown[];
}

export interface HardwareSnapshot {
  cpu_total: number | null;
  cpu_per_core: (number | null)[];
  ram_used: number;
  ram_total: number;
  disk_free: number;
  disk_total: number;
  net_down_bps: number | null;
  net_up_bps: number | null;
  battery: { level: number | null; charging: boolean } | null;
  gpu: number | null;
  os: string;
  cpu_name: string;
}

export interface OllamaStatus {
  connected: boolean;
  version: string | null;
  endpoint: string;
  error: string | null;
}

export interface OllamaModel {
  name: string;
  size: number;
  modified_at: string;
  family: string;
  parameter_size: string;
  quantization: string;
}

export interface ModelEntry {
  id: string;
  label: string;
  source: "local" | "cloud";
  provider_id: string;
  provider_name: string;
  context_length: number | null;
  tools_hint?: boolean | null;
  [key: string]: unknown;
}

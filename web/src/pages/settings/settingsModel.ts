// The settings form: what the save bar governs, read with the defaults of each key.

export const DEFAULT_ENDPOINT = "http://127.0.0.1:11434";
export const ACCESS = ["read_only", "ask", "auto"] as const;

export interface SettingsForm {
  endpoint: string;
  defaultModel: string;
  systemPrompt: string;
  temperature: number;
  numCtx: number;
  access: string;
  maxSteps: number;
}

const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const text = (v: unknown, d: string) => (typeof v === "string" ? v : d);

export function formFrom(raw: {
  endpoint?: unknown;
  default_model?: unknown;
  system_prompt?: unknown;
  temperature?: unknown;
  num_ctx?: unknown;
  agent_defaults?: unknown;
}): SettingsForm {
  const ad = raw.agent_defaults && typeof raw.agent_defaults === "object" ? (raw.agent_defaults as Record<string, unknown>) : {};
  const endpoint = text(raw.endpoint, "");
  return {
    endpoint: endpoint === "" ? DEFAULT_ENDPOINT : endpoint,
    defaultModel: text(raw.default_model, ""),
    systemPrompt: text(raw.system_prompt, ""),
    temperature: num(raw.temperature, 0.7),
    numCtx: num(raw.num_ctx, 4096),
    access: typeof ad.access === "string" && (ACCESS as readonly string[]).includes(ad.access) ? ad.access : "ask",
    maxSteps: num(ad.max_steps, 25),
  };
}

export function normaliseEndpoint(s: string): string {
  const t = s.trim().replace(/\/+$/, "");
  return t === "" ? DEFAULT_ENDPOINT : t;
}

/** The six keys a save writes, in the stored form. */
export function writes(f: SettingsForm): [string, unknown][] {
  return [
    ["endpoint", normaliseEndpoint(f.endpoint)],
    ["default_model", f.defaultModel],
    ["system_prompt", f.systemPrompt],
    ["temperature", f.temperature],
    ["num_ctx", f.numCtx],
    ["agent_defaults", { access: f.access, max_steps: f.maxSteps }],
  ];
}

export const BACKGROUND = [
  {
    key: "background_keep_running",
    label: "KEEP RUNNING WHEN THE WINDOW IS CLOSED",
    hint: "Closing the window hides it; agents and the phone keep working from the menu bar. Quit from the menu bar icon.",
    fallback: true,
  },
  {
    key: "background_notify",
    label: "NOTIFY WHEN A RUN FINISHES OR NEEDS AN APPROVAL",
    hint: "Only while the window is hidden or in the background.",
    fallback: true,
  },
  {
    key: "background_show_names",
    label: "SHOW RUN NAMES IN NOTIFICATIONS",
    hint: "Off: notifications only say that an agent finished, failed or needs an approval.",
    fallback: false,
  },
  {
    key: "background_auto_resume",
    label: "RESUME INTERRUPTED RUNS ON LAUNCH",
    hint: "Up to 2 runs a quit or crash cut off in the last 24 hours continue by themselves. Runs that ask before each change, and runs that were already resumed this way, wait in the banner for you.",
    fallback: false,
  },
] as const;

// The agent harnesses as the launch form and the run view name them, and the form's pure rules.

export interface HarnessRow {
  id: string;
  label: string;
  name: string;
  vendor: string;
  tagline: string;
}

export const HARNESSES: HarnessRow[] = [
  { id: "wren", label: "MORROWVANE", name: "Morrowvane", vendor: "", tagline: "Built-in harness. Local Ollama or cloud-provider models, with per-action approvals and undo." },
  { id: "claude", label: "CLAUDE CODE", name: "Claude Code", vendor: "Anthropic", tagline: "Anthropic's Claude Code CLI. Runs on your Claude account or routed to a local Ollama model." },
  { id: "codex", label: "CODEX", name: "Codex", vendor: "OpenAI", tagline: "OpenAI's Codex CLI. Runs on your ChatGPT account or Codex's local Ollama mode." },
  { id: "gemini", label: "GEMINI CLI", name: "Gemini CLI", vendor: "Google", tagline: "Google's Gemini CLI. Runs on your Google account (no local models)." },
  { id: "cursor", label: "CURSOR", name: "Cursor", vendor: "Cursor", tagline: "Cursor's cursor-agent CLI. Runs on your Cursor account (no local models)." },
  { id: "opencode", label: "OPENCODE", name: "OpenCode", vendor: "your OpenCode provider", tagline: "The OpenCode CLI. Runs on whichever provider you set up in it (no local routing)." },
  { id: "grok", label: "GROK", name: "Grok", vendor: "xAI", tagline: "xAI's Grok Build CLI. Runs on your xAI account (no local models)." },
  { id: "antigravity", label: "ANTIGRAVITY", name: "Antigravity", vendor: "Google", tagline: "Google's Antigravity CLI (agy). Runs on your Google account (no local models)." },
];

export const EXPERIMENTAL = new Set(["cursor", "opencode", "grok", "antigravity"]);
export const ACCOUNT_ONLY = new Set(["gemini", "cursor", "opencode", "grok", "antigravity"]);
export const OWN_MODEL_NAME = EXPERIMENTAL;

export function harnessName(id: string): string {
  return HARNESSES.find((h) => h.id === id)?.name ?? id;
}

export const ACCESS_LABEL: Record<string, string> = { read_only: "READ ONLY", ask: "ASK BEFORE CHANGES", auto: "AUTO-APPROVE EDITS" };

export function autoLabel(harness: string): string {
  if (harness === "cursor") return "AUTO: EDITS + COMMANDS (no sandbox)";
  if (harness === "antigravity") return "AUTO: EDITS + COMMANDS (sandbox not enforced)";
  return "AUTO-APPROVE EDITS";
}

export const ACCESS_HINTS: Record<string, [string, string]> = {
  claude: ["Read, Glob and Grep only. No shell, edits or MCP.", "Read, Glob, Grep, Edit and Write. Edits apply without asking. No shell."],
  codex: ["Codex read-only sandbox. Commands may run but cannot write.", "Codex workspace-write sandbox. It may change files inside the project."],
  gemini: ["Gemini plan mode: read-only, nothing is changed.", "Gemini auto-edit: file edits in the project go through. Shell commands are refused."],
  cursor: [
    "Cursor ask mode: it explores and answers, nothing is changed.",
    "Cursor --force: edits AND shell commands go through without asking. Cursor has no per-run way to deny commands, so there is no sandbox.",
  ],
  opencode: [
    "OpenCode's plan agent with edits and shell denied: nothing is changed.",
    "OpenCode --auto with the shell denied (OPENCODE_PERMISSION): file edits go through, no commands. Project opencode.json is ignored.",
  ],
  grok: ["Grok with only its read tools (read_file, grep, list_dir).", "Grok --yolo with its shell tool turned off: file edits go through, no commands."],
  antigravity: [
    "Uses your agy permission settings (checked before the run); with defaults anything needing approval is refused. Needs a git project: the run is checked against git afterwards.",
    "Antigravity --dangerously-skip-permissions: approves EVERYTHING. Edits and shell commands go through, commands may run outside the sandbox, and web reads and global MCP tools are approved. Your global hooks, MCP servers and plugins from ~/.gemini/config/ still load.",
  ],
};

export const WREN_ACCESS: { value: string; label: string; hint: string }[] = [
  { value: "read_only", label: "READ ONLY", hint: "Looks around and answers. Cannot change anything." },
  { value: "ask", label: "ASK BEFORE CHANGES", hint: "Every edit and command waits for your OK." },
  { value: "auto", label: "AUTO-APPROVE EDITS", hint: "File edits go through automatically; shell commands still ask." },
];

export const PREFERRED = ["gemma4:12b", "gpt-oss:20b", "qwen3:14b", "gemma4:e4b", "qwen3:8b", "llama3.1:8b"];

/** A launch failure in words the user can act on; the first match wins. */
export function launchFailure(text: string): string {
  const t = text.toLowerCase();
  if (t.includes("not usable") || t.includes("not a directory")) {
    const i = text.indexOf(":");
    const rest = i >= 0 ? text.slice(i + 1).trim() : text;
    return `That project folder can't be opened (${rest}). Check that it still exists, or remove it on the Projects page and add it again.`;
  }
  if (t.includes("choose a model")) return "Pick a model first, then press Launch.";
  if (t.includes("describe what")) return "Write what you want the agent to do, then press Launch.";
  if (t.includes("refused") || t.includes("connect") || t.includes("ollama")) {
    return `Couldn't reach Ollama. Open Ollama (or start it from Setup), then press Launch again. (${text})`;
  }
  return `Could not start the agent: ${text}`;
}

/** "<s>s" under a minute, "<m>m <s>s" under an hour, else "<h>h <m>m". */
export function waitingText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

/** Progress of a run's step budget, in percent. */
export function stepPercent(steps: number, max: number): number {
  const top = Math.max(max, steps);
  return top > 0 ? Math.min(100, (steps / top) * 100) : 0;
}

export function stateGlyph(state: string, frame: number): string {
  if (state === "running" || state === "waiting_approval") return "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏"[frame % 10] as string;
  if (state === "done") return "✓";
  if (state === "failed") return "✗";
  if (state === "interrupted") return "◐";
  return "■";
}

export function stateColour(state: string): string {
  if (state === "waiting_approval" || state === "interrupted") return "amber";
  if (state === "running") return "cyan";
  if (state === "done") return "mint";
  if (state === "failed") return "red";
  return "muted";
}

/** Who ran it: the model (a cloud id as "☁ name"), or "<harness> account"; external harnesses named first. */
export function whoText(harness: string, model: string): string {
  const i = model.indexOf("::");
  const m = model ? (i > 0 ? `☁ ${model.slice(i + 2)}` : model) : `${harnessName(harness)} account`;
  return harness && harness !== "wren" ? `${harnessName(harness)} · ${m}` : m;
}

export function folderName(path: string): string {
  return path.split("/").filter(Boolean).pop() ?? path;
}

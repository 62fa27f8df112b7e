// The launch form's extra options (skills, the claude setup, tool servers, the library, the
// image tool): what each says, and the AgentConfig built from the form's choices.

import type { AgentConfig } from "../../client/agents";
import type { ImageModel } from "../../client/images";
import type { LibraryCollection } from "../../client/library";
import type { McpServerView, Skill } from "../../client/mcp";
import type { ModelEntry } from "../../client/types";
import { harnessName, OWN_MODEL_NAME } from "./harnesses";

export const SKILLS_NOTE = "The agent sees each picked skill's name and description and loads the rest with use_skill. Skills add know-how, not permissions.";
export const CLAUDE_SETUP_ON = "Loads your ~/.claude config the way the claude command does. Tools stay limited to the list for this access level (no shell).";
export const CLAUDE_SETUP_OFF = "Off: runs isolated from your Claude customizations.";
export const NO_IMAGES = "None (agent cannot generate images)";

/** A pick list with one name ticked or not. */
export const toggled = (list: string[], name: string, on: boolean): string[] => [...list.filter((x) => x !== name), ...(on ? [name] : [])];

/** Where a skill comes from, as its row shows it. */
export const skillSource = (s: Skill): string => (s.source === "Claude Code" ? "claude" : "wren");

export const skillsSummary = (picked: string[], skills: Skill[]): string =>
  `${skills.filter((s) => picked.includes(s.name)).length} of ${skills.length} offered`;

/** The harnesses Morrowvane hands tool servers to. */
export const takesMcp = (harness: string) => harness === "wren" || harness === "claude";

/** The lines under "MCP tools": the note, then a warning when there is one. */
export function mcpNotes(harness: string, access: string, servers: McpServerView[]): { note: string; warning: string } {
  if (!takesMcp(harness)) return { note: `${harnessName(harness)} does not get skills or MCP tools from Morrowvane.`, warning: "" };
  if (access === "read_only") return { note: "Never offered in Read only sessions.", warning: "" };
  const enabled = servers.filter((s) => s.enabled);
  const trusted = enabled.filter((s) => s.trusted).length;
  const note =
    harness === "claude"
      ? `Claude Code cannot ask, so it only gets servers that are enabled and trusted (${trusted} now).`
      : `${enabled.length} enabled server${enabled.length === 1 ? "" : "s"}. Each call asks for approval unless its server is trusted and access is Auto-approve edits.`;
  const warning =
    enabled.length === 0
      ? "No MCP server is enabled yet."
      : harness === "claude" && trusted === 0
        ? "None of the enabled servers is trusted, so Claude Code would get no MCP tools."
        : "";
  return { note, warning };
}

/** The collections a run can search: those with something indexed. */
export const indexedCollections = (all: LibraryCollection[]) => all.filter((c) => c.chunks > 0);

export function librarySummary(on: boolean, picked: string[], indexed: LibraryCollection[]): string {
  if (!on) return "off";
  const k = indexed.filter((c) => picked.includes(c.id)).length;
  return k === 0 ? `all ${indexed.length} indexed collections` : `${k} of ${indexed.length} collections`;
}

/** Where the passages a search finds go: the chosen model decides. */
export const libraryNote = (model: ModelEntry | undefined): string =>
  model?.source === "cloud"
    ? `☁ Passages the agent finds in these collections are sent to ${model.provider_name} as part of the conversation.`
    : "Passages stay on this machine with a local model.";

export function imageNote(model: ImageModel | undefined, access: string): string {
  if (!model || access === "read_only") return "";
  const where = model.local
    ? `Runs on this computer (${model.provider_name}). Image prompts the agent writes stay here.`
    : `☁ Image prompts the agent writes are sent to ${model.provider_name}.`;
  return `${where} ${access === "ask" ? "Each image waits for your OK." : "Images are saved into the project without asking, like file edits."}`;
}

export interface LaunchChoices {
  project: string;
  harness: string;
  /** The signed-in account runs it (claude and codex in account mode, and the account-only tools). */
  account: boolean;
  model: string;
  harnessModel: string;
  objective: string;
  access: string;
  think: boolean;
  canThink: boolean;
  imageModel: string;
  skills: string[];
  claudeSetup: boolean;
  mcp: boolean;
  library: boolean;
  collections: string[];
  ownBranch: boolean;
  branchAllowed: boolean;
  web: boolean;
  webAllowed: boolean;
}

/** What a launch sends: each option only where the chosen harness and access take it. */
export function launchConfig(c: LaunchChoices): AgentConfig {
  const builtin = c.harness === "wren";
  return {
    project_path: c.project,
    model: OWN_MODEL_NAME.has(c.harness) ? c.harnessModel.trim() : c.account ? "" : c.model,
    objective: c.objective.trim(),
    access: c.access,
    think: builtin && c.think && c.canThink,
    image_model: builtin && c.access !== "read_only" && c.imageModel ? c.imageModel : null,
    harness: c.harness,
    skills: builtin ? c.skills : [],
    claude_setup: c.harness === "claude" && c.claudeSetup,
    mcp: takesMcp(c.harness) && c.mcp && c.access !== "read_only",
    library: builtin && c.library ? { collections: c.collections } : null,
    own_branch: c.branchAllowed && c.ownBranch,
    web: c.web && c.webAllowed,
  };
}

// The tool-server (MCP) and skills commands.

import { call } from "./index";

export type McpTool = { name: string; description: string; schema_summary: string; input_schema: Record<string, unknown> };
export type McpServerView = {
  name: string;
  command: string;
  args: string[];
  env_keys: string[];
  enabled: boolean;
  trusted: boolean;
  status: "idle" | "connecting" | "ok" | "failed";
  info: string;
  error: string | null;
  tools: McpTool[];
  log: string[];
};
export type McpPaths = { config: string; claude_desktop: string; claude_code: string };
export type McpImportResult = { label: string; path: string; added: string[]; existing: string[]; skipped: string[]; error: string | null };
export type ServerInput = { name: string; command: string; args: string[]; env: Record<string, string> };

export const mcpList = () => call<McpServerView[]>("mcp_list");
export const mcpPaths = () => call<McpPaths>("mcp_paths");
export const mcpSaveServer = (server: ServerInput, original: string | null) => call<null>("mcp_save_server", { server, original });
export const mcpDeleteServer = (name: string) => call<null>("mcp_delete_server", { name });
export const mcpSetFlags = (name: string, enabled: boolean | null, trusted: boolean | null) =>
  call<null>("mcp_set_flags", { name, enabled, trusted });
export const mcpImport = (source: "claude_desktop" | "claude_code") => call<McpImportResult>("mcp_import", { source });
export const mcpConnect = (name: string) => call<McpServerView>("mcp_connect", { name });
export const mcpDisconnect = (name: string) => call<null>("mcp_disconnect", { name });
export const mcpCallTool = (server: string, tool: string, args: Record<string, unknown>) =>
  call<{ text: string; is_error: boolean }>("mcp_call_tool", { server, tool, arguments: args });
export const mcpRevealConfig = () => call<null>("mcp_reveal_config");

export type Skill = { id: string; name: string; description: string; dir: string; source: string };
export type SkillsListing = { skills: Skill[]; include_claude: boolean; wren_dir: string; claude_dir: string };
export type SkillFile = { text: string; truncated: boolean; files: string[] };

export const skillsList = (includeClaudeSkills: boolean | null = null) => call<SkillsListing>("skills_list", { includeClaudeSkills });
export const skillsRead = (id: string) => call<SkillFile>("skills_read", { id });
export const skillsCreate = () => call<string>("skills_create");
export const skillsReveal = (id: string) => call<null>("skills_reveal", { id });
export const skillsOpenFolder = () => call<null>("skills_open_folder");

#pragma once
// Importing the stdio servers of Claude Desktop and Claude Code into mcp.json.

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::mcp {

// $XDG_CONFIG_HOME/Claude/claude_desktop_config.json (~/.config when XDG_CONFIG_HOME is unset).
Result<std::filesystem::path> claude_desktop_config_path();
// ~/.claude.json.
Result<std::filesystem::path> claude_code_config_path();

// {label, path, added, existing, skipped, error}.
Result<json::Ordered> import_servers(const std::string& source);
// {config, claude_desktop, claude_code}.
Result<json::Ordered> mcp_paths();

}  // namespace mv::mcp

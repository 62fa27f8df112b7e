#pragma once
// The user's tool servers: ~/.morrowvane/mcp.json, in the shape other clients use
// ({"mcpServers": {name: {command, args, env, ...}}}); only servers started as local processes
// ("stdio") are modelled.
//
// Reading for use never fails (a missing, unreadable or unparsable file lists nothing); the
// listing the page shows says why a file cannot be read. Writing keeps
// what the list does not model: entries with a `url` or another transport, members of an entry
// other than the five written ones, other members of the root object. A file that exists but
// cannot be read or parsed is never overwritten: the change fails naming it. Changes are one
// read-change-write each, one at a time, and the file is written with mode 0600 (it holds the
// servers' environment values, API keys among them).

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::mcp {

namespace fs = std::filesystem;

// One server of mcp.json.
struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool enabled = true;
  bool trusted = false;
};

// The sentence when there is no home folder to find mcp.json in.
inline constexpr const char* kNoHome = "Could not find your home folder.";

// The home folder ($HOME, when set and not empty) or kNoHome.
Result<fs::path> home_folder();
// ~/.morrowvane/mcp.json.
Result<fs::path> mcp_config_path();

// One member of an `mcpServers` object; nothing when it is skipped (not an object, no usable
// command, a `url` member, a `type` other than "stdio").
std::optional<McpServer> parse_server_entry(const std::string& name, const json::Ordered& value);

// The configured servers ordered by lower-cased name (equal ones in byte order of their names).
std::vector<McpServer> load_mcp_servers();
// The same, for a reader that shows the list: a file that exists but cannot be read or parsed,
// or is no object, fails with why ("The MCP config {path} is not a JSON object (…); fix or remove
// it."). A missing or empty file, or no home folder, is an empty list.
Result<std::vector<McpServer>> read_mcp_servers();

// Sorts stably by lower-cased name.
void sort_servers(std::vector<McpServer>& list);

// Reads the file, hands its servers to `change` and writes what `change` leaves, keeping the
// members the list does not model. Nothing is written when `change` returns false or fails.
// Changes of this process run one at a time.
Status update_mcp_servers(const std::function<Result<bool>(std::vector<McpServer>&)>& change);

// Every character but an ASCII letter, digit or "_" becomes one "_".
std::string sanitize_tool_name(std::string_view name);

// Writes bytes to path so that readers never see a half-written file: a new 0600 file beside it
// (O_EXCL), flushed, renamed over the path, the folder flushed. Missing folders are made.
// "Could not create {folder}: {}" / "Could not save {path}: {}".
Status write_atomically(const fs::path& path, std::string_view bytes);

// The chosen servers as a command-line agent's tool-server file: compact, keyed by sanitized
// names, with command, args and env only (so it carries the servers' secrets: a harness run
// writes it into its private folder, cli::RunTempFolder).
std::string cli_mcp_config_text(const std::vector<McpServer>& servers);

// The chosen servers as a temporary config for a command-line agent: "morrowvane-mcp-<uuid>.json"
// in the temporary folder, compact, keyed by sanitized names, with command, args and env only.
Result<fs::path> write_cli_mcp_config(const std::vector<McpServer>& servers);

}  // namespace mv::mcp

#pragma once
// What a built-in run gets beyond its configuration: the skills it is offered and the tool
// servers connected for it (never in Read only runs), with the function specs of their tools
// and the route from each offered name back to its server. The run task builds it before the
// runner starts and shuts the servers down when the run ends; the servers belong to the run.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/client.hpp"
#include "mcp/config.hpp"
#include "mcp/registry.hpp"
#include "mcp/skills.hpp"
#include "runs/live_runs.hpp"

namespace mv::runs {

// What a run gets from its tool servers: offered skills, the servers, their tool specs and the
// server each tool name goes to. Built before the run starts, then only read by its thread.
struct RunExtensions {
  struct Route {
    std::string tool;  // its name at the server
    mcp::McpClient client;
    bool trusted = false;
  };
  std::vector<mcp::Skill> offered_skills;
  std::optional<std::vector<mcp::McpClient>> servers;  // none: the run uses no tool servers
  std::vector<json::Value> tool_specs;
  std::map<std::string, Route> routes;
};

}  // namespace mv::runs

namespace mv::agent {

// The tools of one connected server, or why it did not connect.
struct ServerOutcome {
  mcp::McpServer server;
  std::optional<mcp::McpClient> client;
  std::vector<mcp::McpTool> tools;
  std::string error;
};
// Connects one server; `stop` is the run's stop.
using ConnectServer = std::function<ServerOutcome(const mcp::McpServer&, const CancelToken& stop)>;
// Connects through the registry, which holds the run's servers from the moment each starts (so
// the program's exit reaches them), or on its own without one.
ConnectServer connect_for_run(std::shared_ptr<mcp::McpRegistry> registry, std::string run_id);

// "mcp__{server}__{tool}" of the sanitized names, cut to 64 characters; made unique against
// `taken` with "_2", "_3", ... (the name cut to leave room for the suffix). Adds it to `taken`.
std::string offered_tool_name(const std::string& server, const std::string& tool, std::set<std::string>& taken);
// The function spec of one server tool: described as "[server] description", parameters the
// tool's input schema with "type": "object" when it has none.
json::Value server_tool_spec(const std::string& offered, const std::string& server, const mcp::McpTool& tool);

// Offers the configured skills and, when the run asks for tool servers, connects every enabled
// server at once (by default through connect_for_run without a registry); the run's stop ends
// the connects. Posts the run's notes on the way.
std::shared_ptr<runs::RunExtensions> prepare_extension(runs::LiveRun& run, const std::vector<mcp::Skill>& installed,
                                                       const std::vector<mcp::McpServer>& servers,
                                                       const ConnectServer& connect = {});
// Shuts the run's servers down, each in turn.
void close_extension(const runs::RunExtensions& ext);

// The specs a run is offered beyond the catalogue: use_skill when skills are offered, then the
// server tools unless the run is Read only.
std::vector<json::Value> extension_tool_specs(const runs::RunExtensions* ext, runs::AccessMode access);

// The use_skill body and the server-tool body: (ok, text), or stopped.
struct ExtensionOutcome {
  bool stopped = false;
  bool ok = false;
  std::string text;
};
ExtensionOutcome use_skill_tool(const runs::RunExtensions* ext, const json::Value& args);
ExtensionOutcome server_tool(const runs::RunExtensions* ext, const std::string& name, const json::Value& args,
                             const CancelToken& stop);
// "MCP server: {}\nTool: {}\nArguments:\n{}" (pretty JSON cut to 6000 characters).
std::string server_tool_preview(const std::string& name, const json::Value& args);

}  // namespace mv::agent

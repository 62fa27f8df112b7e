#pragma once
// How an agent command-line tool is started for a run: its arguments (how it talks back, how
// much it may do, which model, the objective), the environment entries set or cleared for it,
// the checks that refuse a launch before anything is written or started, the launch notes and
// the context event that shows the launch. All of it pure: nothing here touches the file system
// except the pre-flight look for project settings the tool would load.
//
// Every builder reads the run's configuration copy whose project_path holds the work folder.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/harness.hpp"
#include "runs/records.hpp"

namespace mv::cli {

// A tool's argument list, its program first.
using Args = std::vector<std::string>;
// (name, value): a non-empty value sets the variable, an empty one clears it (it is passed on,
// present and empty).
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// Tool servers handed to claude: the file written for the run and the tools it may call.
struct ClaudeMcpArgs {
  std::string config_path;
  std::vector<std::string> allowed_tools;
};

// The argument list of each harness for a run's config: its model, access mode and prompt in
// the form that tool takes. They never fail; what a tool cannot do was refused before the launch.
Args codex_args(const runs::AgentConfig& c);
Args claude_args(const runs::AgentConfig& c, const std::optional<ClaudeMcpArgs>& mcp = std::nullopt);
Args gemini_args(const runs::AgentConfig& c);
Args cursor_args(const runs::AgentConfig& c);
Args opencode_args(const runs::AgentConfig& c);
Args grok_args(const runs::AgentConfig& c);
Args antigravity_args(const runs::AgentConfig& c);
// The builder of the configuration's harness; empty for the built-in agent.
Args harness_args(const runs::AgentConfig& c, const std::optional<ClaudeMcpArgs>& mcp = std::nullopt);

// The placeholder token claude gets when it is routed to the local runtime.
inline constexpr const char* kLocalAuthToken = "ollama";

// The entries of the configuration's harness. `address` is the local runtime's base address
// (used for claude and codex with a model); `gemini_settings` the isolation settings file's path,
// appended last for gemini.
EnvEntries harness_env(const runs::AgentConfig& c, std::string_view address, std::string_view gemini_settings = {});
// OpenCode's permission text: compact JSON denying the shell (and edits in Read only), allowing
// web reads only with web on.
std::string opencode_permission(runs::AccessMode access, bool web);
// The content of Gemini's isolation settings file: hooks off, the shell (and with web off the web
// tools) excluded, and no tool server of the user's.
std::string gemini_settings_json(bool web);

// The names of the entries that are cleared (cleared true) or set (false), joined by ", ".
std::string env_names(const EnvEntries& env, bool cleared);

// The context event shown before the tool starts: the objective, the flags, the environment
// names (never values) and the tokens the objective counts.
runs::event::Context launch_context(std::string_view name, std::string_view objective, const Args& args,
                                    const EnvEntries& env, std::optional<std::uint64_t> window);

// The notes pushed after the context event, in order: the route (the local model, or the
// signed-in account and where content may go; an address is shown without its credentials), that changes are not
// checkpointed, the web tools that cannot be switched off (Cursor, Antigravity), and web access when it is on.
std::vector<std::string> launch_notes(const runs::AgentConfig& c, std::string_view address);

// The first reason the launch is refused before anything is written or started: a project that
// would feed the tool settings, slash commands or flags of its own, or a model that would be
// read as a flag. `toplevel` is the git top folder of the work folder, when git names one
// (Antigravity also loads that folder's settings).
std::optional<std::string> preflight_refusal(const runs::AgentConfig& c, const std::optional<std::string>& toplevel);

}  // namespace mv::cli

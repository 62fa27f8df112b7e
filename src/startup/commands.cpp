/*
 * Fills one command table by handing it to the register function of each module in turn. The table
 * belongs to the caller and is passed on by reference, so the calls add up in the same object, and
 * nothing is kept here once they return.
 */
#include "startup/commands.hpp"

#include "agent/commands.hpp"
#include "arena_agents/commands.hpp"
#include "autopilot/commands.hpp"
#include "evals/commands.hpp"
#include "flows/mod.hpp"
#include "images/commands.hpp"
#include "lab/commands.hpp"
#include "library/commands.hpp"
#include "mcp/commands.hpp"
#include "ollama/chat_commands.hpp"
#include "ollama/model_commands.hpp"
#include "platform/commands.hpp"
#include "preview/commands.hpp"
#include "providers/commands.hpp"
#include "remote/remote.hpp"
#include "runs/commands.hpp"
#include "ship/commands.hpp"
#include "sysaudio/commands.hpp"
#include "terminal/commands.hpp"
#include "threads/commands.hpp"
#include "usage/commands.hpp"

namespace mv::startup {

// A new module takes two edits: its header among the includes and a call in this list. Without the
// call its commands would not enter the table through this function, even though the module is
// built.
void register_all_commands(app::CommandTable& table) {
  app::register_app_commands(table);
  // Chat and model commands have separate headers and register functions, so this module needs
  // both calls.
  ollama::register_chat_commands(table);
  ollama::register_model_commands(table);
  providers::register_provider_commands(table);
  usage::register_usage_commands(table);
  autopilot::register_autopilot_commands(table);
  platform::register_platform_commands(table);
  runs::register_runs_commands(table);
  preview::register_preview_commands(table);
  ship::register_ship_commands(table);
  threads::register_thread_commands(table);
  terminal::register_terminal_commands(table);
  sysaudio::register_sysaudio_commands(table);
  agent::register_agent_commands(table);
  flows::register_flow_commands(table);
  mcp::register_mcp_commands(table);
  library::register_library_commands(table);
  lab::register_lab_commands(table);
  arena_agents::register_arena_commands(table);
  remote::register_remote_commands(table);
  evals::register_eval_commands(table);
  images::register_images_commands(table);
}

}  // namespace mv::startup

#pragma once
// The tool-server and skills commands of the front end (mcp_*, skills_*), and the states they
// need, registered by start-up.

#include "app/command_table.hpp"
#include "app/states.hpp"
#include "mcp/skills.hpp"

namespace mv::mcp {

// Declares the tool servers' page commands; called once at start, before any call.
void register_mcp_commands(app::CommandTable& table);
// The registry of connected servers and the file manager's opener.
void register_mcp_states(app::StateRegistry& states, Opener opener);

}  // namespace mv::mcp

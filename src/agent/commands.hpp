#pragma once
// The agent_* commands of the run view.

#include "app/command_table.hpp"

namespace mv::agent {

// Declares the agent's page commands in the table; called once at start, before any call.
void register_agent_commands(app::CommandTable& table);

}  // namespace mv::agent

#pragma once
// The agent_* commands of the run view.

#include "app/command_table.hpp"

namespace mv::agent {

void register_agent_commands(app::CommandTable& table);

}  // namespace mv::agent

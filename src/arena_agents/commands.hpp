#pragma once
// The agent arena's commands.

namespace mv::app {
class CommandTable;
}

namespace mv::arena_agents {

void register_arena_commands(app::CommandTable& table);

}  // namespace mv::arena_agents

#pragma once
// The lab's commands: lab_*, arena_* (the model arena) and idea_*.

namespace mv::app {
class CommandTable;
class StateRegistry;
}  // namespace mv::app

namespace mv::lab {

// The lab's managed state and page commands; called once at start, before any call.
void register_lab_states(app::StateRegistry& states);
void register_lab_commands(app::CommandTable& table);

}  // namespace mv::lab

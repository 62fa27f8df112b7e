#pragma once
// The eval_* commands of the front end.

#include "app/command_table.hpp"

namespace mv::evals {

// Declares the evals' page commands; called once at start, before any call.
void register_eval_commands(app::CommandTable& table);
// The eval runner's slot, registered at start-up before any command runs.
void register_eval_states(app::StateRegistry& states);

}  // namespace mv::evals

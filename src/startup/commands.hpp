#pragma once
// Every module's commands, registered into one table: the one place that knows them all.

#include "app/command_table.hpp"

namespace mv::startup {

// Declares every module's page commands; called once at start, before any call.
void register_all_commands(app::CommandTable& table);

}  // namespace mv::startup

#pragma once
// The library_* commands.
#include "app/command_table.hpp"

namespace mv::library {
// Adds the library_* commands to the table (once, at start, before the table is used).
void register_library_commands(app::CommandTable& table);
}  // namespace mv::library

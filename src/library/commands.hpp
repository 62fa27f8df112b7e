#pragma once
// The library_* commands.
#include "app/command_table.hpp"

namespace mv::library {
void register_library_commands(app::CommandTable& table);
}  // namespace mv::library

#pragma once
// The terminal commands of the front end: terminal_open, terminal_write, terminal_resize,
// terminal_close.

#include "app/command_table.hpp"

namespace mv::terminal {

// Declares the terminal's page commands; called once at start, before any call.
void register_terminal_commands(app::CommandTable& table);

}  // namespace mv::terminal

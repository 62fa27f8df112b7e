#pragma once
// The flow_* commands, and the flows' part of the program's exit.

#include <chrono>

#include "app/command_table.hpp"

namespace mv::app {
class AppState;
}

namespace mv::flows {

// Declares the flows' page commands; called once at start, before any call.
void register_flow_commands(app::CommandTable& table);

// The exit: raises the running flow's stop (its shell group is killed, its agent run stopped)
// and waits, at most `limit`, for the run to let go of its slot.
void on_exit(app::AppState& state, std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace mv::flows

#pragma once
// The branch-copy commands of the front end: thread_probe, thread_info, thread_remove.

#include "app/command_table.hpp"

namespace mv::threads {

// Declares the threads' page commands; called once at start, before any call.
void register_thread_commands(app::CommandTable& table);

}  // namespace mv::threads

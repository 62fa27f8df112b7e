#pragma once
// Start-up and shut-down: the composition root.

#include <filesystem>
#include <string>
#include <vector>

namespace mv::startup {

// The program: reads the command line, makes sure it is the only instance for its data folder
// (otherwise asks the running one to show its window and returns 0), builds the window shell
// (or browser mode), runs the setup hook and the main loop, and does the exit work. Returns the
// process's exit code.
int run(const std::vector<std::string>& argv);

}  // namespace mv::startup

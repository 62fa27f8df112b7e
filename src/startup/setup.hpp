#pragma once
// The setup hook: runs once, after the main window exists (hidden) and before any call is
// answered. It clears what earlier runs left behind, opens the main database, repairs the
// records of work the last quit cut off, builds the application state and starts the
// background work.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/states.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace mv::startup {

// What the setup is given by the entry point.
struct SetupInput {
  std::vector<std::string> argv;   // the whole command line, the program's path included
  std::filesystem::path data_dir;  // the application data folder (exists)
  std::filesystem::path temp_dir;  // the system's temporary folder
  shell::Shell* shell = nullptr;
  app::StateRegistry* states = nullptr;  // where the managed states are registered
  app::AppHandlePtr app;                 // the application handle background tasks are given
};

// A failure is fatal: the caller prints it and ends the program. Repairs already made stay
// made; the database file is never removed.
Result<std::shared_ptr<app::AppState>> setup(const SetupInput& in);

}  // namespace mv::startup

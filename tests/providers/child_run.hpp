#pragma once
// Runs a program as a child process for the keyring tests (secret-tool, a private D-Bus session).

#include <filesystem>
#include <string>
#include <vector>

namespace mv::providers::secrets::testing {

struct ChildRun {
  int exit_code = -1;  // -1 when it could not start or did not exit normally
  std::string out;     // its standard output
};

// Runs argv (looked up on PATH) with `input` on its standard input and waits for it; its
// standard error is copied to ours when it has ended.
ChildRun run_child(const std::vector<std::string>& argv, const std::string& input = "");

// Whether `program` is on the PATH.
bool on_path(const char* program);

// Writes a D-Bus session configuration to `config` whose only service folder is the empty
// folder `services` (made here): a bus on which nothing provides, or can be started as, the
// Secret Service.
void write_bus_without_services(const std::filesystem::path& config, const std::filesystem::path& services);

// Locks the default collection of the session's Secret Service; false when it could not.
bool lock_default_collection();

}  // namespace mv::providers::secrets::testing

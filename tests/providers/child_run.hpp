#pragma once
// Runs a program as a child process for the keyring tests (secret-tool, a private D-Bus session).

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

}  // namespace mv::providers::secrets::testing

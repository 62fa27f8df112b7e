// Runs one shell command as a task's command (sandbox::task_command) and prints what the
// probe found, then the command's output: for runs as another user (setpriv) than the tests'.
// Usage: mv_evals_run_confined <work folder> <command> [probe program]
#include <iostream>

#include "base/process.hpp"
#include "base/sandbox.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (argc > 3) mv::sandbox::set_probe_program_for_tests(std::string(argv[3]));
  std::cout << "available: " << (mv::sandbox::available() ? "yes" : "no") << "\n";
  std::cout << "reason: " << mv::sandbox::unavailable_reason() << "\n";
  if (!mv::sandbox::available()) return 0;
  mv::process::Command cmd = mv::sandbox::task_command(argv[1], {"sh", "-c", argv[2]});
  cmd.err = mv::process::Stderr::merge;
  mv::process::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  auto ran = mv::process::run(cmd, limits);
  if (!ran) {
    std::cout << "could not run: " << ran.error() << "\n";
    return 1;
  }
  std::cout << ran->out << "exit: " << ran->status.describe() << "\n";
  return 0;
}

#include "child_run.hpp"

#include <iostream>

#include "base/process.hpp"

namespace mv::providers::secrets::testing {

ChildRun run_child(const std::vector<std::string>& argv, const std::string& input) {
  ChildRun r;
  process::Command cmd;
  cmd.argv = argv;
  process::RunLimits limits;
  limits.input = input;
  // A keyring daemon the child left behind ends with it.
  limits.kill_group_on_exit = true;
  auto ran = process::run(cmd, limits);
  if (!ran) {
    std::cerr << ran.error() << "\n";
    return r;
  }
  std::cerr << ran->err;
  r.out = std::move(ran->out);
  if (ran->status.code) r.exit_code = *ran->status.code;
  return r;
}

}  // namespace mv::providers::secrets::testing

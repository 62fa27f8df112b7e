// Running a tool's status command for the sign-in check.
#include <cstdlib>

#include "base/process.hpp"
#include "cli/detect.hpp"
#include "cli/signin.hpp"

namespace mv::cli {

Result<SigninStatus> check_signin(Harness h, std::chrono::milliseconds limit) {
  if (h == Harness::wren) return fail(ErrorCode::invalid, kNoStatusCommand);
  auto program = find_harness(h);
  if (!program) return fail(ErrorCode::not_found, not_installed_text(h));
  const char* home = std::getenv("HOME");
  if (auto fixed = signin_without_command(h, home ? std::optional<std::string>(home) : std::nullopt)) return *fixed;
  auto args = status_command_args(h);
  if (!args) return fail(ErrorCode::invalid, kNoStatusCommand);

  process::Command cmd = process::spawn_tool(program->string());
  cmd.argv.insert(cmd.argv.end(), args->begin(), args->end());
  cmd.in = process::Stdin::null;
  process::RunLimits limits;
  limits.timeout = limit;
  limits.max_output = 1u << 20;
  // The answer is whatever the tool printed before it ended; a helper it left behind holding the
  // pipes open neither delays it nor outlives it.
  limits.kill_group_on_exit = true;
  limits.drain_after_exit = process::Millis(200);
  auto ran = process::run(cmd, limits);
  if (!ran) {
    // The start failure reads "Cannot start `prog`: {reason}"; the user is shown the reason.
    std::string reason = ran.error();
    if (auto at = reason.find("`: "); at != std::string::npos) reason.erase(0, at + 3);
    return fail(ErrorCode::unavailable, "Could not run " + program->string() + ": " + reason);
  }
  if (ran->timed_out) return fail(ErrorCode::timed_out, no_answer_text(h));
  return read_status_output(h, ran->out, ran->err, ran->status.code.value_or(-1));
}

}  // namespace mv::cli

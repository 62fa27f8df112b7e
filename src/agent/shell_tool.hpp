#pragma once
// The agent's run_command tool: `/bin/sh -c <command>` in the project folder, its own process
// group, output of both streams interleaved, a time limit. The whole group is killed at the
// limit, on stop and when the call ends, so a `sleep 300 &` never outlives the call. In an eval
// or arena folder (app/work_dirs) the command is confined as a check is, or refused where
// bubblewrap cannot run. Output is kept byte for byte as printed, as a head and a rolling tail,
// and keys are redacted before anyone sees it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/cancel.hpp"

namespace mv::agent {

// A command's result as the model sees it: `text` holds its exit status and kept output.
struct ShellOutcome {
  bool stopped = false;
  bool ok = false;
  std::string text;
};

// The command's time limit and the values redacted from its output.
struct ShellOptions {
  std::chrono::milliseconds limit{120000};
  std::vector<std::string> secrets;  // redacted from the output
};

// Runs `command` in the project with /bin/sh -c (in an eval or arena folder only under bubblewrap,
// refused without it), its output kept by an OutputKeeper and redacted; a stop or the time limit
// ends its process group. Never throws.
ShellOutcome run_command_tool(const std::filesystem::path& project, const std::string& command,
                              const ShellOptions& options, const CancelToken& stop);

// Head (3072 bytes) and tail (5120 bytes) of a long output, each cut on a character boundary.
class OutputKeeper {
 public:
  void add(std::string_view bytes);
  std::string text() const;  // the kept output, decoded (invalid bytes replaced)

 private:
  // Used by one thread.
  std::string head_;
  std::string tail_;  // the most recent bytes, at most 2 * tail limit before a trim
  std::size_t total_ = 0;
};

// The keys and bearer tokens of a text replaced by "[redacted]".
std::string redact_output(std::string text, const std::vector<std::string>& secrets);

}  // namespace mv::agent

#pragma once
// The check sandbox: a task's check command run in its folder with a cleared, fixed
// environment, its output in a private temporary file, a time limit and an output cap. Where
// bubblewrap works (base/sandbox) the check is confined: the system folders read-only, the work
// folder writable, a private /tmp and the devices, nothing of the home folders or the data
// folder, no network, and its own pid namespace, so ending it ends everything it started.
// Elsewhere it runs with the environment alone (an eval does not start there, nor does the test
// of a draft task's check; an arena's verify command still runs).
//
// Also here: writing a task's files into a folder without following links or leaving it, and
// the work-folder list (kept in app, because the built-in agent reads it).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/work_dirs.hpp"
#include "base/cancel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "evals/suite.hpp"

namespace mv::evals {

// A check's outcome: passed, its exit code (none when it was stopped) and kept output.
struct CheckOutcome {
  bool passed = false;
  std::optional<int> exit;
  std::string output;
  json::Ordered to_json() const;
};

namespace sandbox {

// The checks' limits: the poll of a running check, the output kept on disk (past it the check is
// stopped with kCapNote), the bytes read back and the characters kept of them.
inline constexpr std::chrono::milliseconds kPoll{25};
inline constexpr std::uintmax_t kOutputCap = 10485760;
inline constexpr std::size_t kReadBack = 8192;
inline constexpr std::size_t kKeptChars = 2048;
inline constexpr const char* kCapNote = "[the check printed too much output and was stopped; output truncated]";

// The output file's prefix and the test-check folder's, in the system's temporary folder; the
// start-up sweep removes old ones a crash left behind.
inline constexpr const char* kCheckLogPrefix = "morrowvane-check-";
inline constexpr const char* kCheckTestPrefix = "morrowvane-checktest-";

// Appended to the output of a check that was stopped.
inline constexpr const char* kStoppedNote = "[the check was stopped]";

// What an eval refuses to run where checks cannot be confined, for mv::sandbox::refusal: an
// eval's start and the test of a draft task's check alike.
inline constexpr const char* kConfinedWork = "An eval's agent commands and checks";

// Runs `command` with "sh -c" in `work` and answers how it ended, its output redacted (the one
// redaction); never fails. Blocks until the
// check and everything it started have ended. A cancelled `stop` ends it at once, like the time
// limit, with kStoppedNote (the program's exit and eval_stop must not wait for a long check).
CheckOutcome run_check(const std::string& work, const std::string& command, std::chrono::milliseconds limit,
                       const CancelToken* stop = nullptr);

// True when checks run confined (the bubblewrap probe passed).
bool confined();

// The throwaway work folders, tracked by the app module.
using app::is_work_dir;
using app::track_work_dir;
using app::untrack_work_dir;

}  // namespace sandbox

// Writes one file below `folder`: only the plain components of `name` are kept ("empty path"
// when none is), a component that exists as anything but a plain folder fails with "{path} is
// not a plain folder", and whatever is at the last component (a link included) is replaced.
Status write_file_creating_dirs(const std::filesystem::path& folder, const std::string& name,
                                const std::string& content);
// Creates the folder (with parents) and writes every task file in name order; the first failure.
Status write_task_files(const std::filesystem::path& folder, const Task& task);

}  // namespace mv::evals

#pragma once
// The one runner of every git and gh process of the workspaces, review and shipping: a fixed set
// of environment pairs, standard input from the null device, both outputs captured up to a cap,
// a time limit, and nothing left running when a call returns.
//
// Each child leads its own process group. At the time limit the whole group is killed and the
// child is reaped; once the child has ended by itself, what is left of its group is killed too.
// Output is still read for a short while after the child ended, for a grandchild that moved
// out of the group and holds the pipes open; then the pipes are closed and the call returns.
//
// The runner blocks its thread for the whole call: callers run it on the blocking pool.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace mv::ship {

// What one finished (or stopped) program left behind.
struct ProcOutput {
  std::string out;         // standard output as raw bytes, up to the cap
  std::string err;         // standard error as UTF-8 (ill-formed sequences replaced), plus
                           // the time-out note when the program was stopped
  bool success = false;    // ended by itself with exit code 0
  bool out_cut = false;    // standard output passed the cap; the rest was read and dropped
  bool err_cut = false;    // the same for standard error
  bool timed_out = false;  // stopped at the time limit
};

// An environment's added variables, in order.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs every git call gets: no credential prompt, no editor, literal path arguments,
// untranslated messages.
const EnvPairs& git_env();
// The pairs every gh call gets: no prompt, no update notice, no colours.
const EnvPairs& gh_env();

// Bytes kept of each output stream.
inline constexpr std::size_t kOutputCap = 8u << 20;
// Time limits in seconds.
inline constexpr int kGitLimit = 60;
inline constexpr int kLongLimit = 120;

// Environment variables a parent git (a hook, an editor started by git, a shell that set them)
// leaves behind and that would point every call at another repository, index or object store;
// they are removed from the inherited environment of every git and gh call. The user's global
// configuration and gh's token variables stay.
const std::vector<std::string>& repository_env_vars();

// Runs `program` (a name looked up on the PATH, or a path) in `folder` with `args`, the inherited
// environment less repository_env_vars() plus `env`, and a limit in whole seconds.
// Fails only when the program cannot start: "{program} is not installed (or is not on the
// PATH)." (ErrorCode::not_found) or "Could not run {program}: {error}". A time-out gives an
// output with success false whose error stream ends with a line break and
// "[{program} ran longer than {limit} s and was stopped]".
Result<ProcOutput> run_captured(const std::string& program, const std::filesystem::path& folder,
                                const std::vector<std::string>& args, const EnvPairs& env, int limit_s);

// What a call may add to run_captured: bytes for standard input (then closed), another cap of
// standard output and, with `stop_at_cap`, the group killed as soon as the output passes it.
// With `on_out`, standard output goes there as it arrives (up to the cap) and `out` stays empty.
struct CaptureOptions {
  std::optional<std::string> input;
  std::size_t out_cap = kOutputCap;
  bool stop_at_cap = false;
  std::function<void(std::string_view)> on_out;
  // The program's umask (process::Command::umask): 077 where what it makes is the user's alone.
  std::optional<unsigned> umask;
};
Result<ProcOutput> run_captured(const std::string& program, const std::filesystem::path& folder,
                                const std::vector<std::string>& args, const EnvPairs& env, int limit_s,
                                const CaptureOptions& options);

// The text a failed call gives: its redacted error stream, or "{tool} {first argument} failed"
// when that is empty.
std::string failure_text(const std::string& tool, const std::vector<std::string>& args, const ProcOutput& out);

// git with the git environment, 60 s, and the repository's fsmonitor and hooks off: standard
// output as UTF-8, trimmed; or the start error, or the failure text.
Result<std::string> git_run(const std::string& git, const std::filesystem::path& folder,
                            const std::vector<std::string>& args);
// Whether git ended with success (a program that cannot start counts as false). 60 s, hooks off.
bool git_succeeds(const std::string& git, const std::filesystem::path& folder, const std::vector<std::string>& args);
// run_captured with the git environment and 120 s, for pushes; the caller reads the output.
Result<ProcOutput> git_run_long(const std::string& git, const std::filesystem::path& folder,
                                const std::vector<std::string>& args);
// gh with the gh environment and 120 s, like git_run.
Result<std::string> gh_run(const std::string& gh, const std::filesystem::path& folder,
                           const std::vector<std::string>& args);

// The entries of a NUL-separated listing (git's -z output), empty ones skipped.
std::vector<std::string> nul_entries(std::string_view listing);

// git through run_captured with the git environment and the options that keep the repository's
// own programs from running inside our calls: "-c core.fsmonitor=false" always (status, diff and
// ls-files would start the program it names), and with `no_hooks` also
// "-c core.hooksPath=/dev/null" (worktree commands would run the post-checkout hook). Every git
// call goes through here; commit and push keep the user's hooks, which shipping should run.
Result<ProcOutput> git_captured(const std::string& git, const std::filesystem::path& folder,
                                const std::vector<std::string>& args, int limit_s, bool no_hooks = false);
// The same with what a call may add (a reader of the output as it comes, another cap).
Result<ProcOutput> git_captured(const std::string& git, const std::filesystem::path& folder,
                                const std::vector<std::string>& args, int limit_s, bool no_hooks,
                                const CaptureOptions& options);

// The names of every GIT_* variable of the program's own environment.
std::vector<std::string> inherited_git_vars();

// git_captured with hooks off and every GIT_* variable of the inherited environment removed, not
// only the repository ones (git_env()'s own pairs are still set): for checks that must see a work
// tree as git sees it by itself, whatever the program was started from.
Result<ProcOutput> git_captured_isolated(const std::string& git, const std::filesystem::path& folder,
                                         const std::vector<std::string>& args, int limit_s);

}  // namespace mv::ship

#pragma once
// How the agent arena runs git and keeps to its work folder: every git call goes through the
// shared runner (its own process group, capped output, nothing left running) with the
// repository's hooks and fsmonitor off, prompts and optional locks off, the inherited GIT_*
// location variables removed and a time limit; and contender worktrees are removed only inside
// the arena work folder.

#include <filesystem>
#include <string>
#include <vector>

#include "arena_agents/records.hpp"
#include "base/result.hpp"
#include "ship/proc.hpp"

namespace mv::arena_agents {

// Time limits of one git call, in seconds: most commands, and the diff and apply of a patch.
inline constexpr int kGitLimit = 120;
inline constexpr int kPatchLimit = 600;

// git -C folder <args>: standard output as bytes, or the failure sentence: "Git is not installed
// (or is not on the PATH), and the Agent Arena needs it.", "Could not run git: …", git's trimmed
// error text, "git <first argument> failed", or "git <first argument> did not finish within <n> s."
Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                        int limit_s = kGitLimit);
// The same, as text: invalid UTF-8 replaced, white space trimmed at both ends.
Result<std::string> git_stdout(const std::filesystem::path& folder, const std::vector<std::string>& args,
                               int limit_s = kGitLimit);

// The user's text for a git that could not be started (its runner's failure).
std::string git_missing_error(const Error& start_failure);

// One git call with its fixed options before `args` ("-c core.hooksPath=/dev/null -c
// core.fsmonitor=false"), run in `cwd`, with the arena's environment and `env_more`. Fails only
// with git_missing_error; the caller reads the output.
Result<ship::ProcOutput> git_process(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                     int limit_s, const ship::CaptureOptions& options = {},
                                     const ship::EnvPairs& env_more = {});
// The arena's reading of a finished call: its output, or "git {first} did not finish within {n}
// s.", git's trimmed error text, or "git {first} failed".
Result<std::string> git_result(Result<ship::ProcOutput> ran, const std::string& first, int limit_s);

// git -C folder apply <options> with the patch on standard input (600 s): nothing, or the
// trimmed error text of git (which may be empty).
Status git_apply(const std::filesystem::path& project_root, const std::vector<std::string>& options,
                 const std::string& patch);

// "arena-work" of the data folder, created when missing, in canonical form.
Result<std::filesystem::path> arena_work_dir(const std::filesystem::path& data_dir);
// <work>/<arena id>/contender-<n>.patch.
std::filesystem::path patch_path(const std::filesystem::path& work, const std::string& arena_id, std::uint64_t n);

// Removes one contender worktree: git's own removal first, else the folder by hand (inside the
// arena work folder only) and git's record when it plainly is this arena's.
Status remove_worktree(const std::filesystem::path& project_root, const std::filesystem::path& worktree,
                       const std::filesystem::path& work, const std::string& admin_dir, const std::string& common_dir);
// remove_worktree for every contender, in order; the error texts of those that failed.
std::vector<std::string> remove_worktrees(const Arena& arena, const std::filesystem::path& work);

}  // namespace mv::arena_agents

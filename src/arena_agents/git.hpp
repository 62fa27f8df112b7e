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

namespace mv::arena_agents {

// Time limits of one git call, in seconds: most commands, and the diff and apply of a patch.
inline constexpr int kGitLimit = 120;
inline constexpr int kPatchLimit = 600;

// git -C folder <args>: standard output as bytes, or the failure sentence: "Git is not installed
// (or is not on the PATH), and the Agent Arena needs it.", "Could not run git: …", git's trimmed
// error text, "git <first argument> failed", or "git <first argument> did not finish within <n> s."
Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args, int limit_s = kGitLimit);
// The same, as text: invalid UTF-8 replaced, white space trimmed at both ends.
Result<std::string> git_stdout(const std::filesystem::path& folder, const std::vector<std::string>& args,
                               int limit_s = kGitLimit);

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

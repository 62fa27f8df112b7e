#pragma once
// What a contender changed in its worktree, read once its agent has ended: per-file line counts,
// nested repositories and filtered files (which a patch cannot carry faithfully), and a binary
// patch of at most 2 MiB. Every git call is bound to the worktree's own git record and index
// (--git-dir, --work-tree), never the project's.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "arena_agents/records.hpp"
#include "base/result.hpp"

namespace mv::arena_agents::runner {

// Bytes of patch kept; one more is read to learn that there was more.
inline constexpr std::size_t kPatchCap = 2097152;

// What a contender changed: stats, the patch (at most kPatchCap bytes, `truncated` past it), and
// the nested repositories and filtered paths left out of it.
struct DiffCapture {
  DiffStats stats;
  std::string patch;
  bool truncated = false;
  std::vector<std::string> nested_repos;
  std::vector<std::string> filtered_paths;
};

// git with --git-dir=<admin_dir> --work-tree=<worktree> and the arguments, run in the worktree
// with GIT_CEILING_DIRECTORIES at its parent: standard output, or an error text ("The worktree's
// git record is missing, so its changes cannot be read." first of all).
Result<std::string> run_worktree_git(const std::filesystem::path& worktree, const std::string& admin_dir,
                                     const std::vector<std::string>& args);

// Readers of git's numstat and of its gitlink entries; never fail (what does not read is skipped).
DiffStats parse_numstat(std::string_view bytes);
std::vector<std::string> gitlink_paths(std::string_view bytes);
// The paths that have a git "filter" attribute (neither "unspecified" nor "unset").
Result<std::vector<std::string>> filter_attr_paths(const std::filesystem::path& worktree, const std::string& admin_dir,
                                                   const std::vector<std::string>& paths);

// Changes of the worktree against `base_commit`; blocks while git runs.
Result<DiffCapture> capture_diff(const std::filesystem::path& worktree, const std::string& admin_dir,
                                 const std::string& base_commit);

}  // namespace mv::arena_agents::runner

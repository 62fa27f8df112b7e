#pragma once
// What git says a harness changed in a work tree: the top folder, a snapshot of the changed and
// untracked paths with a size-and-time signature each, the commit HEAD names, and the paths that
// differ between two snapshots. For a tool that has no read-only mode of its own, and for the
// files a tool changed without naming them (a shell command's output).
//
// git runs through the workspaces' runner (ship::git_captured_isolated): every GIT_* variable
// removed, the repository's fsmonitor program and hooks off, standard input from the null
// device, a time limit. Each call blocks for one git process.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mv::cli {

// path (as git prints it, relative to the top folder) -> "{size}:{modified}", or "gone" when the
// file cannot be read (deleted).
using ChangeMap = std::map<std::string, std::string>;

inline constexpr int kGitCheckLimit = 30;  // seconds

// The work tree's top folder, or nothing when `folder` is in none (or git fails); waits at most
// kGitCheckLimit seconds.
std::optional<std::string> git_toplevel(const std::string& folder);
// Nothing when git cannot give one (no git, no work tree, git failing). `untracked`, when given,
// receives the paths git does not track.
std::optional<ChangeMap> git_changes(const std::string& folder, std::set<std::string>* untracked = nullptr);
// The commit HEAD points to; nothing in a repository without one.
std::optional<std::string> git_head(const std::string& folder);

// The files of the work tree at `top` that were there when it was looked at: git's tracked paths
// and those of a snapshot that were not gone. A tool's report can come after its write has
// landed, so "was the file there before the run" is asked of this, not of the disk.
class PresentBefore {
 public:
  PresentBefore(std::string top, std::set<std::string> paths) : top_(std::move(top)), paths_(std::move(paths)) {}
  // Whether the file at `path` (absolute, or relative to `root`) existed: true for a path outside
  // `top` and for one git ignores, where the snapshot cannot tell.
  bool existed(const std::string& root, const std::string& path) const;

 private:
  // Fixed at construction: the top folder and the paths under it.
  std::string top_;
  std::set<std::string> paths_;
};
// Nothing when git cannot list the tracked files, or lists more than its output cap.
std::optional<PresentBefore> git_present(const std::string& top, const ChangeMap& before);

// Sorted, distinct: in one map only, or with different signatures.
std::vector<std::string> changed_paths(const ChangeMap& before, const ChangeMap& after);

// A file git saw change in a run's folder: its path relative to that folder ("/" between parts)
// and "created" (new and untracked), "deleted" or "modified".
struct GitFileChange {
  std::string path;
  std::string kind;
  bool operator==(const GitFileChange&) const = default;
};

// The changed paths between two snapshots of the work tree at `top` that lie in `folder`, in
// path order. `untracked` holds the untracked paths of `after`.
std::vector<GitFileChange> folder_changes(const ChangeMap& before, const ChangeMap& after,
                                          const std::set<std::string>& untracked, const std::string& top,
                                          const std::string& folder);

// What a Read only check found, for the harness's display name, or nothing when nothing moved:
// "{name} changed files in Read only mode: {first 10 paths}{ and n more}. Use git to review or undo
// them." for changed paths, and for a commit made meanwhile (HEAD moved, the tree clean again)
// "{name} made a commit in Read only mode ({old} → {new}). Use git to review or undo it."
std::optional<std::string> read_only_violation(const std::string& name, const std::vector<std::string>& paths,
                                               const std::optional<std::string>& head_before,
                                               const std::optional<std::string>& head_after);

}  // namespace mv::cli
